// Lexicon extension: suffixes and fallback phones, the exact arcs and states of new words and
// the failures that must leave the shared structures untouched (on small tables), then the
// whole path on the reference model: real predictions, digits, repeated and known words.
#include "engine/Lexicon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fst/symbol-table.h>
#include <fst/vector-fst.h>

#include "engine/ExternalDataDirectory.h"
#include "engine/Resources.h"
#include "engine/Word.h"

namespace QuorvaleTextAudioAlignment {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Arc = fst::StdArc;
using LexiconEntries = std::vector<std::vector<int32_t>>;

// The error text is this prefix followed by the suffixed phone that the phone table lacks, as in
// MissingPhoneText + "T_B" below.
const std::string MissingPhoneText =
    "The aligner does not have a model for a phoneme predicted by the pronouncer: ";
// The cost -log(0.5). A word's last phone leaves on two arcs with this cost each, one back to
// state 1 and one to state 3.
constexpr float Ln2 = 0.6931472f;

// A phone table in the layout of a Kaldi model with word-position phones.
fst::SymbolTable suffixedPhoneTable(const std::vector<std::string> &bases) {
  // Epsilon takes key 0, and each base then gets four keys in the order _B, _E, _I, _S. With
  // standardPhones that gives SPN_B=1 to SPN_S=4, K_B=5 to K_S=8, and so on up to S_S=20.
  fst::SymbolTable table;
  table.AddSymbol("<eps>", 0);
  for (const std::string &base : bases) {
    for (const char *suffix : {"_B", "_E", "_I", "_S"}) table.AddSymbol(base + suffix);
  }
  return table;
}

// SPN is the spoken-noise base that pronunciationPhones falls back to, so it has to be in every
// table these tests expect to succeed.
fst::SymbolTable standardPhones() { return suffixedPhoneTable({"SPN", "K", "AE1", "T", "S"}); }

// States 0 to 3 as in a Kaldi lexicon transducer, with the silence path 3 -> 2 -> 1.
fst::VectorFst<Arc> smallLexiconFst() {
  // State 1 is final and is the loop state that new words attach to. States 1 and 3 are where a
  // word's last arcs lead. The three arcs here are the baseline that totalArcs is later compared
  // against.
  fst::VectorFst<Arc> lexiconFst;
  for (int i = 0; i < 4; ++i) lexiconFst.AddState();
  lexiconFst.SetStart(0);
  lexiconFst.SetFinal(1, Arc::Weight::One());
  lexiconFst.AddArc(0, Arc(0, 0, Ln2, 1));
  lexiconFst.AddArc(3, Arc(1, 0, 0.0f, 2));
  lexiconFst.AddArc(2, Arc(9, 0, 0.0f, 1));
  return lexiconFst;
}

// HELLO holds key 2, so the first word added to this table gets key 3, which the arc test checks.
fst::SymbolTable smallWordTable() {
  fst::SymbolTable words;
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("!SIL", 1);
  words.AddSymbol("HELLO", 2);
  return words;
}

using ArcTuple = std::tuple<int, int, int, float, int>;  // from, ilabel, olabel, cost, to

// The arcs a new word added: those of state 1 past its first `oldArcsOfState1`, then every
// arc of the states from `firstNewState` on.
std::vector<ArcTuple> newArcs(const fst::VectorFst<Arc> &lexiconFst, size_t oldArcsOfState1,
                              int firstNewState) {
  // This relies on new arcs being appended after the existing arcs of state 1, and on new states
  // being numbered from the old NumStates() upward.
  std::vector<ArcTuple> arcs;
  const auto collect = [&](int state, size_t skip) {
    size_t index = 0;
    for (fst::ArcIterator<fst::VectorFst<Arc>> it(lexiconFst, state); !it.Done(); it.Next()) {
      if (index++ < skip) continue;
      const Arc &arc = it.Value();
      arcs.emplace_back(state, arc.ilabel, arc.olabel, arc.weight.Value(), arc.nextstate);
    }
  };
  collect(1, oldArcsOfState1);
  for (int state = firstNewState; state < lexiconFst.NumStates(); ++state) collect(state, 0);
  return arcs;
}

// A changed arc count on any state shows up here, so this sum also catches arcs added to states
// other than 1.
size_t totalArcs(const fst::VectorFst<Arc> &lexiconFst) {
  size_t count = 0;
  for (int s = 0; s < lexiconFst.NumStates(); ++s) count += lexiconFst.NumArcs(s);
  return count;
}

// Phonemes that the table lacks under any suffix are dropped before positions are assigned. ZH, T
// therefore gives T_S, and an input with nothing left gives the three spoken-noise phones.
TEST(PronunciationPhonesTest, SuffixesByPositionAndFallsBackToSpokenNoise) {
  const fst::SymbolTable phones = standardPhones();
  struct Case {
    std::vector<std::string> phonemes;
    std::vector<std::string> phones;
  };
  const std::vector<Case> cases = {
      {{}, {"SPN_B", "SPN_I", "SPN_E"}},
      {{"ZH", "OY1"}, {"SPN_B", "SPN_I", "SPN_E"}},
      {{"AE1"}, {"AE1_S"}},
      {{"K", "AE1"}, {"K_B", "AE1_E"}},
      {{"K", "AE1", "T", "S"}, {"K_B", "AE1_I", "T_I", "S_E"}},
      {{"ZH", "K", "OY1", "AE1", "ZH"}, {"K_B", "AE1_E"}},
      {{"ZH", "T"}, {"T_S"}},
  };
  // SCOPED_TRACE prints the input phonemes of the failing case, since every case runs inside one
  // test.
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.phonemes));
    EXPECT_THAT(pronunciationPhones(c.phonemes, phones), ElementsAreArray(c.phones));
  }
}

