// Mel-frequency cepstral coefficients, Kaldi's algorithm: power spectrum of each processed frame,
// mel filter bank, log, DCT, cepstral lifter, and the raw log energy in place of C0.
// `Mfcc` is the offline computer that frames a whole signal.
#ifndef KALDI_FEAT_FEATURE_MFCC_H_
#define KALDI_FEAT_FEATURE_MFCC_H_

#include <map>
#include <memory>
#include <vector>

#include "base/kaldi-types.h"
#include "feat/feature-common.h"
#include "feat/feature-window.h"
#include "feat/mel-computations.h"
#include "feat/real-fft.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

struct MfccOptions {
  FrameExtractionOptions frame_opts;
  MelBanksOptions mel_opts{23};
  int32 num_ceps = 13;  // including C0 (or the energy in its place)
  bool use_energy = true;
  BaseFloat energy_floor = 0.0;  // on the energy itself, not its log; 0 means none
  bool raw_energy = true;  // energy before pre-emphasis and windowing
  BaseFloat cepstral_lifter = 22.0;  // 0 turns liftering off
  bool htk_compat = false;  // energy (or C0) last, as HTK orders it
};

class MfccComputer {
 public:
  typedef MfccOptions Options;

  explicit MfccComputer(const MfccOptions &opts);
  // A copy starts with fresh scratch space and filter banks.
  MfccComputer(const MfccComputer &other) : MfccComputer(other.opts_) {}
  MfccComputer &operator=(const MfccComputer &) = delete;

  const FrameExtractionOptions &GetFrameOptions() const { return opts_.frame_opts; }
  int32 Dim() const { return opts_.num_ceps; }
  bool NeedRawLogEnergy() const { return opts_.use_energy && opts_.raw_energy; }

  // `signal_frame`: PaddedWindowSize() processed samples, used as scratch. Allocates nothing once
  // the filter bank for `vtln_warp` exists (the one for 1.0 is made by the constructor).
  void Compute(double signal_raw_log_energy, BaseFloat vtln_warp, float *signal_frame,
               VectorBase<BaseFloat> *feature);

 private:
  const MelBanks &GetMelBanks(BaseFloat vtln_warp);

  MfccOptions opts_;
  Vector<BaseFloat> lifter_coeffs_;
  Matrix<BaseFloat> dct_matrix_;  // num_ceps x num_bins
  double log_energy_floor_;
  std::map<BaseFloat, std::unique_ptr<MelBanks>> mel_banks_;
  RealFft fft_;
  std::vector<double> power_;
  std::vector<double> mel_energies_;
};

typedef OfflineFeatureTpl<MfccComputer> Mfcc;

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_MFCC_H_
