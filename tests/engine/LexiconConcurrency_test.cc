// Jobs that extend the lexicon at the same time: each new word must be added exactly once,
// with one id, one lexicon entry and one path, whichever job gets the lexicon lock first.
#include "engine/Lexicon.h"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(LexiconConcurrencyTest, TwoJobsAddingTheSameWordsAtOnceAddThemOnce) {
  ExternalDataDirectory::getInstance() = std::string(QUORVALE_SHARED_DIR) + "/reference/model";
  Resources::getInstance()->loadExternalAlignmentData();
  const int64_t wordsBefore = presenceOf("").words;

  const std::vector<Word> job = {WordFromString("flimzor"), WordFromString("Snurfle."),
                                 WordFromString("hello")};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back([&job] { Lexicon::getInstance().addPronunciationToLexiconForWords(job); });
  }
  for (std::thread &t : jobs) t.join();

  for (const char *token : {"FLIMZOR", "SNURFLE"}) {
    SCOPED_TRACE(token);
    const Presence presence = presenceOf(token);
    EXPECT_EQ(presence.entries, 1);
    EXPECT_EQ(presence.startArcs, 1);
  }
  EXPECT_EQ(presenceOf("").words, wordsBefore + 2);
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
