// The transition model of the reference data directory: numbering rebuilt from the tuples as
// Kaldi numbers it, byte-identical binary write-back of the whole model file, and the text
// copy read back to the same object. The text copy holds the whole transition model and the
// GMM's first pdfs: all of them in the full reference data, a few in the repository's copy.
#include "hmm/transition-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"
#include "gmm/am-diag-gmm.h"
#include "reference-data.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

using reference::ReadFileBytes;

// The binary model file that every test in this suite compares against or damages; its name is
// used as it stands.
const std::string kModelPath = reference::ModelDir() + "/OBRTAA_final.mdl";
// The text copy may hold fewer pdfs than the binary model, so readers of it take the pdf count
// from its own NUMPDFS token rather than from the binary model.
const std::string kTextModelPath = reference::SharedDir() + "/reference/model-text/final.mdl.txt";

// Where two byte strings first differ, for a readable failure on megabyte files.
std::string FirstDifference(const std::string &a, const std::string &b) {
  // Advances past the common prefix; when one string is a prefix of the other, i stops at the
  // shorter length, which the message then reports as the first difference.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  // Only equal lengths with no differing byte count as identical; a prefix match of unequal
  // lengths falls through to the size report.
  if (i == a.size() && i == b.size()) return "identical";
  std::ostringstream msg;
  msg << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i;
  return msg.str();
}

// The pdf count a Kaldi text model states ("<NUMPDFS> n"); -1 without one.
int32 StatedPdfCount(const std::string &text) {
  // Returns the first occurrence only, which in a text model is the acoustic model's header that
  // follows the transition model.
  const size_t at = text.find("<NUMPDFS> ");
  // The offset 10 is the length of "<NUMPDFS> ", so atoi starts at the number; for "<NUMPDFS> 42"
  // it returns 42.
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 10);
}

// The first `count` pdfs of `gmm` as a model of their own, made through the binary form.
AmDiagGmm LeadingPdfs(const AmDiagGmm &gmm, int32 count) {
  // Writes the AmDiagGmm binary layout by hand (dimension, pdf count, then each DiagGmm) so that
  // the count in the header matches the pdfs written, then reads it back as a model of its own.
  std::ostringstream os;
  WriteToken(os, true, "<DIMENSION>");
  WriteBasicType(os, true, gmm.Dim());
  WriteToken(os, true, "<NUMPDFS>");
  WriteBasicType(os, true, count);
  for (int32 pdf = 0; pdf < count; pdf++) gmm.GetPdf(pdf).Write(os, true);
  std::istringstream is(os.str());
  AmDiagGmm leading;
  // Going through binary keeps every parameter exact, so the text write that follows differs from
  // the full model's only in how many pdfs it holds.
  leading.Read(is, true);
  return leading;
}

class TransitionModelTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite; the fixtures share these two pointers into the reference model
  // rather than reloading the file per test.
  static void SetUpTestSuite() {
    // The byte-identical write-back test compares with the file as it is on disk, so it needs the
    // model to have been read from the binary form.
    ASSERT_TRUE(reference::Model().binary);
    trans_model_ = &reference::Model().trans_model;
    am_gmm_ = &reference::Model().am_gmm;
  }
  // Static so that SetUpTestSuite can fill them; they stay null until it has run.
  static const TransitionModel *trans_model_;
  static const AmDiagGmm *am_gmm_;
};

const TransitionModel *TransitionModelTest::trans_model_ = nullptr;
const AmDiagGmm *TransitionModelTest::am_gmm_ = nullptr;

TEST_F(TransitionModelTest, CountsOfTheReferenceModel) {
  const TransitionModel &tm = *trans_model_;
  EXPECT_EQ(tm.NumPhones(), 222);
  EXPECT_EQ(tm.NumPdfs(), 1648);
  EXPECT_EQ(tm.NumTransitionStates(), 8562);
  EXPECT_EQ(tm.NumTransitionIds(), 17204);
  EXPECT_EQ(tm.GetPhones().size(), 222u);
  EXPECT_TRUE(tm.IsHmm());
  EXPECT_EQ(am_gmm_->NumPdfs(), tm.NumPdfs());
  EXPECT_EQ(am_gmm_->Dim(), 39);
  EXPECT_EQ(am_gmm_->NumGauss(), 25101);
}

