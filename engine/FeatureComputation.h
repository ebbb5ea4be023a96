// Acoustic features of a job's audio window: 13 MFCCs per 10 ms frame with Kaldi's default
// options (the window resampled to 16000 Hz first when needed), and their CMVN statistics.
// The job normalises the features and appends deltas itself.
#pragma once

#include <cstdint>
#include <functional>

#include "base/kaldi-types.h"
#include "feat/feature-mfcc.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace QuorvaleTextAudioAlignment {

class FeatureComputation {
 public:
  // Fills `features` (0 x 0 when the window is shorter than one frame) and returns true; false
  // when the sample rate leaves no usable resampling filter (2 Hz or less, not a number, too
  // high for an integer rate) or the resampled window would not fit a Kaldi vector.
  // `betweenBlocks` (optional) runs between the blocks of the resampling and may throw to end
  // the computation early.
  static bool computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features,
                                  const kaldi::VectorBase<kaldi::BaseFloat> &samples,
                                  double sampleRate,
                                  const std::function<void()> &betweenBlocks = nullptr);
  // The same with other MFCC options; the reference features were made without dither.
  static bool computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features,
                                  const kaldi::VectorBase<kaldi::BaseFloat> &samples,
                                  double sampleRate, const kaldi::MfccOptions &options,
                                  const std::function<void()> &betweenBlocks = nullptr);

  // Fills `block` with the window's samples from `first` on, as many as it holds.
  using BlockReader = std::function<void(int64_t first, kaldi::VectorBase<kaldi::BaseFloat> *block)>;
  // The same for a window of `sampleCount` samples that `read` hands over a block at a time,
  // each resampled as it comes: the window is only ever held whole at 16000 Hz, so the memory
  // a window takes does not grow with its sample rate. `betweenBlocks` runs before each block.
  static bool computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features, int64_t sampleCount,
                                  double sampleRate, const BlockReader &read,
                                  const kaldi::MfccOptions &options,
                                  const std::function<void()> &betweenBlocks = nullptr);

  // Fills `stats` (2 x (dimension + 1)) with every frame at weight 1 and returns true; throws
  // std::runtime_error when there are no features.
  static bool computeCMVNStatus(kaldi::Matrix<double> &stats,
                                const kaldi::Matrix<kaldi::BaseFloat> &features);
};

}  // namespace QuorvaleTextAudioAlignment
