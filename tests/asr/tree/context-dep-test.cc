// The reference context-dependency tree: byte-identical binary write-back, the text copy read
// back to the same tree, the pdfs it gives against the transition model's tuples and against
// Kaldi's alignments, and the node kinds the reference tree does not use.
#include "tree/context-dep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"
#include "hmm/transition-model.h"
#include "reference-data.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

using reference::ReadFileBytes;

const std::string kShared = QUORVALE_SHARED_DIR;
const std::string kTreePath = reference::ModelDir() + "/OBRTAA_tree.dat";
const std::string kTextTreePath = kShared + "/reference/model-text/tree.txt";

ContextDependency ReadTree(const std::string &path) {
  bool binary = false;
  Input input(path, &binary);
  ContextDependency tree;
  tree.Read(input.Stream(), binary);
  return tree;
}

std::string WriteTree(const ContextDependency &tree, bool binary) {
  std::ostringstream os;
  InitKaldiOutputStream(os, binary);
  tree.Write(os, binary);
  return os.str();
}

class ContextDependencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = &reference::Tree();
    trans_model_ = &reference::Model().trans_model;
  }
  static const ContextDependency *tree_;
  static const TransitionModel *trans_model_;
};

const ContextDependency *ContextDependencyTest::tree_ = nullptr;
const TransitionModel *ContextDependencyTest::trans_model_ = nullptr;

TEST_F(ContextDependencyTest, BinaryWriteBackIsByteIdentical) {
  EXPECT_EQ(tree_->ContextWidth(), 3);
  EXPECT_EQ(tree_->CentralPosition(), 1);
  EXPECT_EQ(tree_->NumPdfs(), 1648);
  EXPECT_TRUE(WriteTree(*tree_, true) == ReadFileBytes(kTreePath));
}

TEST_F(ContextDependencyTest, TextFormReadsBackToTheSameTree) {
  const ContextDependency text_tree = ReadTree(kTextTreePath);
  EXPECT_TRUE(WriteTree(text_tree, true) == ReadFileBytes(kTreePath));
  EXPECT_TRUE(WriteTree(*tree_, false) == ReadFileBytes(kTextTreePath));
}

// Silence (phones 1-5) has its own pdfs per state in every context; the spoken-noise phones
// (6-10) share pdf 1 in every state.
TEST_F(ContextDependencyTest, SilenceAndNoisePdfs) {
  const int32 silence_pdfs[] = {0, 41, 42, 50, 43};
  for (int32 phone = 1; phone <= 10; phone++) {
    for (int32 pdf_class = 0; pdf_class < 5; pdf_class++) {
      for (const std::vector<int32> &context :
           {std::vector<int32>{0, phone, 0}, std::vector<int32>{11, phone, 200}}) {
        int32 pdf = -1;
        ASSERT_TRUE(tree_->Compute(context, pdf_class, &pdf));
        EXPECT_EQ(pdf, phone <= 5 ? silence_pdfs[pdf_class] : 1) << phone << " " << pdf_class;
      }
    }
  }
  int32 pdf;
  EXPECT_THROW(tree_->Compute({1, 1}, 0, &pdf), KaldiFatalError);
}

// For every phone and HMM state, the pdfs the tree can give in any context are exactly the
// pdfs of the model's tuples for that phone and state.
TEST_F(ContextDependencyTest, TreeYieldsExactlyTheModelsPdfs) {
  std::map<std::pair<int32, int32>, std::set<int32>> model_pdfs;
  for (const TransitionModel::Tuple &tuple : trans_model_->GetTuples())
    model_pdfs[{tuple.phone, tuple.hmm_state}].insert(tuple.forward_pdf);
  const HmmTopology &topo = trans_model_->GetTopo();
  for (int32 phone : trans_model_->GetPhones()) {
    const HmmTopology::TopologyEntry &entry = topo.TopologyForPhone(phone);
    for (int32 state = 0; state + 1 < static_cast<int32>(entry.size()); state++) {
      EventType event = {{kPdfClass, entry[state].forward_pdf_class}, {1, phone}};
      std::vector<EventAnswerType> answers;
      tree_->ToPdfMap().MultiMap(event, &answers);
      const std::set<int32> tree_pdfs(answers.begin(), answers.end());
      EXPECT_EQ(tree_pdfs, model_pdfs[std::make_pair(phone, state)]) << "phone " << phone << " state " << state;
    }
  }
}