// Kaldi's show-transitions output for the first silence states and the first real phone.
TEST_F(TransitionModelTest, NumbersTransitionsLikeKaldi) {
  const TransitionModel &tm = *trans_model_;
  struct Expected {
    // First_id is the transition-id of index 0, and num_ids counts the consecutive ids that follow
    // it; self_loop is the id that loops back to the same state.
    int32 trans_state, phone, hmm_state, pdf, first_id, num_ids, self_loop;
  };
  // Ids are numbered in order of transition-state: state 1 owns ids 1 to 4, so state 2 starts at 5
  // and state 3 at 9. The self-loop is not always index 0: state 3's loop is 10, its second id.
  const Expected cases[] = {
      {1, 1, 0, 0, 1, 4, 1},     {2, 1, 1, 41, 5, 4, 5},    {3, 1, 2, 42, 9, 4, 10},
      {4, 1, 3, 50, 13, 4, 15},  {5, 1, 4, 43, 17, 2, 17},  {51, 11, 0, 2, 181, 2, 181},
  };
  for (const Expected &e : cases) {
    SCOPED_TRACE(e.trans_state);
    // The same pdf is passed as both forward and self-loop pdf, which is the case for a plain HMM
    // topology.
    EXPECT_EQ(tm.TupleToTransitionState(e.phone, e.hmm_state, e.pdf, e.pdf), e.trans_state);
    EXPECT_EQ(tm.TransitionStateToPhone(e.trans_state), e.phone);
    EXPECT_EQ(tm.TransitionStateToHmmState(e.trans_state), e.hmm_state);
    EXPECT_EQ(tm.TransitionStateToForwardPdf(e.trans_state), e.pdf);
    EXPECT_EQ(tm.NumTransitionIndices(e.trans_state), e.num_ids);
    EXPECT_EQ(tm.PairToTransitionId(e.trans_state, 0), e.first_id);
    EXPECT_EQ(tm.SelfLoopOf(e.trans_state), e.self_loop);
    // Checks every id of the state, not just the first, so an off-by-one in the numbering shows up
    // at the state's edges.
    for (int32 i = 0; i < e.num_ids; i++) {
      const int32 id = e.first_id + i;
      EXPECT_EQ(tm.TransitionIdToTransitionState(id), e.trans_state);
      EXPECT_EQ(tm.TransitionIdToTransitionIndex(id), i);
      EXPECT_EQ(tm.TransitionIdToPdf(id), e.pdf);
      EXPECT_EQ(tm.TransitionIdToPhone(id), e.phone);
      EXPECT_EQ(tm.TransitionIdToHmmState(id), e.hmm_state);
      // In this model every state's pdf class equals its HMM state index, so the two lookups must
      // agree.
      EXPECT_EQ(tm.TransitionIdToPdfClass(id), e.hmm_state);
      EXPECT_EQ(tm.IsSelfLoop(id), id == e.self_loop) << id;
    }
  }
  // Silence state 4 leads to the final state only through transition-id 18.
  EXPECT_TRUE(tm.IsFinal(18));
  // 17 is state 5's self-loop and 16 belongs to silence state 4 but does not reach the final
  // state.
  EXPECT_FALSE(tm.IsFinal(17));
  EXPECT_FALSE(tm.IsFinal(16));
  // The last id of the model belongs to the last transition-state, which must have a final
  // transition.
  EXPECT_TRUE(tm.IsFinal(tm.NumTransitionIds()));
  EXPECT_NEAR(tm.GetTransitionProb(1), 0.881283, 1e-6);
  // Id 1 is state 1's self-loop, so the non-self-loop log probability is log(1 - p) with p =
  // 0.881283.
  EXPECT_FLOAT_EQ(tm.GetNonSelfLoopLogProb(1),
                  std::log(static_cast<float>(1.0 - std::exp(tm.GetTransitionLogProb(1)))));
  // Ignoring self-loops renormalises id 2, a forward transition of state 1, by the probability
  // mass left after the loop: its log probability minus log(1 - p).
  EXPECT_FLOAT_EQ(tm.GetTransitionLogProbIgnoringSelfLoops(2),
                  tm.GetTransitionLogProb(2) - tm.GetNonSelfLoopLogProb(1));
  // Phone 1, HMM state 0 has pdf 0 in this model, so asking for pdf 1 names a tuple that does not
  // exist and is a fatal error rather than a lookup miss.
  EXPECT_THROW(tm.TupleToTransitionState(1, 0, 1, 1), KaldiFatalError);
  // Transition-ids run from 1 to NumTransitionIds; 0 and one past the end are both out of range.
  EXPECT_THROW(tm.TransitionIdToPdf(0), KaldiFatalError);
  EXPECT_THROW(tm.TransitionIdToPdf(tm.NumTransitionIds() + 1), KaldiFatalError);
}

