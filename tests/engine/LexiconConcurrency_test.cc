// Jobs that extend the lexicon at the same time. Predictions run without the lexicon lock, so
// other jobs' locked steps go on meanwhile; each new word must still be added exactly once,
// with one id, one lexicon entry and one path, whichever job adds it first. The interleavings
// are forced through the callback that a job runs before each prediction.
#include "engine/Lexicon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fst/symbol-table.h>
#include <fst/vector-fst.h>

#include "engine/ExternalDataDirectory.h"
#include "engine/Resources.h"
#include "engine/Word.h"

namespace QuorvaleTextAudioAlignment {
namespace {

// How long a thread waits for another that should get on at once. Only reached when the other
// is held up, which is the fault these tests look for.
constexpr std::chrono::seconds kPatience{20};

struct Presence {
  int64_t words = 0;
  int entries = 0;        // lexicon entries of the token
  int startArcs = 0;      // arcs of the loop state that output the token
};

Presence presenceOf(const std::string &token) {
  Presence presence;
  Resources::getInstance()->runLexiconBlock([&](auto *lexicon, auto *lexiconFst, auto *wordTable) {
    presence.words = wordTable->NumSymbols();
    const int64_t id = wordTable->Find(token);
    if (id == fst::kNoSymbol) return;
    for (const auto &entry : *lexicon) presence.entries += !entry.empty() && entry[0] == id;
    for (fst::ArcIterator<fst::VectorFst<fst::StdArc>> it(*lexiconFst, 1); !it.Done(); it.Next()) {
      presence.startArcs += it.Value().olabel == id;
    }
  });
  return presence;
}

// The token is in the lexicon once and leaves the loop state on one arc.
void expectAddedOnce(const std::string &token) {
  const Presence presence = presenceOf(token);
  EXPECT_EQ(presence.entries, 1) << token;
  EXPECT_EQ(presence.startArcs, 1) << token;
}

// Threads that each arrive and wait until `count` have arrived, or give up after kPatience.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}

  // True when all arrived in time.
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, kPatience, [this] { return arrived_ >= count_; });
  }

 private:
  const int count_;
  int arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

class LexiconConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ExternalDataDirectory::getInstance() = std::string(QUORVALE_SHARED_DIR) + "/reference/model";
    Resources::getInstance()->loadExternalAlignmentData();
  }
};

TEST_F(LexiconConcurrencyTest, TwoJobsAddingTheSameWordsAtOnceAddThemOnce) {
  const int64_t wordsBefore = presenceOf("").words;

  const std::vector<Word> job = {WordFromString("flimzor"), WordFromString("Snurfle."),
                                 WordFromString("hello")};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back([&job] { Lexicon::getInstance().addPronunciationToLexiconForWords(job); });
  }
  for (std::thread &t : jobs) t.join();

  for (const char *token : {"FLIMZOR", "SNURFLE"}) expectAddedOnce(token);
  EXPECT_EQ(presenceOf("").words, wordsBefore + 2);
}

TEST_F(LexiconConcurrencyTest, OtherJobsGetTheLockWhileAJobPredicts) {
  // At its second prediction the job has looked its words up and predicted one; another
  // thread's lexicon block must run now, not once all of them are predicted and added.
  const std::vector<Word> job = {WordFromString("Brindlewop"), WordFromString("Tarquesh"),
                                 WordFromString("Vollimbry")};
  int asked = 0;
  bool otherBlockRan = false;
  std::future<void> other;
  Lexicon::getInstance().addPronunciationToLexiconForWords(job, [&] {
    if (++asked != 2) return;
    other = std::async(std::launch::async, [] {
      Resources::getInstance()->runLexiconBlock([](auto *, auto *, auto *) {});
    });
    otherBlockRan = other.wait_for(kPatience) == std::future_status::ready;
  });
  other.get();
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(otherBlockRan) << "another job's lexicon block waited for the predictions";
  for (const Word &word : job) EXPECT_EQ(presenceOf(word.token).entries, 1) << word.token;
}

TEST_F(LexiconConcurrencyTest, AWordPredictedByTwoJobsAtOnceIsAddedOnce) {
  // Both jobs find the word missing and predict it at the same time; the one that adds second
  // finds it added meanwhile.
  const int64_t wordsBefore = presenceOf("").words;
  Rendezvous bothPredicting(2);
  bool met[2] = {false, false};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 2; ++i) {
    jobs.emplace_back([&, i] {
      Lexicon::getInstance().addPronunciationToLexiconForWords(
          {WordFromString(i == 0 ? "Glorpendax" : "glorpendax!")},
          [&] { met[i] = bothPredicting.arriveAndWait(); });
    });
  }
  for (std::thread &t : jobs) t.join();

  EXPECT_TRUE(met[0] && met[1]) << "the jobs did not predict at the same time";
  expectAddedOnce("GLORPENDAX");
  EXPECT_EQ(presenceOf("").words, wordsBefore + 1);
}

TEST_F(LexiconConcurrencyTest, AWordAddedByAnotherJobWhileAJobPredictsIsNotAddedAgain) {
  // While the first job predicts its two words, a second job adds one of them, from start to
  // end; the first then adds only the other.
  const int64_t wordsBefore = presenceOf("").words;
  bool secondJobDone = false;
  std::future<void> second;
  Lexicon::getInstance().addPronunciationToLexiconForWords(
      {WordFromString("Quimbertash"), WordFromString("Plonderix")}, [&] {
        if (second.valid()) return;
        second = std::async(std::launch::async, [] {
          Lexicon::getInstance().addPronunciationToLexiconForWords({WordFromString("plonderix")});
        });
        secondJobDone = second.wait_for(kPatience) == std::future_status::ready;
        if (secondJobDone) {
          EXPECT_EQ(presenceOf("PLONDERIX").entries, 1);
        }
      });
  second.get();

  EXPECT_TRUE(secondJobDone) << "the second job waited for the first one's predictions";
  for (const char *token : {"QUIMBERTASH", "PLONDERIX"}) expectAddedOnce(token);
  EXPECT_EQ(presenceOf("").words, wordsBefore + 2);
}

TEST_F(LexiconConcurrencyTest, PredictionsAtOnceEqualPredictionsOneAtATime) {
  // The threads share the pronunciation model and its symbol tables, which the store sorted
  // for the decoder when it loaded them, so that predicting only reads them (ThreadSanitizer
  // checks that too). They predict before any prediction alone has touched the model.
  ASSERT_NE(Resources::getInstance()->g2pFst()->Properties(fst::kILabelSorted, false), 0u);
  const std::vector<std::string> words = {"quorvale", "flimzor", "snurfle", "brindlewop",
                                          "tarquesh", "don't", "zz_qq", "\u00e9clair"};
  constexpr int kThreads = 4;
  std::vector<std::vector<std::vector<std::string>>> together(kThreads);
  Rendezvous start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arriveAndWait();
      for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[(i + t) % words.size()];
        together[t].push_back(Lexicon::getInstance().phonemesFromText(word));
      }
    });
  }
  for (std::thread &t : threads) t.join();

  size_t predicted = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::vector<std::string> alone = Lexicon::getInstance().phonemesFromText(words[i]);
    predicted += !alone.empty();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(together[t][(i + words.size() - t) % words.size()], alone)
          << "thread " << t << ", " << words[i];
    }
  }
  EXPECT_EQ(predicted, words.size() - 1);  // all but zz_qq, which the model has no path for
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
