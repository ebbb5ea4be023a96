// Runs one costly job in-process and prints its wall and processor seconds and the process's
// resident memory before the job (after a warm-up job) and at its peak. The audio is written
// to a WAV file at RATE a block at a time and the job reads it as the server would:
//   speech  the reference speech repeated, with a little noise, against WORDS random known
//           words (by default with both switches on, so that every retry and partial alignment
//           may happen);
//   noise   white noise against WORDS random known words: nothing fits, the worst decode;
//   joined  the reference jobs one after another (repeated as needed) with their transcripts:
//           ordinary speech of that length; WORDS is not used;
//   noisy   the two-sentence reference jobs one after another, as joined, with white noise
//           (uniform, 0.03 of full scale, fixed seed) added, and the switches as given; the
//           mean distance of the word boundaries from the true times of the speech is printed.
// With STOP_MS, the job is asked to stop that many milliseconds after it starts, and the time
// from the first "stop" answer to the job's end is printed: how promptly a job honours a stop.
// Usage: hostile-job-bench DATA_DIRECTORY SECONDS WORDS [RATE [PARTIAL [INACCURATE [STOP_MS [AUDIO]]]]]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Aligner.h"
#include "feat/wave-reader.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kJobsDir = std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/";

double statusMegabytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size() + 1) / 1024.0;
  return 0.0;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void putU32(std::ostream &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.put(char(v >> (8 * i)));
}

// A mono 16-bit WAV file whose samples `next` gives one at a time (on the 16-bit scale).
template <typename Next>
void writeWav(const std::string &path, double rate, int64_t count, Next next) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint32_t dataBytes = uint32_t(count * 2);
  out << "RIFF";
  putU32(out, 36 + dataBytes);
  out << "WAVEfmt ";
  putU32(out, 16);
  out.put(1).put(0).put(1).put(0);
  putU32(out, uint32_t(rate));
  putU32(out, uint32_t(rate) * 2);
  out.put(2).put(0).put(16).put(0);
  out << "data";
  putU32(out, dataBytes);
  std::vector<char> block;
  for (int64_t i = 0; i < count;) {
    block.clear();
    for (; i < count && block.size() < (1 << 16); i++) {
      const int sample = std::max(-32768, std::min(32767, int(std::lround(next(i)))));
      block.push_back(char(sample & 0xff));
      block.push_back(char((sample >> 8) & 0xff));
    }
    out.write(block.data(), std::streamsize(block.size()));
  }
}

struct TimedWord {
  std::string token;
  double start, end;
};

struct ReferenceJob {
  kaldi::WaveData audio;
  std::string transcript;
  std::vector<TimedWord> truth;  // the true word times of the speech, where known
};