// Every transition-id's probabilities over one transition-state sum to one.
TEST_F(TransitionModelTest, ProbabilitiesOfEachStateSumToOne) {
  const TransitionModel &tm = *trans_model_;
  // Transition-states are numbered from 1, as are the ids; index 0 is not a state.
  for (int32 s = 1; s <= tm.NumTransitionStates(); s++) {
    double total = 0.0;
    for (int32 i = 0; i < tm.NumTransitionIndices(s); i++)
      total += tm.GetTransitionProb(tm.PairToTransitionId(s, i));
    // Allows 1e-4 because the stored log probabilities are floats, so their exponentials sum only
    // approximately.
    ASSERT_NEAR(total, 1.0, 1e-4) << "transition-state " << s;
  }
}

TEST_F(TransitionModelTest, BinaryWriteBackIsByteIdentical) {
  std::ostringstream os;
  // Writes the binary header first, as the model file on disk starts with it.
  InitKaldiOutputStream(os, true);
  trans_model_->Write(os, true);
  // Order matters: the model file holds the transition model followed directly by the GMM, with no
  // separator.
  am_gmm_->Write(os, true);
  const std::string original = ReadFileBytes(kModelPath);
  const std::string written = os.str();
  // Compares whole strings rather than with EXPECT_EQ so that a megabyte mismatch prints only the
  // short summary from FirstDifference.
  EXPECT_TRUE(written == original) << FirstDifference(written, original);
}

TEST_F(TransitionModelTest, TextWriteMatchesKaldiText) {
  const std::string reference = ReadFileBytes(kTextModelPath);
  // The text file holds only its first pdfs, so the count to write comes from its own header.
  const int32 pdfs = StatedPdfCount(reference);
  ASSERT_GT(pdfs, 0) << kTextModelPath;
  // A text file claiming more pdfs than the model has could not be matched, so the test stops
  // there.
  ASSERT_LE(pdfs, am_gmm_->NumPdfs()) << kTextModelPath;
  std::ostringstream os;
  InitKaldiOutputStream(os, false);
  trans_model_->Write(os, false);
  // Writing all pdfs would make the output longer than the reference whenever the text copy is cut
  // short.
  LeadingPdfs(*am_gmm_, pdfs).Write(os, false);
  const std::string written = os.str();
  EXPECT_TRUE(written == reference) << FirstDifference(written, reference);
}

