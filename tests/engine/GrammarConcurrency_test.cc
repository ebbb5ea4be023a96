// Graphs built while another job adds a pronunciation: the grammar and its composition with
// the lexicon transducer run under the lexicon lock, so each graph holds all of the new word
// or none of it (then the job fails with the missing-pronunciation text).
#include "engine/Grammar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fst/fstlib.h>

#include "engine/ExternalDataDirectory.h"
#include "engine/Lexicon.h"
#include "engine/Resources.h"
#include "engine/Word.h"

namespace QuorvaleTextAudioAlignment {
namespace {

using fst::StdArc;
using fst::VectorFst;

TEST(GrammarConcurrencyTest, GraphsSeeAllOrNoneOfAWordAddedMeanwhile) {
  ExternalDataDirectory::getInstance() = std::string(QUORVALE_SHARED_DIR) + "/reference/model";
  Resources *resources = Resources::getInstance();
  resources->loadExternalAlignmentData();
  const std::vector<Word> job = {WordFromString("hello"), WordFromString("quorvalix"),
                                 WordFromString("world")};

  std::atomic<bool> added{false};
  std::vector<std::vector<VectorFst<StdArc>>> graphs(2);
  std::vector<int> failures(2, 0);
  std::vector<std::thread> builders;
  for (int b = 0; b < 2; ++b) {
    builders.emplace_back([&, b] {
      // Keep building until one graph has been started after the word was added.
      for (bool last = false; !last;) {
        last = added.load();
        try {
          graphs[b].push_back(Grammar::getInstance().buildHCLGWithWords(job));
        } catch (const std::runtime_error &e) {
          EXPECT_STREQ(e.what(),
                       "Could not build FST from text transcript. Did not have pronunciation of "
                       "every word in the transcript. Replace words with homophones.");
          ++failures[b];
        }
      }
    });
  }
  std::thread adder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resources->runLexiconBlock([&](Resources::Lexicon *lexicon, VectorFst<StdArc> *lexiconFst,
                                   fst::SymbolTable *wordTable) {
      addPredictedPronunciation({"K", "W", "AO1", "R", "V", "AH0", "L", "IH0", "K", "S"},
                                "QUORVALIX", *resources->phonemeSymbolTable(), lexicon,
                                lexiconFst, wordTable);
    });
    added = true;
  });
  adder.join();
  for (std::thread &t : builders) t.join();

  const VectorFst<StdArc> complete = Grammar::getInstance().buildHCLGWithWords(job);
  ASSERT_GT(complete.NumStates(), 0);
  int64_t newWord = fst::kNoSymbol;
  resources->runLexiconBlock(
      [&](auto *, auto *, fst::SymbolTable *wordTable) { newWord = wordTable->Find("QUORVALIX"); });
  bool hasNewWord = false;
  for (fst::StateIterator<VectorFst<StdArc>> s(complete); !s.Done(); s.Next())
    for (fst::ArcIterator<VectorFst<StdArc>> a(complete, s.Value()); !a.Done(); a.Next())
      hasNewWord |= a.Value().olabel == newWord;
  EXPECT_TRUE(hasNewWord);
  size_t built = 0;
  for (const auto &list : graphs) {
    for (const VectorFst<StdArc> &graph : list) {
      EXPECT_TRUE(fst::Equal(graph, complete, 0.0));
      ++built;
    }
  }
  EXPECT_GE(built, 2u);  // every builder finished with a graph made after the addition
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
