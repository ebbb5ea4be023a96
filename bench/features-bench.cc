// Times the job's feature path on 60 s of 44.1 kHz audio: WAV reading, resampling to 16 kHz,
// MFCC (with dither, as jobs run), CMVN statistics, mean normalisation and deltas. Prints the
// time per step and the real-time factor (processing time / audio duration).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/Aligner.h"
#include "engine/FeatureComputation.h"
#include "feat/feature-functions.h"
#include "feat/wave-reader.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const double kAudioSeconds = 60.0;
const int kRuns = 5;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 60 s of speech at 44.1 kHz: the one-second reference recording, repeated.
std::string WriteLongRecording() {
  // Sample i copies source sample i % sourceLength from channel 0 only. At 44.1 kHz, 60 s gives
  // 2,646,000 samples.
  const kaldi::WaveData source =
      prepareAudio(std::string(QUORVALE_SHARED_DIR) + "/reference/features/speech44100.wav");
  const kaldi::MatrixIndexT sourceLength = source.Data().NumCols();
  const kaldi::MatrixIndexT length = static_cast<kaldi::MatrixIndexT>(kAudioSeconds * source.SampFreq());
  kaldi::Matrix<float> samples(1, length);
  for (kaldi::MatrixIndexT i = 0; i < length; i++) samples(0, i) = source.Data()(0, i % sourceLength);
  // The process id keeps concurrent runs from writing the same file.
  const std::string path = "/tmp/quorvale-features-bench-" + std::to_string(getpid()) + ".wav";
  std::ofstream os(path, std::ios::binary);
  kaldi::WaveData(source.SampFreq(), samples).Write(os);
  return path;
}

}  // namespace

int main() {
  const std::string path = WriteLongRecording();
  // The bests start at 1e9 so that the first run's times always replace them.
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int run = 0; run < kRuns; run++) {
    auto start = std::chrono::steady_clock::now();
    const kaldi::WaveData wave = prepareAudio(path);
    const double read = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    kaldi::Matrix<float> features;
    const kaldi::SubVector<float> channel(wave.Data(), 0);
    // The resampling to 16 kHz happens inside this call, which is why the printout groups it with
    // MFCC.
    FeatureComputation::computeMFCCFeatures(features, channel, wave.SampFreq());
    const double mfcc = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    kaldi::Matrix<double> stats;
    FeatureComputation::computeCMVNStatus(stats, features);
    // false means only the means are normalised, not the variances.
    kaldi::ApplyCmvn(stats, false, &features);
    kaldi::Matrix<float> withDeltas;
    // Order 2 appends first and second differences, so the output has three times the columns.
    kaldi::ComputeDeltas(kaldi::DeltaFeaturesOptions(2, 2), features, &withDeltas);
    const double post = SecondsSince(start);

    const double times[4] = {read, mfcc, post, read + mfcc + post};
    // Each step keeps its own best, and the total is the best per-run sum. The total line can
    // therefore exceed the sum of the three lines above it.
    for (int i = 0; i < 4; i++) best[i] = std::min(best[i], times[i]);
    if (run == 0) std::printf("frames: %d x %d\n", withDeltas.NumRows(), withDeltas.NumCols());
  }
  // The temporary WAV is removed only after all runs.
  std::remove(path.c_str());
  std::printf("audio: %.1f s at 44100 Hz, best of %d runs\n", kAudioSeconds, kRuns);
  std::printf("read WAV:                   %8.4f s\n", best[0]);
  std::printf("resample + MFCC:            %8.4f s\n", best[1]);
  std::printf("CMVN + deltas:              %8.4f s\n", best[2]);
  std::printf("total:                      %8.4f s\n", best[3]);
  std::printf("real-time factor:           %8.5f (%.0fx faster than real time)\n",
              best[3] / kAudioSeconds, kAudioSeconds / best[3]);
  return 0;
}
