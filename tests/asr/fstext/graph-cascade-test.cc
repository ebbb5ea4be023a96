// tests/asr/fstext/graph-cascade-test.cc
//
// The FST half of the decoding-graph cascade against real Kaldi, job by job: L o G,
// determinisation in log, encoded minimisation, context expansion, and the H o CLG steps
// (with Kaldi's own H, so this needs no acoustic model).

#include <gtest/gtest.h>

#include "fstext/context-fst.h"
#include "fstext/determinize-star.h"
#include "fstext/minimize-encoded.h"
#include "fstext/remove-eps-local.h"
#include "fstext/remove-some-input-symbols.h"
#include "fstext/table-matcher.h"
#include "reference-data.h"

namespace {

using fst::StdArc;
using fst::VectorFst;

using reference::ExpectIdentical;

// The lexicon is composed with the word chain, determinised in the log semiring, minimised with
// labels and weights encoded, then sorted by input label. Each step consumes the previous step's
// output, and the sort fixes the arc order of the returned LG.
VectorFst<StdArc> BuildLG(const std::string &job) {
  const VectorFst<StdArc> grammar = reference::CompileChain(reference::JobWords(job));
  VectorFst<StdArc> lg;
  fst::TableCompose(reference::Lexicon(), grammar, &lg);
  fst::DeterminizeStarInLog(&lg);
  fst::MinimizeEncoded(&lg);
  fst::ArcSort(&lg, fst::ILabelCompare<StdArc>());
  return lg;
}

class GraphCascadeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GraphCascadeTest, GrammarMatchesKaldi) {
  const VectorFst<StdArc> grammar = reference::CompileChain(reference::JobWords(GetParam()));
  ExpectIdentical(grammar, *reference::ReadJobFst(GetParam(), "G.fst"), "G");
}

// TableCompose's result must equal plain composition exactly (delta 0, so weights too); the
// state-count check rules out both results being empty and therefore trivially equal.
TEST_P(GraphCascadeTest, TableComposeEqualsSequenceFilterCompose) {
  const VectorFst<StdArc> grammar = reference::CompileChain(reference::JobWords(GetParam()));
  VectorFst<StdArc> table_composed, composed;
  fst::TableCompose(reference::Lexicon(), grammar, &table_composed);
  fst::Compose(reference::Lexicon(), grammar, &composed);
  EXPECT_GT(table_composed.NumStates(), 0);
  EXPECT_TRUE(fst::Equal(table_composed, composed, 0.0));
}

TEST_P(GraphCascadeTest, LexiconGrammarMatchesKaldi) {
  ExpectIdentical(BuildLG(GetParam()), *reference::ReadJobFst(GetParam(), "LG.fst"), "LG");
}

// Starting from Kaldi's LG.fst rather than BuildLG confines any mismatch to context expansion.
// Context width 3 with central position 1 gives triphone windows, and the ilabels vector lists one
// such window per new input label of CLG.
TEST_P(GraphCascadeTest, ContextExpansionMatchesKaldi) {
  const std::string job = GetParam();
  auto lg = reference::ReadJobFst(job, "LG.fst");
  VectorFst<StdArc> clg;
  std::vector<std::vector<int>> ilabels;
  fst::ComposeContext(reference::DisambigPhones(), 3, 1, lg.get(), &clg, &ilabels);
  fst::ArcSort(&clg, fst::ILabelCompare<StdArc>());
  ExpectIdentical(clg, *reference::ReadJobFst(job, "CLG.fst"), "CLG");
  EXPECT_EQ(ilabels, reference::ReadIlabels(job));
}

// Kaldi's own Ha and CLG are the inputs. The transition-id disambiguation symbols from
// tid_disambig.int stay on through determinisation and are removed only afterwards. Local epsilon
// removal and minimisation then follow, in the order the HCLGa reference was built.
TEST_P(GraphCascadeTest, HclgWithoutSelfLoopsMatchesKaldi) {
  const std::string job = GetParam();
  auto ha = reference::ReadJobFst(job, "Ha.fst");
  auto clg = reference::ReadJobFst(job, "CLG.fst");
  VectorFst<StdArc> hclg;
  fst::TableCompose(*ha, *clg, &hclg);
  fst::ArcSort(&hclg, fst::ILabelCompare<StdArc>());
  fst::DeterminizeStarInLog(&hclg);
  fst::RemoveSomeInputSymbols(
      reference::ReadIntegers(reference::JobDir(job) + "/tid_disambig.int"), &hclg);
  fst::RemoveEpsLocalSpecial(&hclg);
  fst::MinimizeEncoded(&hclg);
  ExpectIdentical(hclg, *reference::ReadJobFst(job, "HCLGa.fst"), "HCLGa");
}

// One test instance runs per entry under the jobs directory, each named by ParamName.
INSTANTIATE_TEST_SUITE_P(ReferenceJobs, GraphCascadeTest,
                         ::testing::ValuesIn(reference::JobIds()),
                         reference::ParamName);

}  // namespace