TEST(PronunciationPhonesTest, BarePhoneTableIsReadAsGiven) {
  // A table with bare phones keeps exactly the phonemes it holds bare.
  fst::SymbolTable phones;
  phones.AddSymbol("<eps>", 0);
  for (const char *phone : {"K", "AE1", "K_B", "AE1_E"}) phones.AddSymbol(phone);
  // T is dropped because the table holds it neither bare nor with a suffix. K and AE1 are then
  // suffixed as the first and last of two.
  EXPECT_THAT(pronunciationPhones({"K", "T", "AE1"}, phones), ElementsAre("K_B", "AE1_E"));
  // A phone kept because the table holds it with one suffix may still lack the one needed.
  fst::SymbolTable partial;
  partial.AddSymbol("<eps>", 0);
  partial.AddSymbol("T_E");
  // T_S is returned even though the table lacks it, so pronunciationPhones alone does not
  // guarantee that every phone it returns can be found.
  EXPECT_THAT(pronunciationPhones({"T"}, partial), ElementsAre("T_S"));
}

// A word of n phones needs n-1 new states. A single phone adds arcs to existing states only.
TEST(AddPredictedPronunciationTest, AddsTheExactArcsAndStates) {
  const fst::SymbolTable phones = standardPhones();
  const auto id = [&phones](const char *phone) { return static_cast<int>(phones.Find(phone)); };
  struct Case {
    std::vector<std::string> phonemes;
    int newStates;
    std::vector<int32_t> phoneIds;
  };
  const std::vector<Case> cases = {
      {{"AE1"}, 0, {id("AE1_S")}},
      {{"K", "AE1"}, 1, {id("K_B"), id("AE1_E")}},
      {{"K", "AE1", "T", "S"}, 3, {id("K_B"), id("AE1_I"), id("T_I"), id("S_E")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.phonemes.size());
    // The lexicon is primed with one entry in the layout checked at entry below: the word id
    // twice, then the phone ids.
    LexiconEntries lexicon = {{1, 1, 2}};
    fst::VectorFst<Arc> lexiconFst = smallLexiconFst();
    fst::SymbolTable words = smallWordTable();
    // With four states in smallLexiconFst, s is 4, so new states start at 4 here.
    const int s = lexiconFst.NumStates();  // first new state
    const size_t arcsOfState1 = lexiconFst.NumArcs(1);

    addPredictedPronunciation(c.phonemes, "KATS", phones, &lexicon, &lexiconFst, &words);

    const int w = static_cast<int>(words.Find("KATS"));
    EXPECT_EQ(w, 3);
    std::vector<int32_t> entry = {w, w};
    entry.insert(entry.end(), c.phoneIds.begin(), c.phoneIds.end());
    EXPECT_THAT(lexicon, ElementsAre(ElementsAre(1, 1, 2), ElementsAreArray(entry)));
    EXPECT_EQ(lexiconFst.NumStates(), s + c.newStates);
    // Zero is the tropical weight that means not final, so none of the inner states may end a
    // path.
    for (int n = s; n < lexiconFst.NumStates(); ++n) {
      EXPECT_EQ(lexiconFst.Final(n), Arc::Weight::Zero());
    }

    std::vector<ArcTuple> expected;
    const std::vector<int32_t> &p = c.phoneIds;
    // For one phone, both arcs carry the word output and cost Ln2, one to state 1 and one to state
    // 3. For several phones, only the first arc outputs the word, at cost 1.0, and the inner arcs
    // output epsilon. For K AE1 T S with s=4 the arcs are 1→4 (K_B:w), 4→5, 5→6, and then 6→1 and
    // 6→3 (S_E).
    if (p.size() == 1) {
      expected = {{1, p[0], w, Ln2, 1}, {1, p[0], w, Ln2, 3}};
    } else {
      expected.emplace_back(1, p[0], w, 1.0f, s);
      for (size_t i = 1; i + 1 < p.size(); ++i) {
        expected.emplace_back(s + i - 1, p[i], 0, 1.0f, s + i);
      }
      const int last = s + static_cast<int>(p.size()) - 2;
      expected.emplace_back(last, p.back(), 0, Ln2, 1);
      expected.emplace_back(last, p.back(), 0, Ln2, 3);
    }
    EXPECT_THAT(newArcs(lexiconFst, arcsOfState1, s), ElementsAreArray(expected));
    // The small transducer starts with 3 arcs, so this proves nothing was added beyond the
    // expected arcs, for example 3+5=8 for four phones.
    EXPECT_EQ(totalArcs(lexiconFst), 3 + expected.size());
  }
}

// Snapshot compares lexicon contents in full, but the transducer and word table by counts only.
// That is enough to show a failed call added nothing.
struct Snapshot {
  LexiconEntries lexicon;
  int states;
  size_t arcs;
  size_t words;
  bool operator==(const Snapshot &o) const {
    return lexicon == o.lexicon && states == o.states && arcs == o.arcs && words == o.words;
  }
};

Snapshot snapshot(const LexiconEntries &lexicon, const fst::VectorFst<Arc> &lexiconFst,
                  const fst::SymbolTable &words) {
  return {lexicon, lexiconFst.NumStates(), totalArcs(lexiconFst),
          static_cast<size_t>(words.NumSymbols())};
}

TEST(AddPredictedPronunciationTest, MissingPhoneRaisesAndLeavesEverythingUntouched) {
  fst::SymbolTable phones = standardPhones();
  // T_E, T_I and T_S remain, so T is kept as a phoneme rather than dropped. It then needs T_B as
  // the first of two phones, and that lookup fails.
  phones.RemoveSymbol(phones.Find("T_B"));
  LexiconEntries lexicon = {{1, 1, 2}};
  fst::VectorFst<Arc> lexiconFst = smallLexiconFst();
  fst::SymbolTable words = smallWordTable();
  const Snapshot before = snapshot(lexicon, lexiconFst, words);
  // Twice, as two jobs would: nothing of the first attempt may remain.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      addPredictedPronunciation({"T", "AE1"}, "TAT", phones, &lexicon, &lexiconFst, &words);
      FAIL() << "no error";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), MissingPhoneText + "T_B");
    }
    EXPECT_TRUE(snapshot(lexicon, lexiconFst, words) == before);
    // The word id must not be reserved before the phones are checked, or a second attempt would
    // find TAT already present.
    EXPECT_EQ(words.Find("TAT"), fst::kNoSymbol);
  }
  // The fallback phones are checked like any other.
  fst::SymbolTable noSpokenNoise = suffixedPhoneTable({"K"});
  try {
    addPredictedPronunciation({}, "TAT", noSpokenNoise, &lexicon, &lexiconFst, &words);
    FAIL() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), MissingPhoneText + "SPN_B");
  }
  EXPECT_TRUE(snapshot(lexicon, lexiconFst, words) == before);
}

