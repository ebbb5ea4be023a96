// tests/support/reference-data.cc
//
// Readers of the reference data for the fidelity tests; see reference-data.h.

#include "reference-data.h"

#include <fst/script/compile-impl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "util/kaldi-io.h"

namespace reference {

namespace {

// Weight tolerance shared by the Equal check and the Isomorphic hint in ExpectIdentical, so both
// judge weights alike.
constexpr float kIsomorphicDelta = 1e-4;

// A fixture that cannot be read ends the test with its name rather than letting it compare
// against nothing or follow a null pointer.
[[noreturn]] void Missing(const std::string &path) {
  // The message carries the full path; the reader test checks that the path appears in what().
  throw std::runtime_error("cannot read reference file " + path);
}

// Every stream reader opens through this, so a missing file throws at once rather than yielding an
// empty vector from a stream that never opened.
std::ifstream Open(const std::string &path, std::ios::openmode mode = std::ios::in) {
  std::ifstream is(path, mode);
  if (!is.is_open()) Missing(path);
  return is;
}

}  // namespace

std::string SharedDir() { return QUORVALE_SHARED_DIR; }
std::string ModelDir() { return SharedDir() + "/reference/model/OBRTAA_Alignment_v2"; }
std::string JobsDir() { return SharedDir() + "/reference/jobs"; }
std::string JobDir(const std::string &job) { return JobsDir() + "/" + job; }

std::vector<std::string> JobIds(const std::string &holding) {
  std::vector<std::string> ids;
  std::error_code error;
  // The error_code overload does not throw: a missing jobs directory gives an empty list plus the
  // stderr line below.
  for (const auto &entry : std::filesystem::directory_iterator(JobsDir(), error)) {
    // With `holding` set to "words.txt", an entry counts only if "<entry>/words.txt" exists; with
    // it empty, every entry counts.
    if (!holding.empty() && !std::filesystem::exists(entry.path() / holding)) continue;
    ids.push_back(entry.path().filename().string());
  }
  // Called while the parameterised suites are instantiated, before any test runs: gtest then
  // fails the suite that got no jobs, and this line says why.
  if (ids.empty())
    std::cerr << "no reference jobs" << (holding.empty() ? "" : " holding " + holding) << " in "
              << JobsDir() << (error ? ": " + error.message() : "") << std::endl;
  // directory_iterator order is unspecified; sorting keeps FirstJob and the order of parameterised
  // tests stable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string FirstJob() {
  const std::vector<std::string> ids = JobIds();
  if (ids.empty()) Missing(JobsDir() + "/*");
  return ids.front();
}

std::string ParamName(const ::testing::TestParamInfo<std::string> &info) {
  std::string name = info.param;
  // The unsigned char cast keeps isalnum defined for bytes above 127; "job-01.a" becomes
  // "job_01_a".
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::string Existing(const std::string &path) {
  // A directory at `path` also counts as missing, since only a regular file passes.
  if (!std::filesystem::is_regular_file(path)) Missing(path);
  return path;
}

std::string ReadFileBytes(const std::string &path) {
  std::ifstream is = Open(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

std::vector<int> ReadIntegers(const std::string &path) {
  std::ifstream in = Open(path);
  std::vector<int> values;
  // Reading stops at end of file or at the first token that is not an integer, without an error.
  for (int v; in >> v;) values.push_back(v);
  return values;
}

std::vector<kaldi::int32> ReadKeyedIntegers(const std::string &path) {
  std::ifstream is = Open(path);
  std::string key;
  std::vector<kaldi::int32> values;
  is >> key;
  kaldi::int32 v;
  while (is >> v) values.push_back(v);
  return values;
}

std::vector<TimedWord> ReadTimedWords(const std::string &path) {
  std::ifstream is = Open(path);
  std::vector<TimedWord> words;
  // A record needs all three fields; the first malformed record ends the list.
  for (TimedWord w; is >> w.token >> w.start >> w.end;) words.push_back(w);
  return words;
}

void ReadTextMatrix(const std::string &path, kaldi::Matrix<kaldi::BaseFloat> *matrix) {
  std::ifstream is = Open(path);
  // false selects Kaldi's text form of the matrix.
  matrix->Read(is, false);
}

std::vector<std::string> JobWords(const std::string &job) {
  std::ifstream in = Open(JobDir(job) + "/words.txt");
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::unique_ptr<fst::VectorFst<fst::StdArc>> ReadFst(const std::string &path) {
  // OpenFst's Read returns null when it cannot read the file; that null becomes the named error.
  std::unique_ptr<fst::VectorFst<fst::StdArc>> fst(fst::VectorFst<fst::StdArc>::Read(path));
  if (!fst) Missing(path);
  return fst;
}

std::unique_ptr<fst::VectorFst<fst::StdArc>> ReadJobFst(const std::string &job, const std::string &name) {
  return ReadFst(JobDir(job) + "/" + name);
}

std::vector<std::vector<int>> ReadIlabels(const std::string &job) {
  std::ifstream in = Open(JobDir(job) + "/ilabels.txt");
  size_t count = 0;
  in >> count;
  std::vector<std::vector<int>> info;
  std::string token;
  while (info.size() < count && in >> token) {
    if (token != "[") break;
    std::vector<int> window;
    while (in >> token && token != "]") window.push_back(std::stoi(token));
    info.push_back(window);
  }
  return info;
}

const fst::SymbolTable &WordTable() {
  // Read once; if the lambda throws, the static is not initialised and the next call tries again,
  // so each caller sees the error.
  static const std::unique_ptr<fst::SymbolTable> table = [] {
    const std::string path = ModelDir() + "/OBRTAA_words.txt";
    std::unique_ptr<fst::SymbolTable> read(fst::SymbolTable::ReadText(path));
    if (!read) Missing(path);
    return read;
  }();
  return *table;
}

const fst::VectorFst<fst::StdArc> &Lexicon() {
  static const std::unique_ptr<fst::VectorFst<fst::StdArc>> lexicon(
      ReadFst(ModelDir() + "/OBRTAA_L_disambig.fst"));
  return *lexicon;
}

std::vector<int> DisambigPhones() { return ReadIntegers(ModelDir() + "/OBRTAA_phones_disambig.int"); }

fst::VectorFst<fst::StdArc> CompileChain(const std::vector<std::string> &words) {
  std::ostringstream text;
  for (size_t i = 0; i < words.size(); ++i)
    text << i << ' ' << i + 1 << ' ' << words[i] << ' ' << words[i] << " 1.0\n";
  text << words.size() << " 1.0\n";
  std::istringstream in(text.str());
  // Both label sides are resolved through WordTable, so a word missing from it does not compile
  // into the chain.
  fst::FstCompiler<fst::StdArc> compiler(in, "", &WordTable(), &WordTable(), nullptr, false, false,
                                         false, false);
  return compiler.Fst();
}

std::string LongestJob() {
  std::string best;
  size_t best_count = 0;
  for (const std::string &job : JobIds()) {
    const size_t count = JobWords(job).size();
    // Strict > keeps the first of equally long jobs in sorted order; with no jobs, or none with
    // words, the result is "".
    if (count > best_count) {
      best = job;
      best_count = count;
    }
  }
  return best;
}

const AcousticModel &Model() {
  // Allocated once and never freed, so the reference stays valid until the program exits.
  static const AcousticModel *model = [] {
    auto *m = new AcousticModel;
    kaldi::Input input(ModelDir() + "/OBRTAA_final.mdl", &m->binary);
    // The transition model and then the GMMs are read in this order from one stream, the order
    // they follow each other in the file.
    m->trans_model.Read(input.Stream(), m->binary);
    m->am_gmm.Read(input.Stream(), m->binary);
    return m;
  }();
  return *model;
}

const kaldi::ContextDependency &Tree() {
  static const kaldi::ContextDependency *tree = [] {
    auto *t = new kaldi::ContextDependency;
    bool binary = false;
    kaldi::Input input(ModelDir() + "/OBRTAA_tree.dat", &binary);
    t->Read(input.Stream(), binary);
    return t;
  }();
  return *tree;
}

void ExpectIdentical(const fst::VectorFst<fst::StdArc> &ours, const fst::VectorFst<fst::StdArc> &kaldi,
                     const std::string &what) {
  // State and arc counts come first, so a mismatch reports concrete numbers before the overall
  // Equal verdict.
  EXPECT_EQ(ours.NumStates(), kaldi.NumStates()) << what;
  EXPECT_EQ(fst::CountArcs(ours), fst::CountArcs(kaldi)) << what;
  // gtest evaluates the streamed message only on failure, so Isomorphic runs only when Equal
  // fails.
  EXPECT_TRUE(fst::Equal(ours, kaldi, kIsomorphicDelta))
      << what << " is not state-for-state equal to Kaldi's"
      << (fst::Isomorphic(ours, kaldi, kIsomorphicDelta) ? " (isomorphic)" : "");
}

}  // namespace reference
