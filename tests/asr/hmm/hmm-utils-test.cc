// tests/asr/hmm/hmm-utils-test.cc
//
// H and self-loops against real Kaldi on every reference job: Ha from Kaldi's ilabels, and the
// whole cascade from the job's words to HCLG. Also the self-loop check on a graph that has
// them already, and H of an HMM with a non-emitting state.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "base/kaldi-error.h"
#include "fstext/context-fst.h"
#include "fstext/determinize-star.h"
#include "fstext/minimize-encoded.h"
#include "fstext/remove-eps-local.h"
#include "fstext/remove-some-input-symbols.h"
#include "fstext/table-matcher.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"
#include "tree/event-map.h"
#include "reference-data.h"

namespace kaldi {
namespace {

using fst::StdArc;
using fst::VectorFst;

using reference::ExpectIdentical;

// The cascade as the engine runs it, from the job's words to HCLG.
VectorFst<StdArc> BuildHCLG(const std::vector<std::string> &words) {
  const VectorFst<StdArc> grammar = reference::CompileChain(words);
  VectorFst<StdArc> lg;
  fst::TableCompose(reference::Lexicon(), grammar, &lg);
  fst::ArcSort(&lg, fst::ILabelCompare<StdArc>());
  fst::DeterminizeStarInLog(&lg);
  fst::MinimizeEncoded(&lg);
  fst::ArcSort(&lg, fst::ILabelCompare<StdArc>());
  VectorFst<StdArc> clg;
  std::vector<std::vector<int32>> ilabels;
  fst::ComposeContext(reference::DisambigPhones(), 3, 1, &lg, &clg, &ilabels);
  fst::ArcSort(&clg, fst::ILabelCompare<StdArc>());
  std::vector<int32> tid_disambig;
  VectorFst<StdArc> hclg;
  {
    const auto h = GetHTransducer(ilabels, reference::Tree(), reference::Model().trans_model, HTransducerConfig(),
                                  &tid_disambig);
    fst::TableCompose(*h, clg, &hclg);
  }
  fst::ArcSort(&hclg, fst::ILabelCompare<StdArc>());
  fst::DeterminizeStarInLog(&hclg);
  fst::RemoveSomeInputSymbols(tid_disambig, &hclg);
  fst::RemoveEpsLocalSpecial(&hclg);
  fst::MinimizeEncoded(&hclg);
  AddSelfLoops(reference::Model().trans_model, std::vector<int32>(), 0.1, true, true, &hclg);
  return hclg;
}

class HmmReferenceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HmmReferenceTest, HTransducerMatchesKaldi) {
  const std::string job = GetParam();
  std::vector<int32> tid_disambig;
  const auto h = GetHTransducer(reference::ReadIlabels(job), reference::Tree(),
                                reference::Model().trans_model, HTransducerConfig(), &tid_disambig);
  ExpectIdentical(*h, *reference::ReadJobFst(job, "Ha.fst"), "Ha");
  EXPECT_EQ(std::vector<int>(tid_disambig.begin(), tid_disambig.end()),
            reference::ReadIntegers(reference::JobDir(job) + "/tid_disambig.int"));
}

TEST_P(HmmReferenceTest, SelfLoopsMatchKaldi) {
  const std::string job = GetParam();
  auto hclg = reference::ReadJobFst(job, "HCLGa.fst");
  AddSelfLoops(reference::Model().trans_model, std::vector<int32>(), 0.1, true, true, hclg.get());
  ExpectIdentical(*hclg, *reference::ReadJobFst(job, "HCLG.fst"), "HCLG from Kaldi's HCLGa");
}

TEST_P(HmmReferenceTest, WholeCascadeFromWordsMatchesKaldi) {
  const std::string job = GetParam();
  ExpectIdentical(BuildHCLG(reference::JobWords(job)), *reference::ReadJobFst(job, "HCLG.fst"),
                  "HCLG");
}

INSTANTIATE_TEST_SUITE_P(ReferenceJobs, HmmReferenceTest, ::testing::ValuesIn(reference::JobIds()),
                         reference::ParamName);

TEST(AddSelfLoopsTest, RefusesAGraphThatAlreadyHasSelfLoopsUnlessTheCheckIsOff) {
  const std::string job = reference::FirstJob();
  auto hclg = reference::ReadJobFst(job, "HCLG.fst");
  auto copy = *hclg;
  EXPECT_THROW(AddSelfLoops(reference::Model().trans_model, {}, 0.1, true, true, &copy),
               KaldiFatalError);
  copy = *hclg;
  EXPECT_NO_THROW(AddSelfLoops(reference::Model().trans_model, {}, 0.1, true, false, &copy));
  EXPECT_GT(fst::CountArcs(copy), fst::CountArcs(*hclg));
}

TEST(AddSelfLoopsTest, WithoutReorderingLoopsSitBeforeTheForwardTransition) {
  // One phone's HMM as a chain of its forward transition-ids (no self-loops).
  const TransitionModel &tm = reference::Model().trans_model;
  const int32 phone = tm.GetPhones().at(5);
  const auto &entry = tm.GetTopo().TopologyForPhone(phone);
  VectorFst<StdArc> chain;
  chain.AddState();
  chain.SetStart(0);
  std::vector<int32> forward_tids;
  for (int32 hmm_state = 0; hmm_state + 1 < static_cast<int32>(entry.size()); ++hmm_state) {
    for (int32 t = 0; t < tm.NumTransitionStates(); ++t) {
      const auto &tuple = tm.GetTuples()[t];
      if (tuple.phone != phone || tuple.hmm_state != hmm_state) continue;
      for (int32 index = 0; index < tm.NumTransitionIndices(t + 1); ++index) {
        const int32 tid = tm.PairToTransitionId(t + 1, index);
        if (!tm.IsSelfLoop(tid)) forward_tids.push_back(tid);
      }
      break;
    }
  }
  for (int32 tid : forward_tids) {
    const int32 next = chain.AddState();
    chain.AddArc(next - 1, StdArc(tid, 0, 0.0f, next));
  }
  chain.SetFinal(chain.NumStates() - 1, 0.0f);
  ASSERT_FALSE(forward_tids.empty());

  auto before = chain, after = chain;
  AddSelfLoops(tm, {}, 1.0, false, true, &before);
  AddSelfLoops(tm, {}, 1.0, true, true, &after);
  EXPECT_EQ(fst::CountArcs(before), fst::CountArcs(after));
  // Without reordering the first state loops on the first HMM state's self-loop; with
  // reordering the start has none and the loop follows the first forward transition.
  bool start_loops = false;
  for (fst::ArcIterator<VectorFst<StdArc>> aiter(before, 0); !aiter.Done(); aiter.Next())
    start_loops |= aiter.Value().nextstate == 0 && tm.IsSelfLoop(aiter.Value().ilabel);
  EXPECT_TRUE(start_loops);
  for (fst::ArcIterator<VectorFst<StdArc>> aiter(after, 0); !aiter.Done(); aiter.Next())
    EXPECT_NE(aiter.Value().nextstate, 0);
  // Both keep the machine stochastic in the probability sense along the chain's path
  // (self-loop scale 1): total probability of all paths is 1.
  for (const VectorFst<StdArc> *g : {&before, &after}) {
    VectorFst<fst::LogArc> log_graph;
    fst::ArcMap(*g, &log_graph, fst::WeightConvertMapper<StdArc, fst::LogArc>());
    std::vector<fst::LogWeight> distance;
    fst::ShortestDistance(log_graph, &distance, true);
    EXPECT_NEAR(distance[0].Value(), 0.0, 1e-3);
  }
}

// A one-phone monophone model whose HMM has a non-emitting state between its two emitting
// ones: the only kind of HMM whose epsilon H must take out (the reference model has none).
TEST(HTransducerTest, TakesTheEpsilonOfANonEmittingStateOutOfItsHmm) {
  std::istringstream model_text(
      "<TransitionModel>\n<Topology>\n<TopologyEntry>\n<ForPhones> 1 </ForPhones>\n"
      "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State>\n"
      "<State> 1 <Transition> 2 1.0 </State>\n"
      "<State> 2 <PdfClass> 1 <Transition> 2 0.5 <Transition> 3 0.5 </State>\n"
      "<State> 3 </State>\n</TopologyEntry>\n</Topology>\n"
      "<Triples> 2\n1 0 0\n1 2 1\n</Triples>\n"
      "<LogProbs>\n [ 0 -0.6931472 -0.6931472 -0.6931472 -0.6931472 ]\n</LogProbs>\n"
      "</TransitionModel>\n");
  TransitionModel model;
  model.Read(model_text, false);
  std::vector<std::unique_ptr<EventMap>> pdf_of_class;
  pdf_of_class.emplace_back(new ConstantEventMap(0));
  pdf_of_class.emplace_back(new ConstantEventMap(1));
  const ContextDependency monophone(1, 0, std::unique_ptr<EventMap>(new TableEventMap(kPdfClass, std::move(pdf_of_class))));

  std::vector<int32> disambig;
  const auto h = GetHTransducer({{}, {1}}, monophone, model, HTransducerConfig(), &disambig);
  // The loop state, then the HMM's forward transitions one after the other: the epsilon
  // between them is gone, and only the way back to the loop state reads nothing.
  ASSERT_EQ(h->NumStates(), 3);
  std::vector<int32> tids;
  for (fst::StateIterator<VectorFst<StdArc>> siter(*h); !siter.Done(); siter.Next()) {
    for (fst::ArcIterator<VectorFst<StdArc>> aiter(*h, siter.Value()); !aiter.Done(); aiter.Next()) {
      const StdArc &arc = aiter.Value();
      if (arc.ilabel == 0)
        EXPECT_EQ(arc.nextstate, h->Start());
      else
        tids.push_back(arc.ilabel);
    }
  }
  EXPECT_EQ(tids.size(), 2u);
  for (int32 tid : tids) EXPECT_FALSE(model.IsSelfLoop(tid));
}

}  // namespace
}  // namespace kaldi
