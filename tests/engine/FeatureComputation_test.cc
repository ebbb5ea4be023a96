// FeatureComputation on the engine's exact path (first channel, resampled to 16 kHz when
// needed, MFCC, CMVN statistics, means removed, deltas) against real Kaldi's outputs for every
// reference job and every reference feature file, with dither off as the references were made.
// Also the frame counts and the statistics failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "engine/FeatureComputation.h"
#include "feat/feature-functions.h"
#include "feat/resample.h"
#include "feat/wave-reader.h"
#include "reference-data.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kReferenceDir = std::string(QUORVALE_SHARED_DIR) + "/reference/";

kaldi::Matrix<double> ReadTextMatrix(const std::string &path) {
  std::ifstream is(path);
  EXPECT_TRUE(is.good()) << path;
  kaldi::Matrix<double> m;
  m.Read(is, false);
  return m;
}

double MaxAbsDiff(const kaldi::MatrixBase<float> &ours, const kaldi::MatrixBase<double> &ref) {
  EXPECT_EQ(ours.NumRows(), ref.NumRows());
  EXPECT_EQ(ours.NumCols(), ref.NumCols());
  if (ours.NumRows() != ref.NumRows() || ours.NumCols() != ref.NumCols()) return INFINITY;
  double maxDiff = 0.0;
  for (kaldi::MatrixIndexT r = 0; r < ref.NumRows(); r++)
    for (kaldi::MatrixIndexT c = 0; c < ref.NumCols(); c++)
      maxDiff = std::max(maxDiff, std::fabs(ours(r, c) - ref(r, c)));
  return maxDiff;
}

// Statistics are sums over frames; they are compared on the scale of the features: the count
// exactly, then per dimension the mean and the root mean square.
double MaxStatsDiff(const kaldi::MatrixBase<double> &ours, const kaldi::MatrixBase<double> &ref) {
  EXPECT_EQ(ours.NumRows(), 2);
  EXPECT_EQ(ref.NumRows(), 2);
  EXPECT_EQ(ours.NumCols(), ref.NumCols());
  if (ours.NumRows() != 2 || ref.NumRows() != 2 || ours.NumCols() != ref.NumCols()) return INFINITY;
  const kaldi::MatrixIndexT dim = ref.NumCols() - 1;
  const double count = ref(0, dim);
  EXPECT_EQ(ours(0, dim), count);
  double maxDiff = 0.0;
  for (kaldi::MatrixIndexT d = 0; d < dim; d++) {
    maxDiff = std::max(maxDiff, std::fabs(ours(0, d) - ref(0, d)) / count);
    maxDiff = std::max(maxDiff, std::fabs(std::sqrt(ours(1, d) / count) - std::sqrt(ref(1, d) / count)));
  }
  return maxDiff;
}

struct Differences {
  double mfcc = 0, cmvn = 0, feats = 0;
};

// The job's feature steps on the first channel of `wavPath`, compared with `prefix`.{mfcc,cmvn,feats}.txt.
Differences CompareWithReference(const std::string &wavPath, const std::string &prefix) {
  Differences diff;
  const kaldi::WaveData wave = prepareAudio(reference::Existing(wavPath));
  const kaldi::SubVector<float> firstChannel(wave.Data(), 0);
  kaldi::MfccOptions noDither;
  noDither.frame_opts.dither = 0.0;
  kaldi::Matrix<float> features;
  EXPECT_TRUE(FeatureComputation::computeMFCCFeatures(features, firstChannel, wave.SampFreq(), noDither));
  diff.mfcc = MaxAbsDiff(features, ReadTextMatrix(prefix + "mfcc.txt"));
  kaldi::Matrix<double> stats;
  EXPECT_TRUE(FeatureComputation::computeCMVNStatus(stats, features));
  diff.cmvn = MaxStatsDiff(stats, ReadTextMatrix(prefix + "cmvn.txt"));
  kaldi::ApplyCmvn(stats, false, &features);
  kaldi::Matrix<float> withDeltas;
  kaldi::ComputeDeltas(kaldi::DeltaFeaturesOptions(2, 2), features, &withDeltas);
  diff.feats = MaxAbsDiff(withDeltas, ReadTextMatrix(prefix + "feats.txt"));
  return diff;
}

