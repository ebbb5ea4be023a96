// Loading the data directory. Paths are plain concatenations of the directory and the named
// constants. A file with a gzip fallback is first read as is, when it is there; if it is not,
// or that fails in any way, its ".gz" twin is decompressed in memory and handed to the same
// reader, and only the failure of that second attempt is reported.
#include "engine/Resources.h"

#include <sys/stat.h>
#include <zlib.h>

#include <fst/arcsort.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/kaldi-error.h"
#include "engine/Constants.h"
#include "engine/ExternalDataDirectory.h"
#include "fstext/kaldi-fst-io.h"
#include "lat/word-align-lexicon-io.h"
#include "util/kaldi-io.h"
#include "util/simple-io-funcs.h"

namespace QuorvaleTextAudioAlignment {
namespace {

using StdVectorFst = fst::VectorFst<fst::StdArc>;

std::string folderPath(const std::string &folderName) {
  return ExternalDataDirectory::getInstance() + "/" + folderName + "/";
}

std::string filePath(const std::string &folder, const std::string &baseName,
                     const std::string &type) {
  return folder + baseName + "." + type;
}

// The whole decompressed content of a gzip file (several concatenated members are allowed,
// as gzip itself allows them).
std::string readGzipFile(const std::string &path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("Could not open compressed model file " + path);
  const std::string compressed((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("Could not read compressed model file " + path);

  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    throw std::runtime_error("Could not decompress model file " + path);
  std::string output;
  const size_t kInputChunk = 1 << 30;  // avail_in is 32 bits wide
  char buffer[1 << 16];
  size_t consumed = 0;
  bool complete = false;
  while (true) {
    if (stream.avail_in == 0 && consumed < compressed.size()) {
      const size_t take = std::min(kInputChunk, compressed.size() - consumed);
      stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data() + consumed));
      stream.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    stream.next_out = reinterpret_cast<Bytef *>(buffer);
    stream.avail_out = sizeof(buffer);
    const int status = inflate(&stream, Z_NO_FLUSH);
    output.append(buffer, sizeof(buffer) - stream.avail_out);
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0 && consumed == compressed.size()) {
        complete = true;
        break;
      }
      inflateReset(&stream);  // another gzip member follows
    } else if (status != Z_OK) {
      break;  // corrupt data, or input ended inside a member (Z_BUF_ERROR)
    }
  }
  inflateEnd(&stream);
  if (!complete) throw std::runtime_error("Could not decompress model file " + path);
  return output;
}

// What a reader said when it failed: Kaldi's own error line rather than the fixed text of its
// exception.
std::string failureReason(const std::exception &e) {
  if (const auto *kaldiError = dynamic_cast<const kaldi::KaldiFatalError *>(&e))
    return kaldiError->KaldiMessage();
  return e.what();
}

bool fileExists(const std::string &path) { return std::ifstream(path).is_open(); }

// A file with a fallback may well be stored only as its ".gz" twin. Its plain name then names
// nothing, and that expected miss is not tried: the readers would write an error line for it.
// Anything else at the plain name (unreadable, damaged) is tried, and reported as it fails.
bool nothingAt(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Both attempts of a file with a fallback have failed: the .gz attempt's failure, followed by
// the plain file's own when that file is there, so that a damaged file is named with its reason
// and not only its missing twin.
[[noreturn]] void throwFallbackFailure(const std::string &path, const std::string &plainFailure,
                                       const std::exception &gzFailure) {
  std::string text = gzFailure.what();
  if (dynamic_cast<const kaldi::KaldiFatalError *>(&gzFailure) != nullptr)
    text = "Could not read model file " + path + ".gz: " + failureReason(gzFailure);
  if (fileExists(path)) text += " (" + path + ": " + plainFailure + ")";
  throw std::runtime_error(text);
}

// Reads with reader(stream, binary) from the plain file, else from the decompressed ".gz"
// file, and returns the path of the file read. The reader keeps its results to itself until it
// returns, so that a failed attempt leaves nothing behind.
template <typename Reader>
std::string readKaldiFileWithFallback(const std::string &path, Reader reader) {
  std::string plainFailure;
  if (!nothingAt(path)) {
    try {
      bool binary = false;
      kaldi::Input input(path, &binary);
      reader(input.Stream(), binary);
      return path;
    } catch (const std::exception &e) {
      // The reader has written what failed to standard error; the .gz file gets its chance.
      plainFailure = failureReason(e);
    }
  }
  const std::string gzPath = path + ".gz";
  try {
    bool binary = false;
    kaldi::Input input;
    if (!input.OpenFromMemory(readGzipFile(gzPath), &binary, gzPath))
      KALDI_ERR << "Error opening input stream " << gzPath;
    reader(input.Stream(), binary);
  } catch (const std::exception &e) {
    throwFallbackFailure(path, plainFailure, e);
  }
  return gzPath;
}

std::unique_ptr<StdVectorFst> readFstFromGzip(const std::string &gzPath) {
  std::istringstream stream(readGzipFile(gzPath), std::ios::in | std::ios::binary);
  return std::unique_ptr<StdVectorFst>(fst::ReadFstKaldi(stream, gzPath));
}

std::unique_ptr<StdVectorFst> readFstWithFallback(const std::string &path) {
  std::string plainFailure;
  if (!nothingAt(path)) {
    try {
      return std::unique_ptr<StdVectorFst>(fst::ReadFstKaldi(path));
    } catch (const std::exception &e) {
      // Reported on standard error by the reader; try the .gz file.
      plainFailure = failureReason(e);
    }
  }
  try {
    return readFstFromGzip(path + ".gz");
  } catch (const std::exception &e) {
    throwFallbackFailure(path, plainFailure, e);
  }
}

std::unique_ptr<fst::SymbolTable> readSymbolTable(const std::string &path) {
  std::unique_ptr<fst::SymbolTable> table(
      fst::SymbolTable::ReadText(path, fst::SymbolTableTextOptions(false)));
  if (!table) throw std::runtime_error("Could not read symbol table " + path);
  return table;
}

// The checks below refuse a data directory whose files do not fit together, at start-up, where
// otherwise every job would fail later. Each names the file to mend.

const char *const kEpsilonSymbol = "<eps>";

void checkModelAgainstTree(const kaldi::TransitionModel &transitionModel,
                           const kaldi::AmDiagGmm &acousticModel, const std::string &modelPath,
                           const kaldi::ContextDependency &tree, const std::string &treePath) {
  if (transitionModel.NumPdfs() != acousticModel.NumPdfs())
    throw std::runtime_error("Model file " + modelPath + " has a transition model with " +
                             std::to_string(transitionModel.NumPdfs()) +
                             " pdfs and an acoustic model with " +
                             std::to_string(acousticModel.NumPdfs()));
  if (tree.NumPdfs() != transitionModel.NumPdfs())
    throw std::runtime_error("Context-dependency tree " + treePath + " has " +
                             std::to_string(tree.NumPdfs()) + " pdfs; the model file " +
                             modelPath + " has " + std::to_string(transitionModel.NumPdfs()));
}

// The words the engine itself puts into a job's graph, and the empty word of the lexicon
// transducer's arcs.
void checkWordSymbols(const fst::SymbolTable &words, const std::string &path) {
  if (words.Find(kEpsilonSymbol) != 0)
    throw std::runtime_error("Word symbol table " + path + " lacks " + kEpsilonSymbol +
                             " as symbol 0");
  for (const std::string &token : {SilenceToken, SpokenNoiseToken}) {
    if (words.Find(token) == fst::kNoSymbol)
      throw std::runtime_error("Word symbol table " + path + " lacks " + token);
  }
}

void checkSymbolKnown(const fst::SymbolTable &table, const std::string &tablePath,
                      const std::string &what, int64_t id, const std::string &path) {
  if (table.Find(id).empty())
    throw std::runtime_error(path + " uses " + what + " id " + std::to_string(id) +
                             ", which the symbol table " + tablePath + " lacks");
}

void checkLexiconIds(const Resources::Lexicon &lexicon, const std::string &path,
                     const fst::SymbolTable &words, const std::string &wordsPath,
                     const fst::SymbolTable &phones, const std::string &phonesPath) {
  for (const std::vector<int32_t> &entry : lexicon) {
    for (size_t i = 0; i < entry.size(); i++) {
      if (i < 2)
        checkSymbolKnown(words, wordsPath, "word", entry[i], "Word-alignment lexicon " + path);
      else
        checkSymbolKnown(phones, phonesPath, "phone", entry[i], "Word-alignment lexicon " + path);
    }
  }
}

// The disambiguation list names phones, and every disambiguation symbol (a phone whose name
// begins with "#") that the lexicon transducer reads, or the graph would treat it as a phone.
void checkDisambiguation(const std::vector<int32_t> &disambiguation, const std::string &path,
                         const StdVectorFst &lexiconFst, const std::string &lexiconFstPath,
                         const fst::SymbolTable &words, const std::string &wordsPath,
                         const fst::SymbolTable &phones, const std::string &phonesPath) {
  for (int32_t id : disambiguation)
    checkSymbolKnown(phones, phonesPath, "phone", id, "Disambiguation phone list " + path);
  const std::set<int32_t> listed(disambiguation.begin(), disambiguation.end());
  std::set<int32_t> checkedInputs;
  for (fst::StateIterator<StdVectorFst> state(lexiconFst); !state.Done(); state.Next()) {
    for (fst::ArcIterator<StdVectorFst> arc(lexiconFst, state.Value()); !arc.Done(); arc.Next()) {
      const fst::StdArc &a = arc.Value();
      if (a.olabel != 0)
        checkSymbolKnown(words, wordsPath, "word", a.olabel, "Lexicon transducer " + lexiconFstPath);
      if (a.ilabel == 0 || !checkedInputs.insert(a.ilabel).second) continue;
      checkSymbolKnown(phones, phonesPath, "phone", a.ilabel, "Lexicon transducer " + lexiconFstPath);
      const std::string phone = phones.Find(a.ilabel);
      if (phone[0] == '#' && listed.count(a.ilabel) == 0)
        throw std::runtime_error("Disambiguation phone list " + path + " lacks " + phone + " (" +
                                 std::to_string(a.ilabel) + "), which the lexicon transducer " +
                                 lexiconFstPath + " uses");
    }
  }
}

}  // namespace

Resources *Resources::getInstance() {
  static Resources resources;
  return &resources;
}

void Resources::loadExternalAlignmentData() {
  const std::string folder = folderPath(AlignmentDataDirName);
  const std::string lexiconPath = filePath(folder, LexiconPath, LexiconPathType);
  const std::string lexiconFstPath = filePath(folder, GrammarLDisambigPath, GrammarLDisambigPathType);
  const std::string disambiguationPath =
      filePath(folder, GrammarPhonesDisambigPath, GrammarPhonesDisambigPathType);
  const std::string treePath = filePath(folder, GrammarTreePath, GrammarTreePathType);
  const std::string modelPath = filePath(folder, ModelPath, ModelPathType);
  const std::string wordsPath = filePath(folder, GrammarWordsPath, GrammarWordsPathType);
  const std::string phonesPath =
      filePath(folder, LexiconPhonemeTablePath, LexiconPhonemeTablePathType);
  std::lock_guard<std::mutex> loading(alignmentDataMutex);

  std::string lexiconReadPath;
  {
    Lexicon lexicon;
    bool complete = false;
    lexiconReadPath = readKaldiFileWithFallback(lexiconPath, [&](std::istream &is, bool) {
      // False at the first invalid line (after a warning that quotes it), or when empty.
      complete = kaldi::ReadLexiconForWordAlign(is, &lexicon);
    });
    if (lexicon.empty())
      throw std::runtime_error("Word-alignment lexicon " + lexiconReadPath + " holds no entries");
    if (!complete)
      throw std::runtime_error("Word-alignment lexicon " + lexiconReadPath +
                               " has an invalid line after " +
                               std::to_string(lexicon.size()) + " entries");
    std::lock_guard<std::mutex> lock(lexiconMutex);
    lexicon_ = std::move(lexicon);
    wordAlignLexiconInfo_ = kaldi::WordAlignLatticeLexiconInfo();
  }

  {
    std::unique_ptr<StdVectorFst> lexiconFst = readFstWithFallback(lexiconFstPath);
    std::lock_guard<std::mutex> lock(lexiconMutex);
    lexiconFst_ = std::move(lexiconFst);
  }

  {
    if (!std::ifstream(disambiguationPath).is_open())
      throw std::runtime_error("Could not open disambiguation phone list " + disambiguationPath);
    std::vector<int32_t> disambiguation;
    if (!kaldi::ReadIntegerVectorSimple(disambiguationPath, &disambiguation))
      throw std::runtime_error("Disambiguation phone list " + disambiguationPath +
                               " holds something other than phone ids");
    disambiguationPhonemeInputSymbols_ = std::move(disambiguation);
  }

  {
    kaldi::ContextDependency tree;
    try {
      bool binary = false;
      kaldi::Input input(treePath, &binary);
      tree.Read(input.Stream(), binary);
    } catch (const std::exception &e) {
      throw std::runtime_error("Could not read context-dependency tree " + treePath + ": " +
                               failureReason(e));
    }
    if (tree.ContextWidth() != kContextWidth || tree.CentralPosition() != kCentralPosition)
      throw std::runtime_error("Context-dependency tree " + treePath + " has context width " +
                               std::to_string(tree.ContextWidth()) + " and central position " +
                               std::to_string(tree.CentralPosition()) + "; the graph needs " +
                               std::to_string(kContextWidth) + " and " +
                               std::to_string(kCentralPosition));
    grammarTree_ = std::move(tree);
  }

  const std::string readModelPath =
      readKaldiFileWithFallback(modelPath, [this](std::istream &is, bool binary) {
        kaldi::TransitionModel transitionModel;
        kaldi::AmDiagGmm amDiagonalGmm;
        transitionModel.Read(is, binary);
        amDiagonalGmm.Read(is, binary);
        transitionModel_ = std::move(transitionModel);
        amDiagonalGmm_ = std::move(amDiagonalGmm);
      });
  checkModelAgainstTree(transitionModel_, amDiagonalGmm_, readModelPath, grammarTree_, treePath);

  {
    std::unique_ptr<fst::SymbolTable> words = readSymbolTable(wordsPath);
    checkWordSymbols(*words, wordsPath);
    std::lock_guard<std::mutex> lock(lexiconMutex);
    wordSymbolTable_ = std::move(words);
  }
  phonemeSymbolTable_ = readSymbolTable(phonesPath);

  {
    std::lock_guard<std::mutex> lock(lexiconMutex);
    checkLexiconIds(lexicon_, lexiconReadPath, *wordSymbolTable_, wordsPath, *phonemeSymbolTable_,
                    phonesPath);
    checkDisambiguation(disambiguationPhonemeInputSymbols_, disambiguationPath, *lexiconFst_,
                        lexiconFstPath, *wordSymbolTable_, wordsPath, *phonemeSymbolTable_,
                        phonesPath);
  }

  loadExternalPronouncerData();
}

void Resources::loadExternalPronouncerData() {
  const std::string mainPath = filePath(folderPath(AlignmentDataDirName), G2PPath, G2PPathType);
  const std::string alternatePath =
      filePath(folderPath(AlignmentG2PAlternateDataDirName), G2PPath, G2PPathType);
  std::lock_guard<std::mutex> loading(pronouncerDataMutex);

  std::unique_ptr<StdVectorFst> model;
  try {
    model = readFstWithFallback(mainPath);
  } catch (const std::exception &mainFailure) {
    // The alternate folder may hold the model; if it does not either, a damaged model in the
    // main folder is still named.
    try {
      model = readFstWithFallback(alternatePath);
    } catch (const std::exception &alternateFailure) {
      if (!fileExists(mainPath) && !fileExists(mainPath + ".gz")) throw;
      throw std::runtime_error(std::string(alternateFailure.what()) + " (" + mainFailure.what() +
                               ")");
    }
  }
  // The prediction search needs arcs sorted by input label; sorting here, once, keeps the
  // shared model read-only for every job after start-up.
  fst::ArcSort(model.get(), fst::ILabelCompare<fst::StdArc>());
  g2pFst_ = std::move(model);
}

void Resources::runLexiconBlock(LexiconBlock block) {
  std::lock_guard<std::mutex> lock(lexiconMutex);
  if (!block) throw std::bad_function_call();
  block(&lexicon_, lexiconFst_.get(), wordSymbolTable_.get());
}

const kaldi::WordAlignLatticeLexiconInfo &Resources::wordAlignLexiconInfo(const Lexicon &lexicon) {
  if (&lexicon != &lexicon_) throw std::logic_error("wordAlignLexiconInfo: not the store's lexicon");
  wordAlignLexiconInfo_.AddNewEntries(lexicon_);
  return wordAlignLexiconInfo_;
}

}  // namespace QuorvaleTextAudioAlignment