// Every frame of Kaldi's best-path alignments: the model's pdf for the transition-id is the
// one the tree gives for its phone and HMM state in a context of the job's best phone sequence.
TEST_F(ContextDependencyTest, AgreesWithKaldiAlignments) {
  std::map<std::string, int32> phone_ids;
  {
    std::ifstream is(reference::ModelDir() + "/OBRTAA_phones.txt");
    std::string symbol;
    int32 id;
    while (is >> symbol >> id) phone_ids[symbol] = id;
  }
  const std::string jobs_dir = reference::JobsDir() + "/";
  const std::vector<std::string> jobs = reference::JobIds();
  ASSERT_FALSE(jobs.empty()) << jobs_dir;

  for (const std::string &job : jobs) {
    std::vector<int32> phones;
    std::ifstream ctm(jobs_dir + job + "/best_phones.ctm");
    std::string line;
    while (std::getline(ctm, line)) {
      std::istringstream fields(line);
      std::string key, channel, start, duration, symbol;
      fields >> key >> channel >> start >> duration >> symbol;
      ASSERT_TRUE(phone_ids.count(symbol)) << job << ": " << symbol;
      phones.push_back(phone_ids[symbol]);
    }
    ASSERT_FALSE(phones.empty()) << jobs_dir + job + "/best_phones.ctm";
    std::set<std::vector<int32>> contexts;
    for (size_t i = 0; i < phones.size(); i++)
      contexts.insert({i > 0 ? phones[i - 1] : 0, phones[i], i + 1 < phones.size() ? phones[i + 1] : 0});

    const std::vector<int32> alignment = reference::ReadKeyedIntegers(jobs_dir + job + "/ali.txt");
    // Every job holds well over a second of speech.
    EXPECT_GT(alignment.size(), 100u) << job;
    for (const int32 tid : alignment) {
      const int32 phone = trans_model_->TransitionIdToPhone(tid);
      const int32 pdf_class = trans_model_->TransitionIdToPdfClass(tid);
      const int32 pdf = trans_model_->TransitionIdToPdf(tid);
      bool found = false;
      for (const std::vector<int32> &context : contexts) {
        int32 tree_pdf;
        if (context[1] == phone && tree_->Compute(context, pdf_class, &tree_pdf) && tree_pdf == pdf) {
          found = true;
          break;
        }
      }
      ASSERT_TRUE(found) << job << ": transition-id " << tid;
    }
  }
}

// Table nodes and NULL children, which the reference tree does not use, in both forms.
TEST(EventMapTest, TableAndNullNodesRoundTrip) {
  const std::string text =
      "ContextDependency 1 0 ToPdf TE 0 4 ( NULL CE 5 SE -1 [ 0 ]\n{ CE 6 CE 7 } \nNULL ) \n"
      "EndContextDependency ";
  std::istringstream is(text);
  ContextDependency tree;
  tree.Read(is, false);
  struct Case {
    int32 phone, pdf_class;
    bool found;
    int32 pdf;
  };
  const Case cases[] = {{1, 0, true, 5}, {1, 3, true, 5}, {2, 0, true, 6}, {2, 1, true, 7},
                        {0, 0, false, 0}, {3, 0, false, 0}, {4, 0, false, 0}};
  const std::string binary = WriteTree(tree, true);
  std::istringstream binary_stream(binary);
  bool is_binary = false;
  ASSERT_TRUE(InitKaldiInputStream(binary_stream, &is_binary));
  ASSERT_TRUE(is_binary);
  ContextDependency from_binary;
  from_binary.Read(binary_stream, true);
  for (const ContextDependency *t : {&tree, &from_binary}) {
    for (const Case &c : cases) {
      int32 pdf = -1;
      EXPECT_EQ(t->Compute({c.phone}, c.pdf_class, &pdf), c.found) << c.phone;
      if (c.found) {
        EXPECT_EQ(pdf, c.pdf) << c.phone << " " << c.pdf_class;
      }
    }
  }
  EXPECT_EQ(tree.NumPdfs(), 8);
  EXPECT_EQ(WriteTree(from_binary, false), std::string("ContextDependency 1 0 ToPdf ") +
                                               "TE 0 4 ( NULL CE 5 SE -1 [ 0 ]\n{ CE 6 CE 7 } \nNULL ) \n"
                                               "EndContextDependency ");
  // The table size is unsigned in Kaldi's binary form.
  EXPECT_NE(binary.find(std::string("TE \x04\x00\x00\x00\x00\xfc\x04\x00\x00\x00", 13)), std::string::npos);

  ContextDependency copy(tree);
  int32 pdf;
  ASSERT_TRUE(copy.Compute({2}, 1, &pdf));
  EXPECT_EQ(pdf, 7);
}

TEST(EventMapTest, RejectsMalformedTrees) {
  const char *cases[] = {
      "ContextDependency 3 1 ToPdf SE 1 [ 1 ]\n{ CE 1 NULL } \nEndContextDependency ",
      "ContextDependency 3 1 ToPdf XE 1 EndContextDependency ",
      "ContextDependency 3 1 ToLengths CE 1 EndContextDependency ",
      "ContextDependency 3 3 ToPdf CE 1 EndContextDependency ",
      "ContextDependency 3 1 ToPdf NULL EndContextDependency ",
      "ContextDependency 3 1 ToPdf SE 1 [ 1 ]\n{ CE 1 ",
      "<TransitionModel> ",
  };
  for (const char *text : cases) {
    std::istringstream is(text);
    ContextDependency tree;
    EXPECT_THROW(tree.Read(is, false), KaldiFatalError) << text;
  }
  // An old tree with the unused length map still reads.
  std::istringstream old("ContextDependency 1 0 ToLength CE 3 ToPdf CE 9 EndContextDependency ");
  ContextDependency tree;
  tree.Read(old, false);
  int32 pdf;
  ASSERT_TRUE(tree.Compute({4}, 0, &pdf));
  EXPECT_EQ(pdf, 9);
}

}  // namespace
}  // namespace kaldi