TEST(FeatureComputationTest, EveryReferenceJobMatchesKaldi) {
  const std::vector<std::string> ids = reference::JobIds();
  ASSERT_FALSE(ids.empty()) << reference::JobsDir();
  for (const std::string &id : ids) {
    const std::string dir = kReferenceDir + "jobs/" + id + "/";
    const Differences diff = CompareWithReference(dir + "job.wav", dir);
    EXPECT_LE(diff.mfcc, 1e-3) << id;
    EXPECT_LE(diff.cmvn, 1e-3) << id;
    EXPECT_LE(diff.feats, 1e-3) << id;
  }
}

TEST(FeatureComputationTest, EveryReferenceFeatureFileMatchesKaldi) {
  // Resampled files reach the features through the engine's cutoff rule (3999 Hz for 8 kHz,
  // 7999 Hz otherwise). Band-limited synthetic files leave nearly empty mel bins whose log
  // follows Kaldi's own single-precision rounding, hence their wider tolerance.
  const struct {
    const char *name;
    double tolerance;
  } cases[] = {
      {"speech16k", 1e-3}, {"noise16k", 1e-3},    {"n400_16k", 1e-3},
      {"speech44100", 1e-3}, {"stereo44100", 1e-3}, {"speech8k", 0.2},
      {"tone22050", 0.2},  {"chirp48000", 0.2},
  };
  for (const auto &c : cases) {
    const std::string prefix = kReferenceDir + "features/" + c.name + ".";
    const Differences diff = CompareWithReference(prefix + "wav", prefix);
    EXPECT_LE(diff.mfcc, c.tolerance) << c.name;
    EXPECT_LE(diff.cmvn, c.tolerance) << c.name;
    EXPECT_LE(diff.feats, c.tolerance) << c.name;
  }
}

TEST(FeatureComputationTest, FrameCounts) {
  const struct {
    double rate;
    int samples;
    int frames;
  } cases[] = {
      {16000, 16000, 98}, {16000, 400, 1},    {16000, 399, 0},    {16000, 0, 0},
      {44100, 44100, 98}, {8000, 8000, 98},   {48000, 1200, 1},   {2.5, 2, 98},
  };
  for (const auto &c : cases) {
    kaldi::Vector<float> samples(c.samples);
    for (int i = 0; i < c.samples; i++) samples(i) = (i % 7) * 100.0f;
    kaldi::Matrix<float> features;
    ASSERT_TRUE(FeatureComputation::computeMFCCFeatures(features, samples, c.rate)) << c.rate;
    EXPECT_EQ(features.NumRows(), c.frames) << c.rate << " Hz, " << c.samples << " samples";
    EXPECT_EQ(features.NumCols(), c.frames == 0 ? 0 : 13);
  }
}

TEST(FeatureComputationTest, NoFramesGiveTheStatisticsFailure) {
  kaldi::Vector<float> samples(399);
  kaldi::Matrix<float> features;
  ASSERT_TRUE(FeatureComputation::computeMFCCFeatures(features, samples, 16000));
  kaldi::Matrix<double> stats;
  try {
    FeatureComputation::computeCMVNStatus(stats, features);
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "No MFCC features given. File may be improperly encoded.");
  }
}

TEST(FeatureComputationTest, RatesWithoutAResamplingFilterAreRefused) {
  kaldi::Vector<float> samples(1000);
  kaldi::Matrix<float> features;
  for (double rate : {2.0, 1.0, 0.0, -16000.0, std::nan(""), double(INFINITY), 3e9})
    EXPECT_FALSE(FeatureComputation::computeMFCCFeatures(features, samples, rate)) << rate;
}

}  // namespace

