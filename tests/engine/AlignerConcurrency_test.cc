// Eight jobs at once on eight threads, with transcripts that share words the lexicon lacks:
// each job's result equals the same job run alone (up to dither), and every new word joins
// the lexicon exactly once.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/Aligner.h"
#include "engine/Resources.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kJobsDir = std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/";

struct JobInput {
  const char *id;
  const char *transcript;  // misspelt words are missing from the lexicon
};

const JobInput kInputs[] = {
    {"fest_kal_diphone-00053", "GOES WENT OVER LYKE A LEAD BALOON"},
    {"fest_ked_diphone-00045", "OH HOW DO I KNOWE MY YOUTH IS ALL SPENTT"},
    {"fest_kal_diphone-00122", "THEN I KNOWE IF SOMEONE LYKES ME THEY LYKE ME"},
    {"fest_ked_diphone-00266", "NEVER FRYTEN A SMALL MAN HE'LL KILL YOU"},
};
const char *const kNewTokens[] = {"LYKE", "BALOON", "KNOWE", "SPENTT", "LYKES", "FRYTEN"};

Aligner MakeJob(const JobInput &input) {
  return Aligner(kJobsDir + input.id + "/job.wav", input.transcript, 0, 0);
}

TEST(AlignerConcurrencyTest, JobsAtOnceMatchJobsAlone) {
  Aligner::setExternalDataDirectory(std::string(QUORVALE_SHARED_DIR) + "/reference/model");
  Aligner::prepareResources();
  Resources::getInstance()->runLexiconBlock(
      [](Resources::Lexicon *, fst::VectorFst<fst::StdArc> *, fst::SymbolTable *words) {
        for (const char *token : kNewTokens) ASSERT_EQ(words->Find(token), fst::kNoSymbol) << token;
      });

  // Each input twice, so that two threads race for the same new words.
  std::vector<Aligner> concurrent;
  for (int copy = 0; copy < 2; copy++)
    for (const JobInput &input : kInputs) concurrent.push_back(MakeJob(input));
  std::vector<std::thread> threads;
  for (Aligner &job : concurrent) threads.emplace_back([&job] { job.runSafe(); });
  for (std::thread &t : threads) t.join();

  Resources::getInstance()->runLexiconBlock(
      [](Resources::Lexicon *lexicon, fst::VectorFst<fst::StdArc> *, fst::SymbolTable *words) {
        for (const char *token : kNewTokens) {
          const int64_t id = words->Find(token);
          ASSERT_NE(id, fst::kNoSymbol) << token;
          int entries = 0;
          for (const std::vector<int32_t> &entry : *lexicon) entries += !entry.empty() && entry[0] == id;
          EXPECT_EQ(entries, 1) << token;
        }
      });

  for (size_t i = 0; i < concurrent.size(); i++) {
    Aligner alone = MakeJob(kInputs[i % 4]);
    alone.runSafe();
    const Aligner &together = concurrent[i];
    EXPECT_EQ(together.error, alone.error) << kInputs[i % 4].id;
    ASSERT_EQ(together.words.size(), alone.words.size()) << kInputs[i % 4].id;
    for (size_t w = 0; w < alone.words.size(); w++) {
      EXPECT_EQ(together.words[w].token, alone.words[w].token);
      EXPECT_EQ(together.words[w].hasFailedAlignment, alone.words[w].hasFailedAlignment);
      EXPECT_NEAR(together.words[w].startTime, alone.words[w].startTime, 0.05) << alone.words[w].word;
      EXPECT_NEAR(together.words[w].endTime, alone.words[w].endTime, 0.05) << alone.words[w].word;
    }
  }
}

}  // namespace
