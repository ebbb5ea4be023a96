// The model store on temporary data directories built from the reference model: the load
// order's files in plain and gzip form, the fallback rules, the files without fallback, the
// pronunciation model's alternate folder, and the lexicon lock.
#include "engine/Resources.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kaldi-error.h"
#include "engine/ExternalDataDirectory.h"
#include "reference-data.h"

namespace QuorvaleTextAudioAlignment {
namespace {

namespace fs = std::filesystem;

// Every file the tests place comes from this folder, either as a symlink to it or compressed from
// its bytes.
const std::string kReferenceDir =
    std::string(QUORVALE_SHARED_DIR) + "/reference/model/OBRTAA_Alignment_v2/";
// The eight file names as they stand inside the data folder; NamedConstants checks that the
// library's path and type constants join to exactly these.
const char kLexicon[] = "OBRTAA_align_lexicon.int";
const char kLexiconFst[] = "OBRTAA_L_disambig.fst";
const char kDisambig[] = "OBRTAA_phones_disambig.int";
const char kTree[] = "OBRTAA_tree.dat";
const char kModel[] = "OBRTAA_final.mdl";
const char kWords[] = "OBRTAA_words.txt";
const char kPhones[] = "OBRTAA_phones.txt";
const char kG2P[] = "OBRTAA_phonetisaurus.fst";

// Reads in binary mode so model and gzip bytes are copied unchanged.
std::string readFile(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

// A data directory in a temporary folder, removed again at the end of the test.
class DataDirectory {
 public:
  // kMain is the model's own folder; kAlternate is the second folder the pronunciation model may
  // be placed in.
  enum Folder { kMain, kAlternate };

  // mkdtemp replaces the six X's in place with a unique suffix and creates the folder; only the
  // main folder is made here, the alternate one only by the helpers that write into it.
  DataDirectory() {
    char pattern[] = "/tmp/quorvale-resources-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directory(folder(kMain));
  }
  // remove_all deletes the symlinks made by link, not the reference files they point to.
  ~DataDirectory() { fs::remove_all(root); }

  // Both folder names end in "/", so a file name is simply appended: folder(kMain) + kTree gives
  // root + "/OBRTAA_Alignment_v2/OBRTAA_tree.dat".
  std::string folder(Folder f) const {
    return root + (f == kMain ? "/OBRTAA_Alignment_v2/" : "/OBRTAA_Alignment_g2p_v1/");
  }
  // Every file of the reference model; a small stand-in for the 29 MB pronunciation model
  // unless the real one is asked for.
  void addAll(bool realPronunciationModel = false) {
    // Seven files are linked; the pronunciation model is linked only on request, else a
    // three-state chain is written, which later tests recognise by a state count of 3.
    for (const char *name : {kLexicon, kLexiconFst, kDisambig, kTree, kModel, kWords, kPhones})
      link(name);
    if (realPronunciationModel)
      link(kG2P);
    else
      writeSmallFst(kG2P, 3);
  }
  // create_symlink throws when the link name already exists, so placing a name a second time needs
  // a remove in between.
  void link(const std::string &name, Folder f = kMain) {
    reference::Existing(kReferenceDir + name);
    fs::create_directories(folder(f));
    fs::create_symlink(kReferenceDir + name, folder(f) + name);
  }
  // fs::remove returns false without throwing when the file is absent, so it may be called for a
  // name that is not there.
  void remove(const std::string &name, Folder f = kMain) { fs::remove(folder(f) + name); }
  // The old entry is removed first because it is often a symlink into the reference folder;
  // writing through it would overwrite the reference file itself.
  void write(const std::string &name, const std::string &content, Folder f = kMain) {
    fs::create_directories(folder(f));
    fs::remove(folder(f) + name);
    std::ofstream(folder(f) + name, std::ios::binary) << content;
  }
  // name + ".gz", compressed from the given content.
  void writeGzip(const std::string &name, const std::string &content, Folder f = kMain) {
    fs::create_directories(folder(f));
    // Mode "wb1" writes with compression level 1; the output is name + ".gz" in the chosen folder,
    // beside where the plain file would be.
    gzFile gz = gzopen((folder(f) + name + ".gz").c_str(), "wb1");
    ASSERT_NE(gz, nullptr);
    // gzwrite takes an unsigned length and returns an int count, so content goes in slices of at
    // most 1 MiB (1 << 20 bytes); a 2.5 MiB file takes three calls of 1, 1 and 0.5 MiB.
    for (size_t done = 0; done < content.size();) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(1 << 20, content.size() - done));
      ASSERT_EQ(gzwrite(gz, content.data() + done, chunk), static_cast<int>(chunk));
      done += chunk;
    }
    // gzclose flushes the last compressed bytes and the gzip trailer; an ASSERT failing in this
    // helper returns only from the helper, so the calling test carries on and its load meets an
    // unfinished file.
    ASSERT_EQ(gzclose(gz), Z_OK);
  }
  // Only the .gz is written; if the plain name is still linked it stays, so callers wanting the
  // compressed file alone remove it or never link it.
  void gzipReference(const std::string &name, Folder f = kMain) {
    writeGzip(name, readFile(kReferenceDir + name), f);
  }
  // A chain of numStates states, to tell pronunciation models apart.
  void writeSmallFst(const std::string &name, int numStates, Folder f = kMain) {
    fs::create_directories(folder(f));
    // Each arc s to s+1 carries label 1 on both sides with weight 0; state 0 is the start and the
    // last state final, so NumStates() after a load tells which file was read. numStates must be
    // at least 1.
    fst::VectorFst<fst::StdArc> model;
    for (int s = 0; s < numStates; s++) model.AddState();
    model.SetStart(0);
    for (int s = 0; s + 1 < numStates; s++) model.AddArc(s, fst::StdArc(1, 1, 0.0, s + 1));
    model.SetFinal(numStates - 1, 0.0);
    // As in write, a linked reference file must not be overwritten through its symlink.
    fs::remove(folder(f) + name);
    ASSERT_TRUE(model.Write(folder(f) + name));
  }