TEST_F(TransitionModelTest, TextFormReadsBackToTheSameModel) {
  bool binary = true;
  // Input reads the stream header and sets binary accordingly; a text model has no binary header,
  // so it must come back false.
  Input input(kTextModelPath, &binary);
  ASSERT_FALSE(binary);
  TransitionModel text_model;
  text_model.Read(input.Stream(), binary);
  // Compatible compares the topology and tuples, so the probabilities are checked separately
  // below.
  EXPECT_TRUE(text_model.Compatible(*trans_model_));
  // Text keeps 7 significant digits.
  for (int32 id = 1; id <= text_model.NumTransitionIds(); id++) {
    const float expected = trans_model_->GetTransitionLogProb(id);
    // The allowance is relative to the value, with 1e-9 added so that a log probability of exactly
    // 0 still gets a non-zero margin.
    ASSERT_NEAR(text_model.GetTransitionLogProb(id), expected, 1e-6 * std::fabs(expected) + 1e-9)
        << id;
  }

  AmDiagGmm text_gmm;
  // The GMM follows the transition model in the same stream, so this read continues where the
  // previous one stopped.
  text_gmm.Read(input.Stream(), binary);
  // The GMM read must stop at the count the text header states, not the binary model's 1648.
  ASSERT_EQ(text_gmm.NumPdfs(), StatedPdfCount(ReadFileBytes(kTextModelPath)));
  ASSERT_LE(text_gmm.NumPdfs(), am_gmm_->NumPdfs());
  for (int32 pdf = 0; pdf < text_gmm.NumPdfs(); pdf++) {
    const DiagGmm &a = text_gmm.GetPdf(pdf), &b = am_gmm_->GetPdf(pdf);
    ASSERT_EQ(a.NumGauss(), b.NumGauss()) << pdf;
    ASSERT_EQ(a.Dim(), b.Dim());
    for (int32 m = 0; m < a.NumGauss(); m++) {
      ASSERT_NEAR(a.weights()(m), b.weights()(m), 1e-6 * b.weights()(m)) << pdf;
      // Gconsts get an absolute allowance of 1e-3 on top of the relative one, a looser bound than
      // the other fields get.
      ASSERT_NEAR(a.gconsts()(m), b.gconsts()(m), 1e-3 + 1e-5 * std::fabs(b.gconsts()(m))) << pdf;
      for (int32 d = 0; d < a.Dim(); d++) {
        ASSERT_NEAR(a.inv_vars()(m, d), b.inv_vars()(m, d), 1e-6 * std::fabs(b.inv_vars()(m, d)));
        ASSERT_NEAR(a.means_invvars()(m, d), b.means_invvars()(m, d),
                    1e-6 * std::fabs(b.means_invvars()(m, d)) + 1e-30);
      }
    }
  }
}

TEST(TransitionModelReadTest, RejectsDamagedInput) {
  const std::string original = ReadFileBytes(kModelPath);
  struct Case {
    const char *what;
    std::string bytes;
  };
  // Each damaged copy keeps the file's binary header, so InitKaldiInputStream succeeds and the
  // failure must come from TransitionModel::Read itself.
  std::string bad_tuple_count = original;
  // The tuple count follows "<Triples> "; make it negative.
  const size_t triples = bad_tuple_count.find("<Triples> ");
  ASSERT_NE(triples, std::string::npos);
  // Skips the 10-byte token and the one size byte that Kaldi writes before a binary integer, then
  // 3 more to reach the highest byte of the little-endian int32; 0x80 there sets its sign bit.
  bad_tuple_count[triples + 11 + 3] = '\x80';
  std::string wrong_token = original;
  // The length 10 is that of "<LogProbs>", so exactly the token is swapped for one of the same
  // length and the bytes after it stay in place.
  wrong_token.replace(wrong_token.find("<LogProbs>"), 10, "<LogProbz>");
  const Case cases[] = {
      {"truncated in the tuples", original.substr(0, 0x1000)},
      {"truncated in the log probabilities", original.substr(0, 0x20000)},
      {"negative tuple count", bad_tuple_count},
      {"unexpected token", wrong_token},
      {"not a model", std::string("\0B", 2) + "ContextDependency "},
  };
  for (const Case &c : cases) {
    std::istringstream is(c.bytes);
    bool binary = false;
    // Asserts the header is accepted, so that each case fails in Read and not in header detection.
    ASSERT_TRUE(InitKaldiInputStream(is, &binary)) << c.what;
    TransitionModel tm;
    EXPECT_THROW(tm.Read(is, binary), KaldiFatalError) << c.what;
  }
}

