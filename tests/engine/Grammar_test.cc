// The word grammar and the per-job graph through the engine's own model store: G's exact
// form, the failure on a missing pronunciation, and every reference job's HCLG against the one
// real Kaldi built.
#include "engine/Grammar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fst/fstlib.h>
#include <fst/script/compile-impl.h>

#include "engine/ExternalDataDirectory.h"
#include "engine/Resources.h"
#include "engine/Word.h"
#include "reference-data.h"

namespace QuorvaleTextAudioAlignment {
namespace {

using fst::StdArc;
using fst::VectorFst;

const std::string kShared = QUORVALE_SHARED_DIR;
// The exact text that buildHCLGWithWords throws when a token has no entry in the word table; the
// tests compare it whole, so any change to the wording must be made here too.
const std::string kMissingPronunciation =
    "Could not build FST from text transcript. Did not have pronunciation of every word in the "
    "transcript. Replace words with homophones.";

// Each text goes through WordFromString, so the tests see the same normalised tokens that a job
// would produce.
std::vector<Word> wordsOf(const std::vector<std::string> &texts) {
  std::vector<Word> words;
  for (const std::string &text : texts) words.push_back(WordFromString(text));
  return words;
}

// The model store is a process-wide singleton, so it is loaded once for the suite.
// GrammarReferenceTest inherits this setup.
class GrammarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ExternalDataDirectory::getInstance() = kShared + "/reference/model";
    Resources::getInstance()->loadExternalAlignmentData();
  }

  // The word table under the lexicon lock, as the graph builder sees it.
  static std::unique_ptr<fst::SymbolTable> wordTable() {
    // The copy is taken while the lock is held, so callers can go on reading it after the lock is
    // released.
    std::unique_ptr<fst::SymbolTable> copy;
    Resources::getInstance()->runLexiconBlock(
        [&](auto *, auto *, fst::SymbolTable *table) { copy.reset(table->Copy()); });
    return copy;
  }

  // Calls compileWords with the live word table under the lexicon lock, as the graph builder does.
  // It returns compileWords' result, which is false when any token is missing from the table.
  static bool compile(const std::vector<std::string> &texts, VectorFst<StdArc> *grammar) {
    bool ok = false;
    Resources::getInstance()->runLexiconBlock([&](auto *, auto *, fst::SymbolTable *table) {
      ok = Grammar::getInstance().compileWords(wordsOf(texts), table, grammar);
    });
    return ok;
  }
};

TEST_F(GrammarTest, HelloSilenceWorldIsTheFourLineChain) {
  VectorFst<StdArc> grammar;
  ASSERT_TRUE(compile({"HELLO", "!SIL", "WORLD"}, &grammar));

  const auto table = wordTable();
  // Each line of the text is source, destination, input label, output label and weight; the last
  // line gives state 3 a final weight of 1.0. The labels are resolved through the same table as
  // the grammar's, so Equal compares the same ids.
  std::istringstream text("0 1 HELLO HELLO 1.0\n1 2 !SIL !SIL 1.0\n2 3 WORLD WORLD 1.0\n3 1.0\n");
  fst::FstCompiler<StdArc> compiler(text, "", table.get(), table.get(), nullptr, false, false,
                                    false, false);
  // A delta of 0.0 makes Equal require the weights to match exactly.
  EXPECT_TRUE(fst::Equal(grammar, compiler.Fst(), 0.0));

  ASSERT_EQ(grammar.NumStates(), 4);
  const std::vector<std::string> tokens = {"HELLO", "!SIL", "WORLD"};
  // The chain has one arc per token, from state s to s+1. Its input and output labels are the
  // same, and its tropical weight is 1.0.
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(grammar.NumArcs(s), 1u);
    fst::ArcIterator<VectorFst<StdArc>> arc(grammar, s);
    EXPECT_EQ(arc.Value().ilabel, table->Find(tokens[s]));
    EXPECT_EQ(arc.Value().olabel, arc.Value().ilabel);
    EXPECT_EQ(arc.Value().weight, StdArc::Weight(1.0f));
    EXPECT_EQ(arc.Value().nextstate, s + 1);
  }
  EXPECT_EQ(grammar.Final(3), StdArc::Weight(1.0f));
  EXPECT_EQ(grammar.InputSymbols(), nullptr);  // symbol tables are not kept
}

TEST_F(GrammarTest, ARepeatedTokenGivesTwoArcsOfAChain) {
  VectorFst<StdArc> grammar;
  // "hello" and "Hello." must both come out as HELLO. The repeat is not merged: it gives two arcs
  // and three states.
  ASSERT_TRUE(compile({"hello", "Hello."}, &grammar));
  const int64_t hello = wordTable()->Find("HELLO");
  ASSERT_EQ(grammar.NumStates(), 3);
  EXPECT_EQ(fst::CountArcs(grammar), 2u);
  for (int s = 0; s < 2; ++s) {
    fst::ArcIterator<VectorFst<StdArc>> arc(grammar, s);
    EXPECT_EQ(arc.Value().ilabel, hello);
    EXPECT_EQ(arc.Value().nextstate, s + 1);
  }
}

