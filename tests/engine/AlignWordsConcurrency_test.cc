// Several jobs align at once, each with its own graph, decoder and lattices over the shared
// models: every thread's word times equal those of the same alignment run alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Aligner.h"
#include "engine/ExternalDataDirectory.h"
#include "engine/Resources.h"
#include "engine/Word.h"
#include "matrix/kaldi-matrix.h"

namespace QuorvaleTextAudioAlignment {
namespace {

// Each job directory holds words.txt with whitespace-separated tokens and feats.txt with a text
// matrix.
const std::string kJobs = std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/";

struct JobInput {
  std::vector<Word> words;
  kaldi::Matrix<float> feats;
};

JobInput readJob(const std::string &id) {
  JobInput input;
  std::ifstream words(kJobs + id + "/words.txt");
  for (std::string token; words >> token;) input.words.push_back(WordFromString(token));
  std::ifstream feats(kJobs + id + "/feats.txt");
  // false selects Kaldi's text format.
  input.feats.Read(feats, false);
  return input;
}

// Every call builds its own Aligner and an empty CMVN matrix and aligns the whole word list at
// depth 0. Only the loaded models are shared between calls.
std::vector<std::pair<double, double>> align(JobInput &input) {
  Aligner job;
  kaldi::Matrix<double> cmvn;
  Range range{0, static_cast<int32_t>(input.words.size())};
  std::vector<std::pair<double, double>> times;
  for (const Word &w : alignWords(&job, input.words, input.feats, cmvn, &range, 0))
    times.emplace_back(w.startTime, w.endTime);
  return times;
}

TEST(AlignWordsConcurrencyTest, ParallelJobsGiveTheirSequentialResults) {
  // Models are loaded once, before any thread starts.
  ExternalDataDirectory::getInstance() = std::string(QUORVALE_SHARED_DIR) + "/reference/model";
  Resources::getInstance()->loadExternalAlignmentData();
  const std::vector<std::string> ids = {"two_01", "fest_kal_diphone-00053", "fest_ked_diphone-00045",
                                        "fest_cmu_us_slt_arctic_hts-00025"};
  std::vector<JobInput> inputs;
  std::vector<std::vector<std::pair<double, double>>> expected;
  for (const std::string &id : ids) {
    inputs.push_back(readJob(id));
    // The sequential run gives each job's reference times. An empty result would make the later
    // comparison meaningless.
    expected.push_back(align(inputs.back()));
    ASSERT_FALSE(expected.back().empty()) << id;
  }
  std::vector<std::vector<std::pair<double, double>>> results(ids.size());
  std::vector<std::thread> threads;
  // results is sized beforehand and each thread writes only its own slot, so threads never share
  // an element. i is captured by value.
  for (size_t i = 0; i < ids.size(); i++) threads.emplace_back([&, i] { results[i] = align(inputs[i]); });
  for (std::thread &t : threads) t.join();
  // Exact equality: each run in parallel must give its sequential times unchanged.
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(results[i], expected[i]) << ids[i];
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