  std::string root;
};

// Sets the data directory, then loads; any exception from the load goes to the caller, which the
// failure tests catch.
Resources *load(const std::string &directory) {
  ExternalDataDirectory::getInstance() = directory;
  Resources *resources = Resources::getInstance();
  resources->loadExternalAlignmentData();
  return resources;
}

// A healthy load writes no error line, also when a file is stored only compressed or only in
// the alternate folder: the plain names that are missing then are expected misses.
Resources *loadWithoutErrorLines(const std::string &directory) {
  ::testing::internal::CaptureStderr();
  // Capture must be ended also when the load throws, or the next CaptureStderr in this process
  // would find capture still running; the exception is then passed on unchanged.
  Resources *resources = nullptr;
  try {
    resources = load(directory);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // A load that succeeds but wrote any line containing "ERROR" fails here, with the whole log
  // printed.
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  return resources;
}

// True when `text` names the file at `path` itself, not only a longer name such as its ".gz" twin.
bool namesFile(const std::string &text, const std::string &path) {
  // Every occurrence is checked, since the first may be the longer ".gz" name: in "x.mdl.gz: ...
  // x.mdl: ...", the first match of "x.mdl" is followed by "." and skipped, the second by ':' and
  // counted.
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    // A match counts only when it ends the text or is followed by a space or ':', the characters
    // the error texts put after a path.
    if (end == text.size() || text[end] == ' ' || text[end] == ':') return true;
  }
  return false;
}

// numStates -1 and numWords 0 stand for a null transducer or word table, so an absent one never
// passes a size check meant for a loaded one.
struct LexiconSizes {
  size_t entries = 0;
  int numStates = -1;
  size_t numWords = 0;
};

LexiconSizes lexiconSizes(Resources *resources) {
  LexiconSizes sizes;
  // The sizes are read inside the block because the lexicon, its transducer and the word table are
  // reached only there; the transducer and table pointers are checked for null.
  resources->runLexiconBlock([&](Resources::Lexicon *lexicon, fst::VectorFst<fst::StdArc> *l,
                                 fst::SymbolTable *words) {
    sizes.entries = lexicon->size();
    sizes.numStates = l ? l->NumStates() : -1;
    sizes.numWords = words ? words->NumSymbols() : 0;
  });
  return sizes;
}

// What a complete load of the reference directory holds.
void expectReferenceModels(Resources *resources) {
  // Counts of the reference model; together they show that the model, tree, disambiguation list,
  // phone table, lexicon and lexicon transducer were each read in full.
  EXPECT_EQ(resources->amDiagonalGmm().NumPdfs(), 1648);
  EXPECT_EQ(resources->amDiagonalGmm().NumGauss(), 25101);
  EXPECT_EQ(resources->transitionModel().NumTransitionIds(), 17204);
  EXPECT_EQ(resources->grammarTree().ContextWidth(), 3);
  EXPECT_EQ(resources->grammarTree().CentralPosition(), 1);
  // The five ids 223 to 227, the same ones the damaged-list cases expect as "#0 (223)" to "#4
  // (227)".
  EXPECT_EQ(resources->disambiguationPhonemeInputSymbols(),
            (std::vector<int32_t>{223, 224, 225, 226, 227}));
  ASSERT_NE(resources->phonemeSymbolTable(), nullptr);
  EXPECT_EQ(resources->phonemeSymbolTable()->NumSymbols(), 228u);
  EXPECT_EQ(resources->phonemeSymbolTable()->Find("SIL"), 1);
  const LexiconSizes sizes = lexiconSizes(resources);
  EXPECT_EQ(sizes.entries, 5994u);
  EXPECT_EQ(sizes.numStates, 28057);
  // Only a lower bound on the word table's size is checked.
  EXPECT_GT(sizes.numWords, 5000u);
  ASSERT_NE(resources->g2pFst(), nullptr);
}

// The library's name and type constants must join with "." into exactly the file names the helper
// places; otherwise every other test would put files where the loader does not look.
TEST(ResourcesTest, NamedConstants) {
  EXPECT_EQ(AlignmentDataDirName, "OBRTAA_Alignment_v2");
  EXPECT_EQ(AlignmentG2PAlternateDataDirName, "OBRTAA_Alignment_g2p_v1");
  const std::vector<std::string> files = {
      LexiconPath + "." + LexiconPathType,
      GrammarLDisambigPath + "." + GrammarLDisambigPathType,
      GrammarPhonesDisambigPath + "." + GrammarPhonesDisambigPathType,
      GrammarTreePath + "." + GrammarTreePathType,
      ModelPath + "." + ModelPathType,
      GrammarWordsPath + "." + GrammarWordsPathType,
      LexiconPhonemeTablePath + "." + LexiconPhonemeTablePathType,
      G2PPath + "." + G2PPathType};
  EXPECT_EQ(files, (std::vector<std::string>{kLexicon, kLexiconFst, kDisambig, kTree, kModel,
                                             kWords, kPhones, kG2P}));
}

TEST(ResourcesTest, LoadsEveryFileOfThePlainDirectory) {
  DataDirectory dir;
  dir.addAll(true);
  // addAll(true) links the real pronunciation model, so the loaded transducer carries its own
  // input symbol table and over 1000 states, which the three-state chain could not give.
  Resources *resources = loadWithoutErrorLines(dir.root);
  expectReferenceModels(resources);
  const fst::SymbolTable *graphemes = resources->g2pFst()->InputSymbols();
  ASSERT_NE(graphemes, nullptr);
  EXPECT_EQ(graphemes->Find(int64_t{1}), "|");
  EXPECT_GT(resources->g2pFst()->NumStates(), 1000);
}

TEST(ResourcesTest, LoadsTheFourCompressedFiles) {
  DataDirectory dir;
  // Four files plain and the other four only compressed; loadWithoutErrorLines also checks that
  // not finding the four plain names writes no error line.
  for (const char *name : {kDisambig, kTree, kWords, kPhones}) dir.link(name);
  for (const char *name : {kLexicon, kLexiconFst, kModel, kG2P}) dir.gzipReference(name);
  Resources *resources = loadWithoutErrorLines(dir.root);
  expectReferenceModels(resources);
  EXPECT_GT(resources->g2pFst()->NumStates(), 1000);
}

// A trailing "/" on the directory gives a double slash, which names the same folder.
TEST(ResourcesTest, PlainFilesWinOverCompressedOnes) {
  DataDirectory dir;
  dir.addAll();
  // Were these opened, loading would fail: they are not gzip data.
  for (const char *name : {kLexicon, kLexiconFst, kModel, kG2P})
    dir.write(std::string(name) + ".gz", "not gzip data");
  Resources *resources = load(dir.root + "/");
  expectReferenceModels(resources);
  // Three states means the plain chain was read; its .gz twin holds text that is not gzip data.
  EXPECT_EQ(resources->g2pFst()->NumStates(), 3);
}

TEST(ResourcesTest, CorruptPlainModelFallsBackToCompressedModel) {
  DataDirectory dir;
  dir.addAll();
  dir.remove(kModel);
  // Cut inside the Gaussians: the transition model and some densities read before it fails.
  const std::string model = readFile(kReferenceDir + kModel);
  // The first 5,000,000 bytes form a corrupt plain file while the .gz holds the whole model, so
  // full counts (1648 pdfs, 25101 Gaussians, 8562 transition states) show the compressed copy
  // replaced the partial read.
  dir.write(kModel, model.substr(0, 5000000));
  dir.writeGzip(kModel, model);
  Resources *resources = load(dir.root);
  EXPECT_EQ(resources->amDiagonalGmm().NumPdfs(), 1648);
  EXPECT_EQ(resources->amDiagonalGmm().NumGauss(), 25101);
  EXPECT_EQ(resources->transitionModel().NumTransitionStates(), 8562);
}

// When both attempts fail, the failure of the .gz attempt is the one raised.
TEST(ResourcesTest, FailedFallbackRaisesTheCompressedFilesFailure) {
  // Each case breaks both the plain file and its fallback and names a phrase the exception must
  // contain.
  struct Case {
    const char *what;
    std::function<void(DataDirectory &)> prepare;
    std::string expected;
  };
  const std::string model = readFile(kReferenceDir + kModel);
  const std::vector<Case> cases = {
      {"corrupt model, no .gz",
       [&](DataDirectory &d) { d.remove(kModel); d.write(kModel, model.substr(0, 5000000)); },
       "Could not open compressed model file"},
      {"corrupt model, .gz not gzip",
       [&](DataDirectory &d) {
         // Both names hold "junk": the plain read fails, then the .gz opens but is not gzip data.
         d.remove(kModel);
         d.write(kModel, "junk");
         d.write(std::string(kModel) + ".gz", "junk");
       },
       "Could not decompress model file"},
      {"missing model, truncated .gz",
       [&](DataDirectory &d) {
         // The whole model is compressed, then the .gz is cut to half its bytes, so it opens and
         // decompression fails part way.
         d.remove(kModel);
         d.gzipReference(kModel);
         const std::string gz = readFile(d.folder(DataDirectory::kMain) + kModel + ".gz");
         d.write(std::string(kModel) + ".gz", gz.substr(0, gz.size() / 2));
       },
       "Could not decompress model file"},
      {"missing lexicon transducer", [](DataDirectory &d) { d.remove(kLexiconFst); },
       "Could not open compressed model file"},
      {"missing lexicon", [](DataDirectory &d) { d.remove(kLexicon); },
       "Could not open compressed model file"},
  };
  // Each case gets a fresh full directory; the message must hold both the phrase and ".gz", so it
  // comes from the second attempt, also when the plain file is simply absent.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DataDirectory dir;
    dir.addAll();
    c.prepare(dir);
    try {
      load(dir.root);
      ADD_FAILURE() << "loading succeeded";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(".gz"), std::string::npos) << e.what();
    }
  }
}