// Special tokens are looked up in the word table like any other word, and their graph still
// builds.
TEST_F(GrammarTest, SpecialTokensCompileLikeWords) {
  VectorFst<StdArc> grammar;
  ASSERT_TRUE(compile({"<SPOKEN_NOISE>", "!SIL", "HELLO"}, &grammar));
  const auto table = wordTable();
  fst::ArcIterator<VectorFst<StdArc>> first(grammar, 0), second(grammar, 1);
  EXPECT_EQ(first.Value().ilabel, table->Find("<SPOKEN_NOISE>"));
  EXPECT_EQ(second.Value().ilabel, table->Find("!SIL"));
  EXPECT_GT(Grammar::getInstance().buildHCLGWithWords(wordsOf({"<SPOKEN_NOISE>", "!SIL", "HELLO"}))
                .NumStates(),
            0);
}

TEST_F(GrammarTest, AnEmptyListIsOneFinalState) {
  VectorFst<StdArc> grammar;
  ASSERT_TRUE(compile({}, &grammar));
  // No tokens gives one start state that is also final, with no arcs.
  ASSERT_EQ(grammar.NumStates(), 1);
  EXPECT_EQ(fst::CountArcs(grammar), 0u);
  EXPECT_EQ(grammar.Final(grammar.Start()), StdArc::Weight(1.0f));

  // The graph of no words still builds, and no path of it carries a word.
  const VectorFst<StdArc> hclg = Grammar::getInstance().buildHCLGWithWords({});
  // An output label of 0 is epsilon, so no arc emits a word.
  for (fst::StateIterator<VectorFst<StdArc>> s(hclg); !s.Done(); s.Next())
    for (fst::ArcIterator<VectorFst<StdArc>> a(hclg, s.Value()); !a.Done(); a.Next())
      EXPECT_EQ(a.Value().olabel, 0);
}

TEST_F(GrammarTest, AMissingTokenBuildsNothing) {
  // This check guards against the test passing by accident if the word is ever added to the
  // lexicon.
  ASSERT_EQ(wordTable()->Find("ZQXJWV"), fst::kNoSymbol);
  VectorFst<StdArc> grammar;
  // The grammar is filled in beforehand so the test can show that a failed compile leaves it
  // untouched rather than cleared or half-written.
  grammar.AddState();
  grammar.SetStart(0);
  grammar.AddArc(0, StdArc(5, 5, 0.5f, 0));
  const VectorFst<StdArc> before = grammar;
  EXPECT_FALSE(compile({"HELLO", "zqxjwv", "WORLD"}, &grammar));
  EXPECT_TRUE(fst::Equal(grammar, before, 0.0));

  try {
    Grammar::getInstance().buildHCLGWithWords(wordsOf({"HELLO", "zqxjwv"}));
    FAIL() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), kMissingPronunciation);
  }
  // The lock was released: the store is usable again.
  EXPECT_NE(wordTable(), nullptr);
}

TEST_F(GrammarTest, BuildingAsksBetweenItsStepsAndStopsWhenTold) {
  // Every step of the build is followed by a question, so a stop waits for one step at most;
  // a throwing answer ends the build at that step.
  const std::vector<Word> words = wordsOf({"HELLO", "!SIL", "WORLD"});
  // The first build only counts the callback's calls. The second comparison shows that the
  // callback does not change the graph.
  int steps = 0;
  const VectorFst<StdArc> whole = Grammar::getInstance().buildHCLGWithWords(words, [&steps] { ++steps; });
  EXPECT_GE(steps, 9);
  EXPECT_TRUE(fst::Equal(whole, Grammar::getInstance().buildHCLGWithWords(words), 0.0));
  // The run throws at each possible step in turn. An asked count equal to stopAt shows the build
  // asked nothing more after the throw.
  for (int stopAt = 1; stopAt <= steps; ++stopAt) {
    int asked = 0;
    EXPECT_THROW(Grammar::getInstance().buildHCLGWithWords(words,
                                                            [&] {
                                                              if (++asked == stopAt) throw std::runtime_error("stop");
                                                            }),
                 std::runtime_error);
    EXPECT_EQ(asked, stopAt);
  }
  // A failed build must leave the lexicon lock released, or this lookup would not return.
  EXPECT_NE(wordTable(), nullptr);  // the lock is free again
}

class GrammarReferenceTest : public GrammarTest,
                             public ::testing::WithParamInterface<std::string> {};

// Reading back each token checks that WordFromString keeps the reference spelling. The state and
// arc counts are checked first for a clearer message on failure, and 1e-4 allows for float
// rounding in the weights.
TEST_P(GrammarReferenceTest, GraphEqualsKaldis) {
  const std::string dir = reference::JobDir(GetParam());
  std::ifstream in(dir + "/words.txt");
  std::vector<Word> words;
  for (std::string token; in >> token;) {
    words.push_back(WordFromString(token));
    ASSERT_EQ(words.back().token, token);
  }
  const VectorFst<StdArc> hclg = Grammar::getInstance().buildHCLGWithWords(words);
  const std::unique_ptr<VectorFst<StdArc>> kaldi = reference::ReadJobFst(GetParam(), "HCLG.fst");
  ASSERT_NE(kaldi, nullptr);
  EXPECT_EQ(hclg.NumStates(), kaldi->NumStates());
  EXPECT_EQ(fst::CountArcs(hclg), fst::CountArcs(*kaldi));
  EXPECT_TRUE(fst::Equal(hclg, *kaldi, 1e-4));
}

// Instantiates one test per reference job, named through reference::ParamName.
INSTANTIATE_TEST_SUITE_P(ReferenceJobs, GrammarReferenceTest, ::testing::ValuesIn(reference::JobIds()),
                         reference::ParamName);

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