// A two-state transducer has no state 3 for a word's last arcs to lead to.
TEST(AddPredictedPronunciationTest, TransducerWithoutAttachmentStatesIsRefused) {
  const fst::SymbolTable phones = standardPhones();
  LexiconEntries lexicon;
  fst::VectorFst<Arc> lexiconFst;
  lexiconFst.AddState();
  lexiconFst.AddState();
  lexiconFst.SetStart(0);
  fst::SymbolTable words = smallWordTable();
  const Snapshot before = snapshot(lexicon, lexiconFst, words);
  EXPECT_THROW(addPredictedPronunciation({"K", "AE1"}, "KA", phones, &lexicon, &lexiconFst, &words),
               std::runtime_error);
  EXPECT_TRUE(snapshot(lexicon, lexiconFst, words) == before);

  fst::VectorFst<Arc> fullFst = smallLexiconFst();
  fst::SymbolTable noEpsilon;
  // This word table has nothing at key 0. It must be refused, leaving the full transducer
  // untouched as well.
  noEpsilon.AddSymbol("!SIL", 1);
  const Snapshot beforeWords = snapshot(lexicon, fullFst, noEpsilon);
  EXPECT_THROW(addPredictedPronunciation({"K", "AE1"}, "KA", phones, &lexicon, &fullFst, &noEpsilon),
               std::runtime_error);
  EXPECT_TRUE(snapshot(lexicon, fullFst, noEpsilon) == beforeWords);
}