// A topology with separate forward and self-loop pdf classes is written with the -1 marker
// and <Tuples>, and reads back the same.
TEST(HmmTopologyTest, ExtendedTopologyRoundTrips) {
  // Separate forward and self-loop pdf classes give this one-state topology two pdf classes, which
  // is why IsHmm is false; the state's two transitions go to itself and to the final state.
  const std::string text =
      "<Topology>\n<TopologyEntry>\n<ForPhones> 1 2 </ForPhones>\n"
      "<State> 0 <ForwardPdfClass> 0 <SelfLoopPdfClass> 1 <Transition> 0 0.5 <Transition> 1 0.5 </State>\n"
      "<State> 1 </State>\n</TopologyEntry>\n</Topology>\n";
  std::istringstream is(text);
  HmmTopology topo;
  topo.Read(is, false);
  EXPECT_FALSE(topo.IsHmm());
  EXPECT_EQ(topo.NumPdfClasses(2), 2);
  // The shortest path through phone 1's HMM is the single transition from state 0 to the final
  // state, so the minimum length is one frame.
  EXPECT_EQ(topo.MinLength(1), 1);
  std::ostringstream os;
  topo.Write(os, true);
  const std::string bytes = os.str();
  // In binary, -1 is written as the size byte 4 followed by the four bytes of -1, the marker that
  // the topology uses separate pdf classes.
  EXPECT_NE(bytes.find(std::string("\x04\xff\xff\xff\xff", 5)), std::string::npos);
  std::istringstream back(bytes);
  HmmTopology read_back;
  read_back.Read(back, true);
  // Compares the read-back topology with the text-parsed one through operator==, so write and read
  // must both keep the separate pdf classes.
  EXPECT_TRUE(read_back == topo);
}

TEST(HmmTopologyTest, RejectsInvalidTopologies) {
  // Each text is rejected for the reason in the comment above it; every one parses as far as its
  // fault, so each check is reached on its own.
  const char *cases[] = {
      // final state with a transition
      "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 <PdfClass> 0 "
      "<Transition> 1 1.0 </State> <State> 1 <Transition> 0 1.0 </State> </TopologyEntry> </Topology>",
      // destination out of range
      "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 <PdfClass> 0 "
      "<Transition> 5 1.0 </State> <State> 1 </State> </TopologyEntry> </Topology>",
      // phone in two entries
      "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 <PdfClass> 0 "
      "<Transition> 1 1.0 </State> <State> 1 </State> </TopologyEntry> <TopologyEntry> "
      "<ForPhones> 1 </ForPhones> <State> 0 <PdfClass> 0 <Transition> 1 1.0 </State> "
      "<State> 1 </State> </TopologyEntry> </Topology>",
      // old format
      "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 <PdfClass> 0 "
      "<Transition> 1 1.0 </State> <State> 1 <Final> 1.0 </State> </TopologyEntry> </Topology>",
      // zero probability
      "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 <PdfClass> 0 "
      "<Transition> 1 0.0 </State> <State> 1 </State> </TopologyEntry> </Topology>",
      // states out of order
      "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 1 <PdfClass> 0 "
      "<Transition> 1 1.0 </State> </TopologyEntry> </Topology>",
      // truncated
      "<Topology> <TopologyEntry> <ForPhones> 1 2",
  };
  // A fresh topology per case, so a partial read of one case cannot affect the next.
  for (const char *text : cases) {
    std::istringstream is(text);
    HmmTopology topo;
    EXPECT_THROW(topo.Read(is, false), KaldiFatalError) << text;
  }
}

}  // namespace
}  // namespace kaldi