// The tree, the disambiguation list and the symbol tables have no gzip fallback.
TEST(ResourcesTest, FilesWithoutFallbackMustBePlain) {
  // Eight runs: each of four files once missing and once present only as .gz; every run must
  // throw, as no .gz is read for these names.
  for (const char *name : {kTree, kDisambig, kWords, kPhones}) {
    for (bool withGzip : {false, true}) {
      SCOPED_TRACE(std::string(name) + (withGzip ? " only as .gz" : " missing"));
      DataDirectory dir;
      dir.addAll();
      dir.remove(name);
      if (withGzip) dir.gzipReference(name);
      EXPECT_THROW(load(dir.root), std::runtime_error);
    }
  }
}

// A file that would make every job fail refuses the whole directory at start-up, with a text
// that names the file and says what is wrong with it.
TEST(ResourcesTest, DamagedFilesAreRefusedNamingTheFile) {
  // damage gets the reference file's bytes and returns the new content; a null damage leaves the
  // file removed, as in "missing tree".
  struct Case {
    const char *what;
    const char *file;
    std::function<std::string(const std::string &reference)> damage;  // the new content
    std::string reason;
    bool compressed = false;  // the damaged content is written as the file's .gz twin
  };
  const auto replaceLine = [](const std::string &text, int line, const std::string &by) {
    size_t start = 0;
    for (int i = 0; i < line; i++) start = text.find('\n', start) + 1;
    return text.substr(0, start) + by + text.substr(text.find('\n', start) + 1);
  };
  // Drops the first line beginning with prefix, matched after a "\n" so never the first line; the
  // trailing space in "A " keeps longer words beginning with A from matching.
  const auto withoutLineStarting = [](const std::string &text, const std::string &prefix) {
    const size_t start = text.find("\n" + prefix) + 1;
    return text.substr(0, start) + text.substr(text.find('\n', start) + 1);
  };
  // Ignores the reference bytes and always returns the given content.
  const auto fixed = [](const std::string &content) {
    return [content](const std::string &) { return content; };
  };
  const std::vector<Case> cases = {
      {"lexicon with a bad line", kLexicon,
       [&](const std::string &r) { return replaceLine(r, 10, "12 twelve 5\n"); },
       "has an invalid line after 10 entries"},
      {"lexicon with an empty line", kLexicon,
       [&](const std::string &r) { return replaceLine(r, 10, "\n"); },
       "has an invalid line after 10 entries"},
      {"empty lexicon", kLexicon, fixed(""), "holds no entries"},
      {"lexicon naming an unknown word", kLexicon,
       [&](const std::string &r) { return replaceLine(r, 3, "99999 99999 5\n"); },
       "uses word id 99999, which the symbol table"},
      {"lexicon naming an unknown phone", kLexicon,
       [&](const std::string &r) { return replaceLine(r, 3, "4 4 5 4000\n"); },
       "uses phone id 4000, which the symbol table"},
      {"empty disambiguation list", kDisambig, fixed(""), "lacks #0 (223)"},
      {"disambiguation list missing one symbol", kDisambig, fixed("223 224 225 226\n"),
       "lacks #4 (227)"},
      {"disambiguation list with a symbol name", kDisambig, fixed("223\n224\n#3\n226\n"),
       "holds something other than phone ids"},
      {"disambiguation list naming an unknown phone", kDisambig,
       fixed("223 224 225 226 227 9999\n"), "uses phone id 9999, which the symbol table"},
      {"tree of another context", kTree,
       fixed("ContextDependency 1 0 ToPdf CE 0 EndContextDependency "),
       "has context width 1 and central position 0"},
      {"tree of another model", kTree,
       fixed("ContextDependency 3 1 ToPdf CE 0 EndContextDependency "), "has 1 pdfs"},
      {"malformed tree", kTree,
       fixed("ContextDependency 3 1 ToPdf SE 1 [ 1 ]\n{ CE 1 NULL } \nEndContextDependency "),
       "Could not read context-dependency tree"},
      {"missing tree", kTree, nullptr, "Could not read context-dependency tree"},
      {"empty word table", kWords, fixed(""), "lacks <eps> as symbol 0"},
      {"word table without silence", kWords,
       [&](const std::string &r) { return withoutLineStarting(r, "!SIL "); }, "lacks !SIL"},
      {"word table without spoken noise", kWords,
       [&](const std::string &r) { return withoutLineStarting(r, "<SPOKEN_NOISE> "); },
       "lacks <SPOKEN_NOISE>"},
      {"word table without a word of the lexicon", kWords,
       [&](const std::string &r) { return withoutLineStarting(r, "A "); },
       "uses word id 4, which the symbol table"},
      {"phone table with a negative key", kPhones, fixed("<eps> 0\nSIL -1\n"),
       "Could not read symbol table"},
      {"empty phone table", kPhones, fixed(""), "which the symbol table"},
      {"truncated model, no .gz", kModel,
       [](const std::string &r) { return r.substr(0, 5000000); },
       "Could not open compressed model file"},
      {"truncated lexicon transducer, no .gz", kLexiconFst,
       [](const std::string &r) { return r.substr(0, r.size() / 2); },
       "Could not open compressed model file"},
      {"damaged pronunciation model", kG2P, fixed("not a transducer"),
       "Could not open compressed model file"},
      {"compressed model cut short", kModel,
       [](const std::string &r) { return r.substr(0, 5000000); },
       "Could not read model file", true},
  };
  // Each case removes the named file from a full directory and writes the damaged content plain or
  // as .gz; the exception must name that exact path and give the reason.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DataDirectory dir;
    dir.addAll();
    dir.remove(c.file);
    // For compressed cases the plain file stays removed, so the expected path is the .gz twin, as
    // in "compressed model cut short", which expects the path ending "OBRTAA_final.mdl.gz".
    const std::string damaged = c.file + std::string(c.compressed ? ".gz" : "");
    if (c.damage && c.compressed) dir.writeGzip(c.file, c.damage(readFile(kReferenceDir + c.file)));
    if (c.damage && !c.compressed) dir.write(c.file, c.damage(readFile(kReferenceDir + c.file)));
    try {
      load(dir.root);
      ADD_FAILURE() << "loading succeeded";
    } catch (const std::runtime_error &e) {
      const std::string text = e.what();
      // namesFile rather than find, so a message naming only the ".gz" path does not pass for the
      // plain one.
      EXPECT_TRUE(namesFile(text, dir.folder(DataDirectory::kMain) + damaged)) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;

    }
  }
}

