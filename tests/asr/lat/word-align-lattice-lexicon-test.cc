// Lexicon word alignment: lexicon index errors, a lattice cut inside its last word (forced out
// on a partial-word arc), a word without pronunciation, an empty lattice. The faithful cases are
// in reference-lattice-test.

#include "lat/word-align-lattice-lexicon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/kaldi-error.h"
#include "lat/lattice-functions.h"
#include "reference-data.h"

namespace kaldi {
namespace {

const std::string kShared = QUORVALE_SHARED_DIR;

class WordAlignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trans_model_ = &reference::Model().trans_model;
    std::ifstream is(reference::ModelDir() + "/OBRTAA_align_lexicon.int");
    std::vector<std::vector<int32>> lexicon;
    ASSERT_TRUE(ReadLexiconForWordAlign(is, &lexicon));
    info_ = new WordAlignLatticeLexiconInfo(lexicon);
  }
  static void TearDownTestSuite() {
    delete info_;
  }

  static CompactLattice ReferenceLattice() {
    std::ifstream is(kShared + "/reference/jobs/fest_cmu_us_slt_arctic_hts-00025/lat.txt");
    std::string key;
    CompactLattice clat;
    EXPECT_TRUE(ReadCompactLatticeText(is, &key, &clat));
    return clat;
  }

  static size_t TotalTransitionIds(const CompactLattice &clat) {
    size_t total = 0;
    for (fst::StateIterator<CompactLattice> siter(clat); !siter.Done(); siter.Next()) {
      for (fst::ArcIterator<CompactLattice> aiter(clat, siter.Value()); !aiter.Done(); aiter.Next())
        total += aiter.Value().weight.String().size();
      if (clat.Final(siter.Value()) != CompactLatticeWeight::Zero()) total += clat.Final(siter.Value()).String().size();
    }
    return total;
  }

  static const TransitionModel *trans_model_;
  static WordAlignLatticeLexiconInfo *info_;
};

const TransitionModel *WordAlignTest::trans_model_ = nullptr;
WordAlignLatticeLexiconInfo *WordAlignTest::info_ = nullptr;

TEST(WordAlignLatticeLexiconInfoTest, RejectsBadLexicons) {
  EXPECT_THROW(WordAlignLatticeLexiconInfo({{5, 5}}), KaldiFatalError);          // no phones
  EXPECT_THROW(WordAlignLatticeLexiconInfo({{5, 5, 1}, {5, 6, 1}}), KaldiFatalError);  // inconsistent
  WordAlignLatticeLexiconInfo info({{5, 5, 1, 2}, {5, 5, 1, 2}, {5, 5, 3}, {0, 0, 1}});  // duplicate is a warning
  EXPECT_EQ(info.LookUp({5, 1, 2}), 5);
  EXPECT_EQ(info.LookUp({5, 1}), -1);
  EXPECT_EQ(info.NumPhones(5), std::make_pair(1, 2));
  EXPECT_TRUE(info.IsViable({1, 2, 3, 1}));  // whole, whole, beginning
  EXPECT_FALSE(info.IsViable({2}));
}

TEST(WordAlignLatticeLexiconInfoTest, GrowsWithItsLexicon) {
  // Kept between uses, the index learns the entries appended since its last use and then answers
  // exactly as one built from the whole lexicon.
  std::vector<std::vector<int32>> lexicon = {{5, 5, 1, 2}, {0, 0, 1}};
  WordAlignLatticeLexiconInfo grown(lexicon);
  EXPECT_FALSE(grown.HasWord(7));
  EXPECT_FALSE(grown.IsViable({4}));
  lexicon.push_back({7, 7, 4, 3});
  lexicon.push_back({5, 5, 3});
  grown.AddNewEntries(lexicon);
  grown.AddNewEntries(lexicon);  // nothing new: a no-op
  EXPECT_EQ(grown.NumEntries(), lexicon.size());

  const WordAlignLatticeLexiconInfo whole(lexicon);
  for (const std::vector<int32> &key : std::vector<std::vector<int32>>{{7, 4, 3}, {5, 3}, {5, 1, 2}, {7, 4}})
    EXPECT_EQ(grown.LookUp(key), whole.LookUp(key));
  EXPECT_EQ(grown.LookUp({7, 4, 3}), 7);
  for (int32 word : {5, 7}) EXPECT_EQ(grown.NumPhones(word), whole.NumPhones(word));
  EXPECT_EQ(grown.NumPhones(5), std::make_pair(1, 2));
  for (const std::vector<int32> &phones : std::vector<std::vector<int32>>{{4}, {4, 3, 1}, {3, 4, 3}, {3, 2}})
    EXPECT_EQ(grown.IsViable(phones), whole.IsViable(phones));
  EXPECT_TRUE(grown.IsViable({4, 3, 1}));
}

TEST_F(WordAlignTest, LatticeCutInsideItsLastWordIsForcedOut) {
  CompactLattice clat = ReferenceLattice();
  size_t total = TotalTransitionIds(clat);
  // Cut the last arc (into the final state) before the start of its last but one phone: the
  // last word then lacks its final phone (the trailing silence goes too).
  int32 last = clat.NumStates() - 2;
  fst::MutableArcIterator<CompactLattice> aiter(&clat, last);
  CompactLatticeArc arc = aiter.Value();
  std::vector<int32> tids = arc.weight.String();
  std::vector<size_t> phone_starts;
  for (size_t i = 0; i < tids.size(); i++)
    if (trans_model_->TransitionIdToHmmState(tids[i]) == 0 && !trans_model_->IsSelfLoop(tids[i]))
      phone_starts.push_back(i);
  ASSERT_GE(phone_starts.size(), 3u);
  size_t removed = tids.size() - phone_starts[phone_starts.size() - 2];
  tids.resize(phone_starts[phone_starts.size() - 2]);
  arc.weight.SetString(tids);
  aiter.SetValue(arc);
  CompactLattice aligned;
  EXPECT_FALSE(WordAlignLatticeLexicon(clat, *trans_model_, *info_, WordAlignLatticeLexiconOpts(), &aligned));
  ASSERT_GT(aligned.NumStates(), 0);
  TopSortCompactLatticeIfNeeded(&aligned);
  // Nothing is lost: the remainder sits on a partial-word arc with label 0.
  EXPECT_EQ(TotalTransitionIds(aligned), total - removed);
  int32 state = aligned.NumStates() - 2;
  fst::ArcIterator<CompactLattice> final_arc(aligned, state);
  EXPECT_EQ(final_arc.Value().ilabel, 0);
  EXPECT_FALSE(final_arc.Value().weight.String().empty());
}

TEST_F(WordAlignTest, WordWithoutPronunciationIsAnError) {
  CompactLattice clat = ReferenceLattice();
  fst::MutableArcIterator<CompactLattice> aiter(&clat, 0);
  CompactLatticeArc arc = aiter.Value();
  arc.ilabel = arc.olabel = 999999;
  aiter.SetValue(arc);
  CompactLattice aligned;
  EXPECT_THROW(WordAlignLatticeLexicon(clat, *trans_model_, *info_, WordAlignLatticeLexiconOpts(), &aligned),
               KaldiFatalError);
}

TEST_F(WordAlignTest, EmptyLatticeFails) {
  CompactLattice clat, aligned;
  EXPECT_FALSE(WordAlignLatticeLexicon(clat, *trans_model_, *info_, WordAlignLatticeLexiconOpts(), &aligned));
  EXPECT_EQ(aligned.Start(), fst::kNoStateId);
}

}  // namespace
}  // namespace kaldi