// The whole path on the reference model. The store is process-wide and only grows, so every
// test adds words of its own.
class LexiconTest : public ::testing::Test {
 protected:
  // The external data directory has to be set before the load, which runs once for the whole
  // suite.
  static void SetUpTestSuite() {
    ExternalDataDirectory::getInstance() = std::string(QUORVALE_SHARED_DIR) + "/reference/model";
    Resources::getInstance()->loadExternalAlignmentData();
  }

  // wordId stays kNoSymbol when the token is absent. In that case entries and arcsWithWord stay
  // empty, and only sizes is filled.
  struct Added {
    int64_t wordId = fst::kNoSymbol;
    std::vector<LexiconEntries::value_type> entries;  // entries of that word
    std::vector<ArcTuple> arcsWithWord;               // arcs outputting it
    Snapshot sizes;
  };

  // What the store holds for `token`, read under the lexicon lock.
  static Added lookUp(const std::string &token) {
    Added added;
    Resources::getInstance()->runLexiconBlock(
        [&](auto *lexicon, auto *lexiconFst, auto *wordTable) {
          added.sizes = snapshot(*lexicon, *lexiconFst, *wordTable);
          added.wordId = wordTable->Find(token);
          if (added.wordId == fst::kNoSymbol) return;
          for (const auto &entry : *lexicon) {
            if (!entry.empty() && entry[0] == added.wordId) added.entries.push_back(entry);
          }
          // Only arcs leaving state 1 are scanned, because a word's output label sits on its first
          // arc from state 1. For a multi-phone word this finds exactly one arc.
          for (fst::ArcIterator<fst::VectorFst<Arc>> it(*lexiconFst, 1); !it.Done(); it.Next()) {
            const Arc &arc = it.Value();
            if (arc.olabel == added.wordId) {
              added.arcsWithWord.emplace_back(1, arc.ilabel, arc.olabel, arc.weight.Value(),
                                              arc.nextstate);
            }
          }
        });
    return added;
  }

