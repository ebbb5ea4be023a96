// MFCC and CMVN statistics of a job's window.
#include "engine/FeatureComputation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

}  // namespace

bool FeatureComputation::computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features,
                                             const kaldi::VectorBase<kaldi::BaseFloat> &samples,
                                             double sampleRate) {
  return computeMFCCFeatures(features, samples, sampleRate, kaldi::MfccOptions());
}

bool FeatureComputation::computeMFCCFeatures(kaldi::Matrix<kaldi::BaseFloat> &features,
                                             const kaldi::VectorBase<kaldi::BaseFloat> &samples,
                                             double sampleRate,
                                             const kaldi::MfccOptions &options) {
  kaldi::Mfcc mfcc(options);
  const kaldi::BaseFloat vtlnWarp = 1.0;
  if (sampleRate == kFeatureSampleRate) {
    mfcc.Compute(samples, vtlnWarp, &features);
    return true;
  }
  // At 2 Hz or less the cutoff (half the rate minus the margin) is not positive.
  if (!(sampleRate > 2.0) || sampleRate > std::numeric_limits<int32_t>::max()) return false;
  const int32_t rateIn = static_cast<int32_t>(sampleRate);
  const int64_t resampledCount =
      (int64_t(samples.Dim()) * int64_t(kFeatureSampleRate) + rateIn - 1) / rateIn;
  if (resampledCount > std::numeric_limits<kaldi::MatrixIndexT>::max()) return false;

  const double cutoff = std::min(sampleRate / 2.0, kMaxCutoffHz) - kCutoffMarginHz;
  kaldi::LinearResample resampler(rateIn, static_cast<int32_t>(kFeatureSampleRate),
                                  static_cast<kaldi::BaseFloat>(cutoff), kResampleZeroCrossings);
  kaldi::Vector<kaldi::BaseFloat> resampled;
  resampler.Resample(samples, true, &resampled);
  mfcc.Compute(resampled, vtlnWarp, &features);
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
