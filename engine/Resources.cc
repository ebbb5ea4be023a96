// Loading the data directory. Paths are plain concatenations of the directory and the named
// constants. A file with a gzip fallback is first read as is; if that fails in any way, its
// ".gz" twin is decompressed in memory and handed to the same reader, and only the failure of
// that second attempt is reported.
#include "engine/Resources.h"

#include <zlib.h>

#include <fst/arcsort.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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

// Reads with reader(stream, binary, name) from the plain file, else from the decompressed
// ".gz" file. The reader keeps its results to itself until it returns, so that a failed
// attempt leaves nothing behind.
template <typename Reader>
void readKaldiFileWithFallback(const std::string &path, Reader reader) {
  try {
    bool binary = false;
    kaldi::Input input(path, &binary);
    reader(input.Stream(), binary);
    return;
  } catch (const std::exception &) {
    // The reader has written what failed to standard error; the .gz file gets its chance.
  }
  const std::string gzPath = path + ".gz";
  bool binary = false;
  kaldi::Input input;
  if (!input.OpenFromMemory(readGzipFile(gzPath), &binary, gzPath))
    KALDI_ERR << "Error opening input stream " << gzPath;
  reader(input.Stream(), binary);
}

std::unique_ptr<StdVectorFst> readFstFromGzip(const std::string &gzPath) {
  std::istringstream stream(readGzipFile(gzPath), std::ios::in | std::ios::binary);
  return std::unique_ptr<StdVectorFst>(fst::ReadFstKaldi(stream, gzPath));
}

std::unique_ptr<StdVectorFst> readFstWithFallback(const std::string &path) {
  try {
    return std::unique_ptr<StdVectorFst>(fst::ReadFstKaldi(path));
  } catch (const std::exception &) {
    // Reported on standard error by the reader; try the .gz file.
  }
  return readFstFromGzip(path + ".gz");
}

std::unique_ptr<fst::SymbolTable> readSymbolTable(const std::string &path) {
  std::unique_ptr<fst::SymbolTable> table(
      fst::SymbolTable::ReadText(path, fst::SymbolTableTextOptions(false)));
  if (!table) throw std::runtime_error("Could not read symbol table " + path);
  return table;
}

}  // namespace

Resources *Resources::getInstance() {
  static Resources resources;
  return &resources;
}

void Resources::loadExternalAlignmentData() {
  const std::string folder = folderPath(AlignmentDataDirName);
  std::lock_guard<std::mutex> loading(alignmentDataMutex);

  readKaldiFileWithFallback(
      filePath(folder, LexiconPath, LexiconPathType), [this](std::istream &is, bool) {
        Lexicon lexicon;
        // Stops at the first invalid line (with a warning) and keeps the entries before it.
        kaldi::ReadLexiconForWordAlign(is, &lexicon);
        std::lock_guard<std::mutex> lock(lexiconMutex);
        lexicon_ = std::move(lexicon);
        wordAlignLexiconInfo_ = kaldi::WordAlignLatticeLexiconInfo();
      });

  {
    std::unique_ptr<StdVectorFst> lexiconFst =
        readFstWithFallback(filePath(folder, GrammarLDisambigPath, GrammarLDisambigPathType));
    std::lock_guard<std::mutex> lock(lexiconMutex);
    lexiconFst_ = std::move(lexiconFst);
  }

  {
    const std::string path =
        filePath(folder, GrammarPhonesDisambigPath, GrammarPhonesDisambigPathType);
    if (!std::ifstream(path).is_open())
      throw std::runtime_error("Could not open disambiguation phone list " + path);
    std::vector<int32_t> disambiguation;
    if (!kaldi::ReadIntegerVectorSimple(path, &disambiguation))
      KALDI_WARN << "Disambiguation phone list " << path << " holds more than integers; using "
                 << disambiguation.size() << " of them";
    disambiguationPhonemeInputSymbols_ = std::move(disambiguation);
  }

  {
    bool binary = false;
    kaldi::Input input(filePath(folder, GrammarTreePath, GrammarTreePathType), &binary);
    kaldi::ContextDependency tree;
    tree.Read(input.Stream(), binary);
    grammarTree_ = std::move(tree);
  }

  readKaldiFileWithFallback(
      filePath(folder, ModelPath, ModelPathType), [this](std::istream &is, bool binary) {
        kaldi::TransitionModel transitionModel;
        kaldi::AmDiagGmm amDiagonalGmm;
        transitionModel.Read(is, binary);
        amDiagonalGmm.Read(is, binary);
        transitionModel_ = std::move(transitionModel);
        amDiagonalGmm_ = std::move(amDiagonalGmm);
      });

  {
    std::unique_ptr<fst::SymbolTable> words =
        readSymbolTable(filePath(folder, GrammarWordsPath, GrammarWordsPathType));
    std::lock_guard<std::mutex> lock(lexiconMutex);
    wordSymbolTable_ = std::move(words);
  }
  phonemeSymbolTable_ =
      readSymbolTable(filePath(folder, LexiconPhonemeTablePath, LexiconPhonemeTablePathType));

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
  } catch (const std::exception &) {
    // Reported on standard error; the alternate folder may hold the model.
    model = readFstWithFallback(alternatePath);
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
