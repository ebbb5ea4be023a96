// Concurrent jobs reach the growing lexicon only through runLexiconBlock; its lock makes their
// updates one at a time (run under ThreadSanitizer with the concurrency tests).
#include "engine/Resources.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace QuorvaleTextAudioAlignment {
namespace {

TEST(ResourcesConcurrencyTest, LexiconBlocksRunOneAtATime) {
  Resources *resources = Resources::getInstance();
  size_t before = 0;
  // Recording the size first lets the final check count only this test's additions, whatever the
  // lexicon already holds.
  resources->runLexiconBlock([&](Resources::Lexicon *lexicon, fst::VectorFst<fst::StdArc> *,
                                 fst::SymbolTable *) { before = lexicon->size(); });
  const int kThreads = 8, kBlocksPerThread = 200;
  // inside and maxInside are plain ints with no lock of their own, touched only inside blocks, so
  // they stay consistent only while blocks never overlap.
  int inside = 0, maxInside = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocksPerThread; i++) {
        resources->runLexiconBlock([&](Resources::Lexicon *lexicon,
                                       fst::VectorFst<fst::StdArc> *, fst::SymbolTable *) {
          // If two blocks ever ran at the same time, inside would reach 2 and maxInside would keep
          // that.
          maxInside = std::max(maxInside, ++inside);
          lexicon->push_back({t, i});
          --inside;
        });
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  size_t after = 0;
  resources->runLexiconBlock([&](Resources::Lexicon *lexicon, fst::VectorFst<fst::StdArc> *,
                                 fst::SymbolTable *) { after = lexicon->size(); });
  // 8 threads times 200 blocks gives 1600 new entries; a lost push_back makes the difference
  // smaller.
  EXPECT_EQ(after - before, static_cast<size_t>(kThreads * kBlocksPerThread));
  EXPECT_EQ(maxInside, 1);
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