// White space of any kind separates the ids of the disambiguation list.
TEST(ResourcesTest, DisambiguationListLayout) {
  // The second layout puts blank lines and a tab between ids and ends with two newlines.
  for (const std::string content : {"223 224 225 226 227", "223\n224\n\n225\t226 227\n\n"}) {
    SCOPED_TRACE(content);
    DataDirectory dir;
    dir.addAll();
    dir.remove(kDisambig);
    dir.write(kDisambig, content);
    Resources *resources = load(dir.root);
    EXPECT_EQ(resources->disambiguationPhonemeInputSymbols(),
              (std::vector<int32_t>{223, 224, 225, 226, 227}));
  }
}

// Each case removes the main folder's plain pronunciation model and places chains of distinct
// sizes; the loaded state count shows which file won: main plain over alternate, main .gz over
// alternate plain.
TEST(ResourcesTest, PronunciationModelFolders) {
  struct Case {
    const char *what;
    std::function<void(DataDirectory &)> prepare;
    int expectedStates;
  };
  const std::vector<Case> cases = {
      {"only in the alternate folder",
       [](DataDirectory &d) { d.writeSmallFst(kG2P, 5, DataDirectory::kAlternate); }, 5},
      {"only compressed in the alternate folder",
       [](DataDirectory &d) {
         // The chain is written under a scratch name and its bytes compressed into the real name's
         // .gz, since writeSmallFst writes only plain files.
         d.writeSmallFst("plain.fst", 6, DataDirectory::kAlternate);
         d.writeGzip(kG2P, readFile(d.folder(DataDirectory::kAlternate) + "plain.fst"),
                     DataDirectory::kAlternate);
       },
       6},
      {"in both folders",
       [](DataDirectory &d) {
         d.writeSmallFst(kG2P, 4);
         d.writeSmallFst(kG2P, 5, DataDirectory::kAlternate);
       },
       4},
      {"compressed in the main folder, plain in the alternate",
       [](DataDirectory &d) {
         d.writeSmallFst("plain.fst", 7);
         d.writeGzip(kG2P, readFile(d.folder(DataDirectory::kMain) + "plain.fst"));
         d.writeSmallFst(kG2P, 5, DataDirectory::kAlternate);
       },
       7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DataDirectory dir;
    dir.addAll();
    dir.remove(kG2P);
    c.prepare(dir);
    Resources *resources = loadWithoutErrorLines(dir.root);
    ASSERT_NE(resources->g2pFst(), nullptr);
    EXPECT_EQ(resources->g2pFst()->NumStates(), c.expectedStates);
  }

  // With no pronunciation model in either folder the load must throw, and the message names the
  // alternate folder's .gz path.
  DataDirectory dir;
  dir.addAll();
  dir.remove(kG2P);
  try {
    load(dir.root);
    ADD_FAILURE() << "loading succeeded";
  } catch (const std::runtime_error &e) {
    // The last attempt: the alternate folder's .gz file.
    EXPECT_NE(std::string(e.what()).find("OBRTAA_Alignment_g2p_v1/OBRTAA_phonetisaurus.fst.gz"),
              std::string::npos)
        << e.what();
  }
}

// An empty directory string puts the sub-folder at the file-system root.
TEST(ResourcesTest, EmptyDirectoryLooksAtTheRoot) {
  // The exact text expected names the lexicon's .gz under "/OBRTAA_Alignment_v2/", so the lexicon
  // is the file whose failure ends this load.
  try {
    load("");
    ADD_FAILURE() << "loading succeeded";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not open compressed model file /OBRTAA_Alignment_v2/OBRTAA_align_lexicon.int.gz");
  }
}

// A throwing block, an empty block and a normal block in a row; the third can run only if both
// earlier calls released the lock on the way out.
TEST(ResourcesTest, RunLexiconBlockReleasesTheLockWhateverTheBlockDoes) {
  struct BlockFailure {};
  Resources *resources = Resources::getInstance();
  EXPECT_THROW(resources->runLexiconBlock(
                   [](Resources::Lexicon *, fst::VectorFst<fst::StdArc> *, fst::SymbolTable *) {
                     throw BlockFailure();
                   }),
               BlockFailure);
  // A default-constructed LexiconBlock is empty; calling it throws std::bad_function_call, which
  // runLexiconBlock must let through.
  EXPECT_THROW(resources->runLexiconBlock(Resources::LexiconBlock()), std::bad_function_call);
  // Both calls above left the lock free, or this one would never get it.
  bool ran = false;
  resources->runLexiconBlock(
      [&](Resources::Lexicon *lexicon, fst::VectorFst<fst::StdArc> *, fst::SymbolTable *) {
        // ASSERT inside the lambda returns only from the lambda; ran then stays false and the
        // EXPECT_TRUE below reports it as well.
        ASSERT_NE(lexicon, nullptr);
        ran = true;
      });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace QuorvaleTextAudioAlignment
