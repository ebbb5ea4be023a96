// MFCC and CMVN statistics of a job's window.
#include "engine/FeatureComputation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>
#include <stdexcept>

#include "feat/feature-functions.h"
#include "feat/resample.h"

namespace QuorvaleTextAudioAlignment {

namespace {

const double kFeatureSampleRate = 16000.0;
// Nyquist frequency of the features, and the resampler's margin below the lower Nyquist.
const double kMaxCutoffHz = 8000.0;
const double kCutoffMarginHz = 1.0;
const int32_t kResampleZeroCrossings = 10;
// Resampling blocks per second of input: an eighth of a second takes a few tens of
// milliseconds even at the highest rate a job accepts.
const int32_t kResampleBlocksPerSecond = 8;

}  // namespace

bool FeatureComputation::computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features,
                                             const kaldi::VectorBase<kaldi::BaseFloat> &samples,
                                             double sampleRate,
                                             const std::function<void()> &betweenBlocks) {
  return computeMFCCFeatures(features, samples, sampleRate, kaldi::MfccOptions(), betweenBlocks);
}

bool FeatureComputation::computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features,
                                             const kaldi::VectorBase<kaldi::BaseFloat> &samples,
                                             double sampleRate,
                                             const kaldi::MfccOptions &options,
                                             const std::function<void()> &betweenBlocks) {
  if (sampleRate == kFeatureSampleRate) {
    kaldi::Mfcc(options).Compute(samples, 1.0, &features);
    return true;
  }
  const BlockReader read = [&samples](int64_t first, kaldi::VectorBase<kaldi::BaseFloat> *block) {
    block->CopyFromVec(kaldi::SubVector<kaldi::BaseFloat>(samples, static_cast<kaldi::MatrixIndexT>(first),
                                                          block->Dim()));
  };
  return computeMFCCFeatures(features, samples.Dim(), sampleRate, read, options, betweenBlocks);
}

bool FeatureComputation::computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features, int64_t sampleCount,
                                             double sampleRate, const BlockReader &read,
                                             const kaldi::MfccOptions &options,
                                             const std::function<void()> &betweenBlocks) {
  kaldi::Mfcc mfcc(options);
  const kaldi::BaseFloat vtlnWarp = 1.0;
  if (sampleCount < 0 || sampleCount > std::numeric_limits<kaldi::MatrixIndexT>::max()) return false;
  // At 2 Hz or less the cutoff (half the rate minus the margin) is not positive.
  if (sampleRate != kFeatureSampleRate &&
      (!(sampleRate > 2.0) || sampleRate > std::numeric_limits<int32_t>::max()))
    return false;
  const int32_t rateIn = static_cast<int32_t>(sampleRate);
  const int64_t resampledCount = (sampleCount * int64_t(kFeatureSampleRate) + rateIn - 1) / rateIn;
  if (resampledCount > std::numeric_limits<kaldi::MatrixIndexT>::max()) return false;

  // In blocks, so that a stop is seen while a long window at a high rate is read and
  // resampled. The resampler keeps the input it still needs between calls and sums every
  // output sample in the same order either way, so the blocks give exactly the samples of one
  // call. The 16000 Hz samples are gathered in place; a block only passes through.
  std::unique_ptr<kaldi::LinearResample> resampler;
  if (sampleRate != kFeatureSampleRate) {
    const double cutoff = std::min(sampleRate / 2.0, kMaxCutoffHz) - kCutoffMarginHz;
    resampler.reset(new kaldi::LinearResample(rateIn, static_cast<int32_t>(kFeatureSampleRate),
                                              static_cast<kaldi::BaseFloat>(cutoff), kResampleZeroCrossings));
  }
  std::vector<kaldi::BaseFloat> joined;
  joined.reserve(static_cast<size_t>(resampledCount) + 1);
  const int64_t block = std::max<int64_t>(rateIn / kResampleBlocksPerSecond, 1);
  kaldi::Vector<kaldi::BaseFloat> input, piece;
  for (int64_t start = 0;;) {
    if (betweenBlocks) betweenBlocks();
    const int64_t length = std::min(block, sampleCount - start);
    const bool last = start + length == sampleCount;
    input.Resize(static_cast<kaldi::MatrixIndexT>(length), kaldi::kUndefined);
    if (length > 0) read(start, &input);
    if (resampler) {
      resampler->Resample(input, last, &piece);
      joined.insert(joined.end(), piece.Data(), piece.Data() + piece.Dim());
    } else {
      joined.insert(joined.end(), input.Data(), input.Data() + input.Dim());
    }
    start += length;
    if (last) break;
  }
  mfcc.Compute(kaldi::SubVector<kaldi::BaseFloat>(joined.data(), static_cast<kaldi::MatrixIndexT>(joined.size())),
               vtlnWarp, &features);
  return true;
}

bool FeatureComputation::computeCMVNStatus(kaldi::Matrix<double> &stats,
                                           const kaldi::Matrix<kaldi::BaseFloat> &features) {
  if (features.NumCols() == 0 || features.NumRows() == 0)
    throw std::runtime_error("No MFCC features given. File may be improperly encoded.");
  kaldi::InitCmvnStats(features.NumCols(), &stats);
  if (stats.NumRows() != 2 || stats.NumCols() != features.NumCols() + 1)
    throw std::runtime_error(
        "Could not compute feature statistics. File may be improperly encoded.");
  kaldi::AccCmvnStats(features, nullptr, &stats);
  return true;
}

}  // namespace QuorvaleTextAudioAlignment
