// The word-alignment index of the lexicon is kept by the model store between jobs: a word that
// one job adds is word-aligned by the next, and reloading the models starts the index afresh.
#include <gtest/gtest.h>

#include <string>

#include "engine/Aligner.h"
#include "engine/Resources.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const std::string kJob = std::string(QUORVALE_SHARED_DIR) + "/reference/jobs/fest_kal_diphone-00053/job.wav";
const char *const kNewToken = "BALOON";  // misspelt: missing from the model's lexicon

int64_t wordId(const std::string &token) {
  int64_t id = fst::kNoSymbol;
  Resources::getInstance()->runLexiconBlock(
      [&](Resources::Lexicon *, fst::VectorFst<fst::StdArc> *, fst::SymbolTable *words) { id = words->Find(token); });
  return id;
}

bool indexHoldsWord(int64_t id) {
  bool holds = false;
  Resources *resources = Resources::getInstance();
  resources->runLexiconBlock([&](Resources::Lexicon *lexicon, fst::VectorFst<fst::StdArc> *, fst::SymbolTable *) {
    holds = resources->wordAlignLexiconInfo(*lexicon).HasWord(static_cast<int32_t>(id));
  });
  return holds;
}

void expectAligned(const Aligner &job) {
  EXPECT_EQ(job.error, "");
  ASSERT_FALSE(job.words.empty());
  for (const Word &word : job.words) {
    EXPECT_FALSE(word.hasFailedAlignment) << word.word;
    EXPECT_LT(word.startTime, word.endTime) << word.word;
  }
}

TEST(WordAlignLexiconInfoTest, FollowsTheLexiconFromJobToJob) {
  Aligner::setExternalDataDirectory(std::string(QUORVALE_SHARED_DIR) + "/reference/model");
  Aligner::prepareResources();

  const std::string knownWords = "GOES WENT OVER LIKE A LEAD BALLOON";
  Aligner known(kJob, knownWords, 0, 0);
  known.runSafe();
  expectAligned(known);
  ASSERT_EQ(wordId(kNewToken), fst::kNoSymbol);

  Aligner withNewWord(kJob, std::string("GOES WENT OVER LIKE A LEAD ") + kNewToken, 0, 0);
  withNewWord.runSafe();
  expectAligned(withNewWord);
  const int64_t newId = wordId(kNewToken);
  ASSERT_NE(newId, fst::kNoSymbol);
  EXPECT_TRUE(indexHoldsWord(newId));

  Aligner::prepareResources();  // the model's own lexicon again, without the added word
  EXPECT_FALSE(indexHoldsWord(newId));
  Aligner knownAgain(kJob, knownWords, 0, 0);
  knownAgain.runSafe();
  expectAligned(knownAgain);
}

}  // namespace
