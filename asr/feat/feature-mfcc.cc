// MFCC of one processed frame.
#include "feat/feature-mfcc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/kaldi-error.h"

namespace kaldi {

// Rejects num_ceps above num_bins and builds the num_ceps x num_bins DCT. Lifter coefficients are
// made only when liftering is on. It also sizes the scratch buffers and builds the bank for warp
// 1.0, so the usual Compute call allocates nothing.
MfccComputer::MfccComputer(const MfccOptions &opts)
    : opts_(opts), fft_(opts.frame_opts.PaddedWindowSize()) {
  const int32 num_bins = opts.mel_opts.num_bins;
  if (opts.num_ceps > num_bins)
    KALDI_ERR << "num-ceps cannot be larger than num-mel-bins. It should be smaller or equal. "
              << "You provided num-ceps: " << opts.num_ceps << "  and num-mel-bins: " << num_bins;
  KALDI_ASSERT(opts.num_ceps > 0);
  dct_matrix_.Resize(opts.num_ceps, num_bins);
  ComputeDctMatrix(&dct_matrix_);
  if (opts.cepstral_lifter != 0.0) {
    lifter_coeffs_.Resize(opts.num_ceps);
    ComputeLifterCoeffs(opts.cepstral_lifter, &lifter_coeffs_);
  }
  // With no energy floor this stays 0 and is never read, because the floor test below checks
  // energy_floor first.
  log_energy_floor_ = opts.energy_floor > 0.0 ? std::log(double(opts.energy_floor)) : 0.0;
  const int32 padded = opts.frame_opts.PaddedWindowSize();
  // A padded frame of N real samples has N / 2 + 1 power bins, for example 257 for 512.
  power_.resize(padded / 2 + 1);
  mel_energies_.resize(num_bins);
  GetMelBanks(1.0);
}

const MelBanks &MfccComputer::GetMelBanks(BaseFloat vtln_warp) {
  // operator[] creates an empty slot on the first use of a warp factor, which is then filled once.
  // The key is an exact float, so nearly equal factors build separate banks.
  std::unique_ptr<MelBanks> &banks = mel_banks_[vtln_warp];
  if (!banks) banks.reset(new MelBanks(opts_.mel_opts, opts_.frame_opts, vtln_warp));
  return *banks;
}

void MfccComputer::Compute(double signal_raw_log_energy, BaseFloat vtln_warp,
                           float *signal_frame, VectorBase<BaseFloat> *feature) {
  KALDI_ASSERT(feature->Dim() == Dim());
  const MelBanks &mel_banks = GetMelBanks(vtln_warp);
  const int32 padded = fft_.Size();

  // Without raw_energy, the energy is taken from the processed, windowed and zero-padded frame;
  // the padding zeros add nothing.
  if (opts_.use_energy && !opts_.raw_energy) {
    double energy = 0.0;
    for (int32 i = 0; i < padded; i++) energy += double(signal_frame[i]) * signal_frame[i];
    signal_raw_log_energy =
        std::log(std::max(energy, double(std::numeric_limits<float>::epsilon())));
  }

  fft_.PowerSpectrum(signal_frame, power_.data());

  mel_banks.Compute(power_.data(), mel_energies_.data());
  const int32 num_bins = mel_banks.NumBins();
  // Flooring at float epsilon keeps log(0) out of the cepstra.
  for (int32 b = 0; b < num_bins; b++)
    mel_energies_[b] =
        std::log(std::max(mel_energies_[b], double(std::numeric_limits<float>::epsilon())));

  const int32 num_ceps = Dim();
  for (int32 j = 0; j < num_ceps; j++) {
    const BaseFloat *dct_row = dct_matrix_.RowData(j);
    double c = 0.0;
    for (int32 b = 0; b < num_bins; b++) c += dct_row[b] * mel_energies_[b];
    if (opts_.cepstral_lifter != 0.0) c *= lifter_coeffs_(j);
    (*feature)(j) = static_cast<BaseFloat>(c);
  }

  // The (optionally floored) log energy replaces C0.
  if (opts_.use_energy) {
    if (opts_.energy_floor > 0.0 && signal_raw_log_energy < log_energy_floor_)
      signal_raw_log_energy = log_energy_floor_;
    (*feature)(0) = static_cast<BaseFloat>(signal_raw_log_energy);
  }

  // Rotates the vector so that C1 onward move down one place and the energy or C0 goes last.
  if (opts_.htk_compat) {
    BaseFloat energy = (*feature)(0);
    for (int32 i = 0; i < num_ceps - 1; i++) (*feature)(i) = (*feature)(i + 1);
    if (!opts_.use_energy) energy *= M_SQRT2;  // HTK's C0 is scaled differently
    (*feature)(num_ceps - 1) = energy;
  }
}

}  // namespace kaldi
