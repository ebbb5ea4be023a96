// Runs one costly job in-process and prints its wall seconds and the process's peak resident
// memory: SECONDS of 48 kHz audio (the reference speech repeated, with noise) against WORDS
// random known words, by default with both switches on, so that every retry and partial
// alignment may happen.
// With STOP_MS, the job is asked to stop that many milliseconds after it starts, and the time
// from the first "stop" answer to the job's end is printed: how promptly a job honours a stop.
// Usage: hostile-job-bench DATA_DIRECTORY SECONDS WORDS [RATE [PARTIAL [INACCURATE [STOP_MS]]]]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "feat/wave-reader.h"

using namespace QuorvaleTextAudioAlignment;

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage: hostile-job-bench DATA_DIRECTORY SECONDS WORDS [RATE]\n");
    return 2;
  }
  Aligner::setExternalDataDirectory(argv[1]);
  Aligner::prepareResources();
  const double seconds = std::atof(argv[2]);
  const int wordCount = std::atoi(argv[3]);
  const double rate = argc > 4 ? std::atof(argv[4]) : 48000.0;

  std::ifstream table(std::string(argv[1]) + "/OBRTAA_Alignment_v2/OBRTAA_words.txt");
  std::vector<std::string> known;
  std::string symbol, id;
  while (table >> symbol >> id)
    if (symbol[0] != '<' && symbol[0] != '!' && symbol[0] != '#') known.push_back(symbol);
  std::mt19937 random(11);
  std::ostringstream text;
  for (int i = 0; i < wordCount; i++) text << known[random() % known.size()] << (i % 12 == 11 ? ". " : " ");

  const kaldi::WaveData speech =
      prepareAudio(std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/two_01/job.wav");
  std::vector<float> samples(static_cast<size_t>(seconds * rate));
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const double step = speech.SampFreq() / rate;
  for (size_t i = 0; i < samples.size(); i++) {
    const size_t source = static_cast<size_t>(i * step) % speech.Data().NumCols();
    samples[i] = speech.Data()(0, source) / 32768.0f + noise(random);
  }
  AudioData audio{rate, samples.size(), samples.data()};
  Aligner job(&audio, text.str());
  job.attemptPartialAlignment = argc > 5 ? std::atoi(argv[5]) != 0 : true;
  job.preferInaccurateAlignmentToNoAlignment = argc > 6 ? std::atoi(argv[6]) != 0 : true;
  const auto start = std::chrono::steady_clock::now();
  const double stopAfterMs = argc > 7 ? std::atof(argv[7]) : -1.0;
  std::chrono::steady_clock::time_point stoppedAt;
  if (stopAfterMs >= 0) {
    job.stopRequested = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration<double, std::milli>(now - start).count() < stopAfterMs) return false;
      if (stoppedAt == std::chrono::steady_clock::time_point()) stoppedAt = now;
      return true;
    };
  }
  job.runSafe();
  const auto end = std::chrono::steady_clock::now();
  const double wall = std::chrono::duration<double>(end - start).count();
  if (stoppedAt != std::chrono::steady_clock::time_point())
    std::printf("stop answered after %.0f ms, job ended %.1f ms later\n",
                std::chrono::duration<double, std::milli>(stoppedAt - start).count(),
                std::chrono::duration<double, std::milli>(end - stoppedAt).count());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.0f words %d: wall %.2f s, peak RSS %.0f MB, failed %d, error \"%s\"\n", seconds,
              wordCount, wall, usage.ru_maxrss / 1024.0, int(job.alignmentFailed), job.error.c_str());
  return 0;
}