  static std::vector<std::string> phoneNames(const std::vector<int32_t> &entry) {
    const fst::SymbolTable *phones = Resources::getInstance()->phonemeSymbolTable();
    std::vector<std::string> names;
    // Index 0 and index 1 hold the word id, so the phones start at index 2.
    for (size_t i = 2; i < entry.size(); ++i) names.push_back(phones->Find(entry[i]));
    return names;
  }

  // This returns the bare predicted phonemes, without position suffixes, and returns an empty list
  // when nothing is predicted.
  static std::vector<std::string> predicted(const std::string &text) {
    return Lexicon::getInstance().phonemesFromText(text);
  }
};

TEST_F(LexiconTest, UnknownWordGetsItsPredictedPronunciation) {
  const std::vector<std::string> phonemes = predicted("Quorvale");
  // At least four phonemes forces the multi-phone path, so the word gets _B, _I and _E phones and
  // a first arc of cost 1.0 rather than Ln2.
  ASSERT_GE(phonemes.size(), 4u);
  EXPECT_EQ(predicted("QUORVALE"), phonemes);  // lower-cased before prediction
  EXPECT_EQ(lookUp("QUORVALE").wordId, fst::kNoSymbol);

  Lexicon::getInstance().addPronunciationToLexiconForWords({WordFromString("Quorvale")});

  const Added added = lookUp("QUORVALE");
  ASSERT_NE(added.wordId, fst::kNoSymbol);
  ASSERT_EQ(added.entries.size(), 1u);
  EXPECT_EQ(added.entries[0][1], added.wordId);
  std::vector<std::string> expected;
  for (size_t i = 0; i < phonemes.size(); ++i) {
    // For four phonemes this gives _B, _I, _I, _E.
    const char *suffix = i == 0 ? "_B" : i + 1 == phonemes.size() ? "_E" : "_I";
    expected.push_back(phonemes[i] + suffix);
  }
  EXPECT_THAT(phoneNames(added.entries[0]), ElementsAreArray(expected));
  ASSERT_EQ(added.arcsWithWord.size(), 1u);
  EXPECT_EQ(std::get<3>(added.arcsWithWord[0]), 1.0f);
}

TEST_F(LexiconTest, WordWithADigitOrWithoutPredictionGetsSpokenNoise) {
  EXPECT_TRUE(predicted("R2D2").empty());
  EXPECT_TRUE(predicted("zz_qq").empty());  // the model has no path through "_"
  Lexicon::getInstance().addPronunciationToLexiconForWords(
      {WordFromString("R2D2"), WordFromString("zz_qq")});
  // The token of zz_qq is looked up as ZZQQ, because WordFromString's token is what the store keys
  // on.
  for (const char *token : {"R2D2", "ZZQQ"}) {
    SCOPED_TRACE(token);
    const Added added = lookUp(token);
    ASSERT_EQ(added.entries.size(), 1u);
    EXPECT_THAT(phoneNames(added.entries[0]), ElementsAre("SPN_B", "SPN_I", "SPN_E"));
  }
}

