// Runs every reference job through Aligner::runSafe, one after another, and prints the audio
// seconds, the wall seconds and the real-time factor, with the time split by step. Features,
// lexicon and graph are timed by running those steps alone on the job's inputs; decoding and
// lattice work is what remains of the job's own time. Then one long job, made at run time from
// the reference jobs joined with short silences into one recording and one transcript, timed
// through its features and alignWords (the job's whole alignment; a job's window is limited).
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "engine/FeatureComputation.h"
#include "engine/Grammar.h"
#include "engine/Lexicon.h"
#include "feat/feature-functions.h"
#include "feat/wave-reader.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kReferenceDir = std::string(QUORVALE_SHARED_DIR) + "/reference/";
const double kLongJobSeconds = 140.0;
const double kPauseSeconds = 0.3;  // between two joined jobs
const int kLongJobRuns = 3;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ReadWhole(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

// The job's word list as the run builds it without context words: transcript words with a
// silence token after each sentence end.
std::vector<Word> WordList(const std::string &transcript) {
  std::istringstream is(transcript);
  std::vector<Word> words;
  std::string text;
  while (is >> text) {
    Word word = WordFromString(text);
    if (!word.hasToken) continue;
    const char last = word.word.back();
    words.push_back(word);
    if (last == '.' || last == '!' || last == '?') words.push_back(WordFromString(SilenceToken));
  }
  return words;
}

// The job's normalised features with deltas, as the job computes them, and their statistics.
kaldi::Matrix<float> FeaturesOf(const kaldi::VectorBase<float> &samples, double sampleRate,
                                kaldi::Matrix<double> *stats) {
  kaldi::Matrix<float> mfcc;
  FeatureComputation::computeMFCCFeatures(mfcc, samples, sampleRate);
  FeatureComputation::computeCMVNStatus(*stats, mfcc);
  kaldi::ApplyCmvn(*stats, false, &mfcc);
  kaldi::Matrix<float> withDeltas;
  kaldi::ComputeDeltas(kaldi::DeltaFeaturesOptions(2, 2), mfcc, &withDeltas);
  return withDeltas;
}

// The reference jobs in order, joined with pauses, until the recording lasts kLongJobSeconds.
struct LongJob {
  std::vector<float> samples;  // on the 16-bit scale, as the WAV reader gives them
  std::string transcript;
  double seconds = 0;
};

LongJob JoinJobs(const std::vector<std::string> &ids) {
  LongJob job;
  for (const std::string &id : ids) {
    if (job.seconds >= kLongJobSeconds) break;
    const kaldi::WaveData wave = prepareAudio(kReferenceDir + "jobs/" + id + "/job.wav");
    const kaldi::SubVector<float> channel(wave.Data(), 0);
    if (!job.samples.empty()) job.samples.resize(job.samples.size() + size_t(kPauseSeconds * wave.SampFreq()), 0.0f);
    job.samples.insert(job.samples.end(), channel.Data(), channel.Data() + channel.Dim());
    std::string transcript = ReadWhole(kReferenceDir + "jobs/" + id + "/transcript.txt");
    while (!transcript.empty() && std::isspace(static_cast<unsigned char>(transcript.back()))) transcript.pop_back();
    job.transcript += (job.transcript.empty() ? "" : " ") + transcript;
    job.seconds = job.samples.size() / wave.SampFreq();
  }
  return job;
}

}  // namespace

int main() {
  Aligner::setExternalDataDirectory(kReferenceDir + "model");
  auto start = std::chrono::steady_clock::now();
  Aligner::prepareResources();
  const double loading = SecondsSince(start);

  std::vector<std::string> ids;
  if (DIR *dir = opendir((kReferenceDir + "jobs").c_str())) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());

  double audio = 0, wall = 0, features = 0, lexicon = 0, graph = 0;
  int failed = 0;
  for (const std::string &id : ids) {
    const std::string wavPath = kReferenceDir + "jobs/" + id + "/job.wav";
    const std::string transcript = ReadWhole(kReferenceDir + "jobs/" + id + "/transcript.txt");

    start = std::chrono::steady_clock::now();
    const kaldi::WaveData wave = prepareAudio(wavPath);
    kaldi::Matrix<double> stats;
    FeaturesOf(kaldi::SubVector<float>(wave.Data(), 0), wave.SampFreq(), &stats);
    const double jobFeatures = SecondsSince(start);

    const std::vector<Word> words = WordList(transcript);
    start = std::chrono::steady_clock::now();
    Lexicon::getInstance().addPronunciationToLexiconForWords(words);
    const double jobLexicon = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    Grammar::getInstance().buildHCLGWithWords(words);
    const double jobGraph = SecondsSince(start);

    Aligner job(wavPath, transcript, 0, 0);
    start = std::chrono::steady_clock::now();
    job.runSafe();
    wall += SecondsSince(start);
    failed += !job.error.empty() || job.alignmentFailed;

    audio += wave.Duration();
    features += jobFeatures;
    lexicon += jobLexicon;
    graph += jobGraph;
  }
  const double decode = wall - features - lexicon - graph;
  std::printf("model loading:          %8.3f s\n", loading);
  std::printf("jobs:                   %8zu (%d with an error or failed alignment)\n", ids.size(), failed);
  std::printf("audio:                  %8.3f s\n", audio);
  std::printf("wall (runSafe):         %8.3f s\n", wall);
  std::printf("real-time factor:       %8.4f\n", wall / audio);
  std::printf("  features:             %8.3f s (%4.1f %%)\n", features, 100 * features / wall);
  std::printf("  lexicon:              %8.3f s (%4.1f %%)\n", lexicon, 100 * lexicon / wall);
  std::printf("  graph:                %8.3f s (%4.1f %%)\n", graph, 100 * graph / wall);
  std::printf("  decode + lattice:     %8.3f s (%4.1f %%)\n", decode, 100 * decode / wall);

  // Features and alignWords, the whole alignment of a job, on a recording longer than a job's
  // window may be.
  LongJob joined = JoinJobs(ids);
  const std::vector<Word> words = WordList(joined.transcript);
  double best = 0;
  size_t aligned = 0;
  for (int run = 0; run < kLongJobRuns; run++) {
    start = std::chrono::steady_clock::now();
    kaldi::Matrix<double> stats;
    kaldi::Matrix<float> features =
        FeaturesOf(kaldi::SubVector<float>(joined.samples.data(), joined.samples.size()), 16000.0, &stats);
    Aligner job;
    Range range{0, static_cast<int32_t>(words.size())};
    aligned = alignWords(&job, words, features, stats, &range, 0).size();
    const double seconds = SecondsSince(start);
    if (run == 0 || seconds < best) best = seconds;
  }
  std::printf("long job:               %8.3f s for %.1f s of audio, %zu of %zu words aligned (best of %d), "
              "real-time factor %.4f\n",
              best, joined.seconds, aligned, words.size(), kLongJobRuns, best / joined.seconds);
  return 0;
}