// Every reference job's samples, transcript and true word times, in name order; with `prefix`,
// only the jobs whose name starts with it.
std::vector<ReferenceJob> referenceJobs(const std::string &prefix = "") {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(kJobsDir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<ReferenceJob> jobs;
  for (const std::string &name : names) {
    std::ifstream text(kJobsDir + name + "/transcript.txt");
    std::ostringstream words;
    words << text.rdbuf();
    ReferenceJob job{prepareAudio(kJobsDir + name + "/job.wav"), words.str() + " ", {}};
    std::ifstream timings(kJobsDir + name + "/timings.words");
    for (TimedWord word; timings >> word.token >> word.start >> word.end;) job.truth.push_back(word);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "Usage: hostile-job-bench DATA_DIRECTORY SECONDS WORDS [RATE [PARTIAL [INACCURATE [STOP_MS "
                 "[speech|noise|joined|noisy]]]]]\n");
    return 2;
  }
  Aligner::setExternalDataDirectory(argv[1]);
  Aligner::prepareResources();
  const double seconds = std::atof(argv[2]);
  const int wordCount = std::atoi(argv[3]);
  const double rate = argc > 4 ? std::atof(argv[4]) : 48000.0;
  const std::string audio = argc > 8 ? argv[8] : "speech";

  std::ifstream table(std::string(argv[1]) + "/OBRTAA_Alignment_v2/OBRTAA_words.txt");
  std::vector<std::string> known;
  std::string symbol, id;
  while (table >> symbol >> id)
    if (symbol[0] != '<' && symbol[0] != '!' && symbol[0] != '#') known.push_back(symbol);
  std::mt19937 random(11);
  std::ostringstream text;
  for (int i = 0; i < wordCount; i++) text << known[random() % known.size()] << (i % 12 == 11 ? ". " : " ");

  const std::string path = std::filesystem::temp_directory_path() /
                           ("hostile-job-bench-" + std::to_string(getpid()) + ".wav");
  const int64_t count = int64_t(seconds * rate);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::string transcript = text.str();
  // HOSTILE_JOB_BENCH_TEXT gives the transcript instead of the random words.
  if (const char *given = std::getenv("HOSTILE_JOB_BENCH_TEXT")) transcript = given;
  std::vector<TimedWord> truth;
  if (audio == "joined" || audio == "noisy") {
    // The jobs one after another, round and round, as long as whole jobs fit the length.
    const auto jobs = referenceJobs(audio == "noisy" ? "two_" : "");
    std::vector<float> joined;
    transcript.clear();
    for (size_t j = 0;; j = (j + 1) % jobs.size()) {
      const kaldi::MatrixBase<float> &samples = jobs[j].audio.Data();
      if (double(joined.size() + samples.NumCols()) > seconds * 16000.0) break;
      for (const TimedWord &word : jobs[j].truth)
        truth.push_back({word.token, word.start + joined.size() / 16000.0, word.end + joined.size() / 16000.0});
      joined.insert(joined.end(), samples.RowData(0), samples.RowData(0) + samples.NumCols());
      transcript += jobs[j].transcript;
    }
    std::uniform_real_distribution<float> white(-0.03f * 32768.0f, 0.03f * 32768.0f);
    writeWav(path, 16000.0, int64_t(joined.size()),
             [&](int64_t i) { return joined[size_t(i)] + (audio == "noisy" ? white(random) : 0.0f); });
  } else if (audio == "noise") {
    std::normal_distribution<float> loud(0.0f, 3000.0f);
    writeWav(path, rate, count, [&](int64_t) { return loud(random); });
  } else {
    const kaldi::WaveData speech = prepareAudio(kJobsDir + "two_01/job.wav");
    const double step = speech.SampFreq() / rate;
    writeWav(path, rate, count, [&](int64_t i) {
      const size_t source = static_cast<size_t>(i * step) % speech.Data().NumCols();
      return speech.Data()(0, source) + 32768.0f * noise(random);
    });
  }

  // Warm-up, as a server's first job: the models and the allocator's arenas are touched.
  Aligner warmUp(kJobsDir + "two_01/job.wav", "It's too late now darling it's too late.");
  warmUp.runSafe();
  const double idleRss = statusMegabytes("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on is the job's

  Aligner job(path, transcript);
  job.attemptPartialAlignment = argc > 5 ? std::atoi(argv[5]) != 0 : true;
  job.preferInaccurateAlignmentToNoAlignment = argc > 6 ? std::atoi(argv[6]) != 0 : true;
  if (audio == "joined" && argc <= 5) job.attemptPartialAlignment = job.preferInaccurateAlignmentToNoAlignment = false;
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = threadCpuSeconds();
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
  // HOSTILE_JOB_BENCH_BUDGET sets the job's processing budget in seconds (0: none), to see what
  // a job would cost without it.
  if (const char *budget = std::getenv("HOSTILE_JOB_BENCH_BUDGET")) job.processingBudgetSeconds = std::atof(budget);
  // HOSTILE_JOB_BENCH_TOKENS sets the decoder's total of active tokens, to see a long window's
  // tokens a frame on a shorter one.
  if (const char *tokens = std::getenv("HOSTILE_JOB_BENCH_TOKENS")) job.activeTokenTotal = std::atoll(tokens);
  int decodes = 0;
  double firstDecode = -1.0;
  std::string beams;
  job.decodeStarted = [&](const std::vector<Word> &words, int, float beam) {
    if (decodes++ == 0) firstDecode = threadCpuSeconds() - cpuStart;
    beams += " " + std::to_string(int(beam)) + "/" + std::to_string(words.size());
  };
  job.runSafe();
  const auto end = std::chrono::steady_clock::now();
  const double cpu = threadCpuSeconds() - cpuStart;
  std::filesystem::remove(path);
  const double wall = std::chrono::duration<double>(end - start).count();
  if (stoppedAt != std::chrono::steady_clock::time_point())
    std::printf("stop answered after %.0f ms, job ended %.1f ms later\n",
                std::chrono::duration<double, std::milli>(stoppedAt - start).count(),
                std::chrono::duration<double, std::milli>(end - stoppedAt).count());
  size_t failed = 0;
  for (const Word &word : job.words) failed += word.hasFailedAlignment;
  // HOSTILE_JOB_BENCH_WORDS names a file for the aligned words, to compare runs.
  if (const char *wordsPath = std::getenv("HOSTILE_JOB_BENCH_WORDS")) {
    std::ofstream out(wordsPath);
    for (const Word &word : job.words)
      out << word.word << ' ' << word.startTime << ' ' << word.endTime << ' ' << word.hasFailedAlignment << '\n';
  }
  // Mean distance of the aligned word boundaries from the true ones, silence tokens left out.
  if (!truth.empty()) {
    double sum = 0.0;
    size_t boundaries = 0, t = 0;
    for (const Word &word : job.words) {
      if (word.hasFailedAlignment || t >= truth.size()) break;
      sum += std::fabs(word.startTime - truth[t].start) + std::fabs(word.endTime - truth[t].end);
      boundaries += 2;
      t++;
    }
    if (boundaries > 0) std::printf("mean boundary error %.1f ms over %zu words\n", 1000.0 * sum / double(boundaries), t);
  }
  std::printf("decodes (beam/words):%s\n", beams.c_str());
  std::istringstream split(transcript);
  size_t words = 0;
  for (std::string word; split >> word;) words++;
  std::printf("%s %.0f s at %.0f Hz, %zu words: wall %.2f s, cpu %.2f s, %d decodes (first after %.2f s), idle RSS %.0f MB, "
              "peak RSS %.0f MB (%.0f above idle), %zu of %zu words failed, error \"%s\"\n",
              audio.c_str(), seconds, audio == "joined" ? 16000.0 : rate,
              words, wall, cpu, decodes, firstDecode, idleRss,
              statusMegabytes("VmHWM:"), statusMegabytes("VmHWM:") - idleRss, failed,
              job.words.size(), job.error.c_str());
  return 0;
}