TEST_F(LexiconTest, WordLongerThanThePredictionLimitGetsSpokenNoiseUnpredicted) {
  // Made-up words of random letters: at the limit the model still predicts; one letter more,
  // and a word of thousands of letters (whose search would take seconds and gigabytes), get
  // the spoken-noise pronunciation. The limit counts characters, not bytes.
  std::string atLimit;
  // A fixed-seed linear congruential generator gives the same letters on every run. Bits 16 and
  // up, modulo 26, pick a letter from a to z.
  uint32_t state = 12345;
  for (size_t i = 0; i < kMaxPredictedWordCharacters; ++i) {
    state = state * 1103515245u + 12345u;
    atLimit += static_cast<char>('a' + (state >> 16) % 26);
  }
  EXPECT_FALSE(predicted(atLimit).empty());
  EXPECT_TRUE(predicted(atLimit + "k").empty());
  // Dropping one letter and appending é, which is two bytes in UTF-8, keeps the word at the limit
  // in characters but one byte over it in bytes.
  EXPECT_FALSE(predicted(atLimit.substr(1) + "\u00e9").empty()) << "a two-byte character counts as one";

  const std::string huge(3000, 'a');
  Lexicon::getInstance().addPronunciationToLexiconForWords(
      {WordFromString(atLimit + "k"), WordFromString(huge)});
  for (const std::string &word : {atLimit + "k", huge}) {
    // Lookup goes through WordFromString's token, because the stored form is upper-cased.
    const Added added = lookUp(WordFromString(word).token);
    ASSERT_EQ(added.entries.size(), 1u);
    EXPECT_THAT(phoneNames(added.entries[0]), ElementsAre("SPN_B", "SPN_I", "SPN_E"));
  }
}

TEST_F(LexiconTest, StopBeforeAWordLeavesTheEarlierWordsAddedAndTheLockFree) {
  int asked = 0;
  // The callback runs before each prediction. Throwing on its second call stops the job before
  // Quastle is predicted, after Plimbrot has been added.
  EXPECT_THROW(Lexicon::getInstance().addPronunciationToLexiconForWords(
                   {WordFromString("Plimbrot"), WordFromString("hello"), WordFromString("Quastle")},
                   [&asked] {
                     if (++asked == 2) throw std::runtime_error("stopped");
                   }),
               std::runtime_error);
  EXPECT_EQ(asked, 2);  // asked once per word to predict, not for the known word
  EXPECT_NE(lookUp("PLIMBROT").wordId, fst::kNoSymbol);
  EXPECT_EQ(lookUp("QUASTLE").wordId, fst::kNoSymbol);  // also shows the lock was released
}

TEST_F(LexiconTest, RepeatedAndKnownTokensAreAddedOnceOrNotAtAll) {
  const Snapshot before = lookUp("").sizes;
  int predictions = 0;
  Lexicon::getInstance().addPronunciationToLexiconForWords(
      {WordFromString("Zorblat,"), WordFromString("hello!"), WordFromString("ZORBLAT"),
       WordFromString("zorblat")},
      [&predictions] { ++predictions; });
  // Zorblat, ZORBLAT and zorblat all reduce to the token ZORBLAT, and hello is already known, so
  // only one prediction is needed.
  EXPECT_EQ(predictions, 1);
  const Added added = lookUp("ZORBLAT");
  ASSERT_NE(added.wordId, fst::kNoSymbol);
  EXPECT_EQ(added.entries.size(), 1u);
  EXPECT_EQ(added.arcsWithWord.size(), 1u);
  EXPECT_EQ(added.sizes.words, before.words + 1);
  EXPECT_EQ(added.sizes.lexicon.size(), before.lexicon.size() + 1);
  // Each phone has one arc, except the last, which has two. A word of n phones therefore adds n+1
  // arcs, for example 5 for four phones.
  EXPECT_EQ(added.sizes.arcs - before.arcs, added.entries[0].size() - 2 + 1);

  // A later job with the same word, and a known word in a new written form, predict nothing.
  Lexicon::getInstance().addPronunciationToLexiconForWords(
      {WordFromString("zorblat"), WordFromString("(Hello)")}, [&predictions] { ++predictions; });
  EXPECT_EQ(predictions, 1);
  // Comparing the whole Snapshot shows that neither the lexicon nor the transducer nor the word
  // table grew.
  EXPECT_TRUE(lookUp("ZORBLAT").sizes == added.sizes);
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
