// A new word's path in the lexicon transducer leaves the loop state 1, where every word
// starts, and ends on a pair of arcs back to state 1 and to state 3 (the state from which
// optional silence follows a word), each with half the probability.
#include "engine/Lexicon.h"

#include <cctype>
#include <exception>
#include <functional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "engine/Resources.h"
#include "g2p/PhonetisaurusScript.h"

namespace QuorvaleTextAudioAlignment {

namespace {

const std::string MissingPhoneError =
    "The aligner does not have a model for a phoneme predicted by the pronouncer: ";
const std::string NoAttachmentStatesError =
    "The lexicon transducer has no states 1 and 3 to attach new words to.";
const std::string NoEpsilonWordError =
    "The word symbol table has no <eps> symbol for the arcs of new words.";
const std::string LexiconNotLoadedError = "The lexicon is not loaded.";
const std::string PhoneTableNotLoadedError = "The phone symbol table is not loaded.";

const std::string EpsilonSymbol = "<eps>";
const std::vector<std::string> SpokenNoisePhones = {"SPN_B", "SPN_I", "SPN_E"};
const std::vector<std::string> WordPositionSuffixes = {"_B", "_I", "_E", "_S"};

constexpr fst::StdArc::StateId WordStartState = 1;
constexpr fst::StdArc::StateId SilenceFollowsState = 3;
constexpr float PhoneCost = 1.0f;
constexpr float WordEndCost = 0.6931472f;  // ln 2: the word ends either way with equal odds

// Prediction settings of the reference decoder: the single best path, a beam wide enough
// never to drop it and a threshold that prunes nothing.
constexpr int PredictionPaths = 1;
constexpr int PredictionBeam = 10000;
constexpr float PredictionThreshold = 99.0f;
constexpr double PredictionProbabilityMass = 0.0;

// A standard Kaldi phone table with word-position phones holds only the suffixed forms
// (AA1_B, AA1_E, ...), so a phoneme counts as known in either form.
bool phoneTableKnows(const fst::SymbolTable &phoneTable, const std::string &phoneme) {
  if (phoneTable.Find(phoneme) != fst::kNoSymbol) return true;
  for (const std::string &suffix : WordPositionSuffixes) {
    if (phoneTable.Find(phoneme + suffix) != fst::kNoSymbol) return true;
  }
  return false;
}

bool holdsDigit(const std::string &text) {
  for (char c : text) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// UTF-8 characters, the graphemes of the prediction: every byte but continuation bytes.
size_t characterCount(const std::string &text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The ids of a pronunciation's phones; raises, naming the phone, when the table lacks one.
std::vector<int32_t> phoneIdsOf(const std::vector<std::string> &phones,
                                const fst::SymbolTable &phoneTable) {
  std::vector<int32_t> phoneIds;
  for (const std::string &phone : phones) {
    const int64_t id = phoneTable.Find(phone);
    if (id == fst::kNoSymbol) throw std::runtime_error(MissingPhoneError + phone);
    phoneIds.push_back(static_cast<int32_t>(id));
  }
  return phoneIds;
}

// Adds `token` with the phones `phoneIds` to the word table, the lexicon and the transducer.
// Everything that can fail is checked before the first change, so a failing word leaves no
// trace and a later job predicts it again.
void addPronunciationPath(const std::vector<int32_t> &phoneIds, const std::string &token,
                          std::vector<std::vector<int32_t>> *lexicon,
                          fst::VectorFst<fst::StdArc> *lexiconFst, fst::SymbolTable *wordTable) {
  using Arc = fst::StdArc;
  if (lexiconFst->NumStates() <= SilenceFollowsState) {
    throw std::runtime_error(NoAttachmentStatesError);
  }
  const int64_t epsilon = wordTable->Find(EpsilonSymbol);
  if (epsilon == fst::kNoSymbol) throw std::runtime_error(NoEpsilonWordError);

  const int32_t wordId = static_cast<int32_t>(wordTable->AddSymbol(token));

  std::vector<int32_t> entry = {wordId, wordId};
  entry.insert(entry.end(), phoneIds.begin(), phoneIds.end());
  lexicon->push_back(std::move(entry));

  const std::size_t k = phoneIds.size();
  if (k == 1) {
    lexiconFst->AddArc(WordStartState, Arc(phoneIds[0], wordId, WordEndCost, WordStartState));
    lexiconFst->AddArc(WordStartState,
                       Arc(phoneIds[0], wordId, WordEndCost, SilenceFollowsState));
    return;
  }
  // Only the first arc carries the word; the others output epsilon.
  const Arc::Label noWord = static_cast<Arc::Label>(epsilon);
  Arc::StateId previous = lexiconFst->AddState();
  lexiconFst->AddArc(WordStartState, Arc(phoneIds[0], wordId, PhoneCost, previous));
  for (std::size_t i = 1; i + 1 < k; ++i) {
    const Arc::StateId next = lexiconFst->AddState();
    lexiconFst->AddArc(previous, Arc(phoneIds[i], noWord, PhoneCost, next));
    previous = next;
  }
  lexiconFst->AddArc(previous, Arc(phoneIds[k - 1], noWord, WordEndCost, WordStartState));
  lexiconFst->AddArc(previous, Arc(phoneIds[k - 1], noWord, WordEndCost, SilenceFollowsState));
}

}  // namespace

Lexicon &Lexicon::getInstance() {
  static Lexicon instance;
  return instance;
}

void Lexicon::addPronunciationToLexiconForWords(std::vector<Word> words,
                                                const std::function<void()> &beforeEachWord) {
  Resources *resources = Resources::getInstance();

  // Which tokens are new, under the lock only for the look-ups; a repeated token is predicted
  // once, from its first occurrence.
  std::vector<const Word *> missing;
  resources->runLexiconBlock([&](auto *lexicon, auto *lexiconFst, auto *wordTable) {
    if (lexicon == nullptr || lexiconFst == nullptr || wordTable == nullptr) {
      throw std::runtime_error(LexiconNotLoadedError);
    }
    std::unordered_set<std::string> seen;
    for (const Word &word : words) {
      if (wordTable->Find(word.token) == fst::kNoSymbol && seen.insert(word.token).second) {
        missing.push_back(&word);
      }
    }
  });
  if (missing.empty()) return;

  // A prediction takes milliseconds, so thousands of new words take seconds: they run without
  // the lock, and other jobs build their graphs meanwhile. The pronunciation model and the
  // phone table are read-only after start-up. A word that fails here (a stop, a phone the model
  // lacks) ends the predictions; the words predicted before it are still added, so that no
  // later job predicts them again.
  const fst::SymbolTable *phoneTable = resources->phonemeSymbolTable();
  if (phoneTable == nullptr) throw std::runtime_error(PhoneTableNotLoadedError);
  std::vector<std::pair<const Word *, std::vector<int32_t>>> predicted;
  std::exception_ptr failure;
  try {
    for (const Word *word : missing) {
      if (beforeEachWord) beforeEachWord();
      predicted.emplace_back(word, phoneIdsOf(pronunciationPhones(phonemesFromText(word->word),
                                                                  *phoneTable),
                                              *phoneTable));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Another job may have added some of these tokens since the look-up (predicted from its own
  // written form); such a token is there complete and is not added again.
  if (!predicted.empty()) {
    resources->runLexiconBlock([&](auto *lexicon, auto *lexiconFst, auto *wordTable) {
      for (const auto &[word, phoneIds] : predicted) {
        if (wordTable->Find(word->token) == fst::kNoSymbol) {
          addPronunciationPath(phoneIds, word->token, lexicon, lexiconFst, wordTable);
        }
      }
    });
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> Lexicon::phonemesFromText(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (holdsDigit(text) || characterCount(text) > kMaxPredictedWordCharacters) return {};

  const PhonetisaurusScript script(Resources::getInstance()->g2pFst(), "");
  const std::vector<PathData> paths =
      script.Phoneticize(text, PredictionPaths, PredictionBeam, PredictionThreshold, false, false,
                         PredictionProbabilityMass);
  std::vector<std::string> phonemes;
  if (paths.empty()) return phonemes;
  for (int label : paths.front().Uniques) phonemes.push_back(script.FindOsym(label));
  return phonemes;
}

void Lexicon::addPronunciationToLexicon(std::vector<std::vector<int32_t>> *lexicon, Word word,
                                        fst::VectorFst<fst::StdArc> *lexiconFst,
                                        fst::SymbolTable *wordTable) {
  const fst::SymbolTable *phoneTable = Resources::getInstance()->phonemeSymbolTable();
  if (phoneTable == nullptr) throw std::runtime_error(PhoneTableNotLoadedError);
  const std::vector<std::string> phonemes = phonemesFromText(word.word);
  addPredictedPronunciation(phonemes, word.token, *phoneTable, lexicon, lexiconFst, wordTable);
}

std::vector<std::string> pronunciationPhones(const std::vector<std::string> &phonemes,
                                             const fst::SymbolTable &phoneTable) {
  std::vector<std::string> known;
  for (const std::string &phoneme : phonemes) {
    if (phoneTableKnows(phoneTable, phoneme)) known.push_back(phoneme);
  }
  if (known.empty()) return SpokenNoisePhones;
  if (known.size() == 1) return {known.front() + "_S"};
  std::vector<std::string> phones;
  for (std::size_t i = 0; i < known.size(); ++i) {
    const char *suffix = i == 0 ? "_B" : i + 1 == known.size() ? "_E" : "_I";
    phones.push_back(known[i] + suffix);
  }
  return phones;
}

void addPredictedPronunciation(const std::vector<std::string> &phonemes, const std::string &token,
                               const fst::SymbolTable &phoneTable,
                               std::vector<std::vector<int32_t>> *lexicon,
                               fst::VectorFst<fst::StdArc> *lexiconFst,
                               fst::SymbolTable *wordTable) {
  addPronunciationPath(phoneIdsOf(pronunciationPhones(phonemes, phoneTable), phoneTable), token,
                       lexicon, lexiconFst, wordTable);
}

}  // namespace QuorvaleTextAudioAlignment
