// tests/asr/fstext/reference-graphs.h
//
// Access to the reference jobs: the graphs real Kaldi built for each job's words, and the
// model files they were built from. Shared by the graph-building tests.

#ifndef QUORVALE_TESTS_ASR_FSTEXT_REFERENCE_GRAPHS_H_
#define QUORVALE_TESTS_ASR_FSTEXT_REFERENCE_GRAPHS_H_

#include <fst/fstlib.h>
#include <fst/script/compile-impl.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace reference {

// QUORVALE_SHARED_DIR is supplied at compile time, and every path below is built from it by
// concatenation.
inline std::string SharedDir() { return QUORVALE_SHARED_DIR; }
inline std::string ModelDir() { return SharedDir() + "/reference/model/OBRTAA_Alignment_v2"; }
inline std::string JobDir(const std::string &job) { return SharedDir() + "/reference/jobs/" + job; }

// Every entry under jobs except "." and ".." is listed, with no check that it is a directory. A
// missing jobs directory gives an empty list. Sorting makes the order independent of readdir,
// which keeps test instance order and LongestJob's tie-breaking stable.
inline std::vector<std::string> JobIds() {
  std::vector<std::string> ids;
  const std::string dir = SharedDir() + "/reference/jobs";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ids.push_back(name);
    }
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Words are whitespace-separated tokens, and a missing file yields no words.
inline std::vector<std::string> JobWords(const std::string &job) {
  std::ifstream in(JobDir(job) + "/words.txt");
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A failed read wraps a null pointer; callers dereference the result without checking.
inline std::unique_ptr<fst::VectorFst<fst::StdArc>> ReadFst(const std::string &path) {
  return std::unique_ptr<fst::VectorFst<fst::StdArc>>(fst::VectorFst<fst::StdArc>::Read(path));
}

inline std::unique_ptr<fst::VectorFst<fst::StdArc>> ReadJobFst(const std::string &job,
                                                               const std::string &name) {
  return ReadFst(JobDir(job) + "/" + name);
}

// The function-local static reads the table once, on first use, and later calls share it; Lexicon
// below works the same way.
inline const fst::SymbolTable &WordTable() {
  static const std::unique_ptr<fst::SymbolTable> table(
      fst::SymbolTable::ReadText(ModelDir() + "/OBRTAA_words.txt"));
  return *table;
}

inline const fst::VectorFst<fst::StdArc> &Lexicon() {
  static const std::unique_ptr<fst::VectorFst<fst::StdArc>> lexicon(
      ReadFst(ModelDir() + "/OBRTAA_L_disambig.fst"));
  return *lexicon;
}

// Reading stops at the first token that is not an integer or at end of file, so a missing file
// gives an empty vector.
inline std::vector<int> ReadIntegers(const std::string &path) {
  std::ifstream in(path);
  std::vector<int> values;
  for (int v; in >> v;) values.push_back(v);
  return values;
}

inline std::vector<int> DisambigPhones() {
  return ReadIntegers(ModelDir() + "/OBRTAA_phones_disambig.int");
}

// ilabels.txt in Kaldi's text form: the count, then one "[ a b c ]" vector each.
inline std::vector<std::vector<int>> ReadIlabels(const std::string &job) {
  std::ifstream in(JobDir(job) + "/ilabels.txt");
  size_t count = 0;
  in >> count;
  std::vector<std::vector<int>> info;
  std::string token;
  // Reading stops after count vectors, at a token other than "[", or at end of file, so a short
  // file yields fewer than count. For example, "2 [ 0 ] [ 5 6 7 ]" gives {{0}, {5, 6, 7}}, and "[
  // ]" gives an empty window.
  while (info.size() < count && in >> token) {
    if (token != "[") break;
    std::vector<int> window;
    while (in >> token && token != "]") window.push_back(std::stoi(token));
    info.push_back(window);
  }
  return info;
}

// The word chain G as the reference built it: cost 1.0 per word and 1.0 final.
inline fst::VectorFst<fst::StdArc> CompileChain(const std::vector<std::string> &words) {
  // Words {a, b} produce "0 1 a a 1.0", "1 2 b b 1.0" and "2 1.0", a two-arc chain whose final
  // state is 2. An empty list leaves only state 0, final at 1.0. Both tapes map through the word
  // table.
  std::ostringstream text;
  for (size_t i = 0; i < words.size(); ++i)
    text << i << ' ' << i + 1 << ' ' << words[i] << ' ' << words[i] << " 1.0\n";
  text << words.size() << " 1.0\n";
  std::istringstream in(text.str());
  fst::FstCompiler<fst::StdArc> compiler(in, "", &WordTable(), &WordTable(), nullptr, false,
                                         false, false, false);
  return compiler.Fst();
}

// The longest reference job, by word count (the benchmark's job too).
inline std::string LongestJob() {
  std::string best;
  size_t best_count = 0;
  for (const std::string &job : JobIds()) {
    const size_t count = JobWords(job).size();
    if (count > best_count) {
      best = job;
      best_count = count;
    }
  }
  return best;
}

}  // namespace reference

#endif  // QUORVALE_TESTS_ASR_FSTEXT_REFERENCE_GRAPHS_H_