TEST(FeatureComputationTest, ResamplingInBlocksGivesTheFeaturesOfOneCall) {
  // Rates whose blocks end at every phase of the resampler's filter; without dither the
  // features must be bit-identical to one call of Kaldi's resampler over the whole window.
  kaldi::MfccOptions options;
  options.frame_opts.dither = 0.0f;
  for (const int rate : {8000, 22050, 44100, 48000, 96001}) {
    kaldi::Vector<kaldi::BaseFloat> samples(rate * 3 / 2 + 7);
    for (kaldi::MatrixIndexT i = 0; i < samples.Dim(); i++)
      samples(i) = std::round(8000.0 * std::sin(0.0123 * i) + 3000.0 * std::sin(0.37 * i * i / rate));
    kaldi::Matrix<kaldi::BaseFloat> blocked;
    int blocks = 0;
    ASSERT_TRUE(FeatureComputation::computeMFCCFeatures(blocked, samples, rate, options, [&blocks] { ++blocks; }));
    EXPECT_GE(blocks, 12) << rate;  // an eighth of a second each

    kaldi::LinearResample resampler(rate, 16000, std::min(rate / 2.0, 8000.0) - 1.0, 10);
    kaldi::Vector<kaldi::BaseFloat> resampled;
    resampler.Resample(samples, true, &resampled);
    kaldi::Matrix<kaldi::BaseFloat> whole;
    kaldi::Mfcc(options).Compute(resampled, 1.0, &whole);
    ASSERT_EQ(blocked.NumRows(), whole.NumRows()) << rate;
    for (kaldi::MatrixIndexT r = 0; r < whole.NumRows(); r++)
      for (kaldi::MatrixIndexT c = 0; c < whole.NumCols(); c++)
        ASSERT_EQ(blocked(r, c), whole(r, c)) << rate << " frame " << r << " column " << c;
  }

  // A throwing answer between blocks ends the computation.
  kaldi::Vector<kaldi::BaseFloat> second(44100);
  kaldi::Matrix<kaldi::BaseFloat> features;
  int asked = 0;
  EXPECT_THROW(FeatureComputation::computeMFCCFeatures(features, second, 44100.0,
                                                      [&asked] {
                                                        if (++asked == 3) throw std::runtime_error("stop");
                                                      }),
               std::runtime_error);
  EXPECT_EQ(asked, 3);
}

TEST(FeatureComputationTest, ABlockReaderIsAskedForEighthsOfASecondInOrderAndGivesTheSameFeatures) {
  // A long window is never asked for whole at its own rate: the reader hands over an eighth of
  // a second at a time, from the start on, and the features are bit-identical to those of the
  // whole window at once (without dither).
  kaldi::MfccOptions options;
  options.frame_opts.dither = 0.0f;
  for (const int rate : {16000, 44100, 48000}) {
    kaldi::Vector<kaldi::BaseFloat> samples(rate * 2 + 13);
    for (kaldi::MatrixIndexT i = 0; i < samples.Dim(); i++)
      samples(i) = std::round(9000.0 * std::sin(0.021 * i) + 2000.0 * std::cos(0.29 * i * i / rate));
    kaldi::Matrix<kaldi::BaseFloat> whole;
    ASSERT_TRUE(FeatureComputation::computeMFCCFeatures(whole, samples, rate, options));

    int64_t next = 0, largest = 0, blocks = 0, asked = 0;
    const FeatureComputation::BlockReader read = [&](int64_t first, kaldi::VectorBase<kaldi::BaseFloat> *block) {
      EXPECT_EQ(first, next) << rate;
      next = first + block->Dim();
      largest = std::max<int64_t>(largest, block->Dim());
      ++blocks;
      block->CopyFromVec(kaldi::SubVector<kaldi::BaseFloat>(samples, first, block->Dim()));
    };
    kaldi::Matrix<kaldi::BaseFloat> streamed;
    ASSERT_TRUE(FeatureComputation::computeMFCCFeatures(streamed, samples.Dim(), rate, read, options,
                                                        [&asked] { ++asked; }));
    EXPECT_EQ(next, samples.Dim()) << rate;
    EXPECT_LE(largest, rate / 8) << rate;
    EXPECT_GE(blocks, 16) << rate;
    EXPECT_GE(asked, blocks) << rate;
    ASSERT_EQ(streamed.NumRows(), whole.NumRows()) << rate;
    ASSERT_EQ(streamed.NumCols(), whole.NumCols()) << rate;
    for (kaldi::MatrixIndexT r = 0; r < whole.NumRows(); r++)
      for (kaldi::MatrixIndexT c = 0; c < whole.NumCols(); c++)
        ASSERT_EQ(streamed(r, c), whole(r, c)) << rate << " frame " << r << " column " << c;
  }
}
