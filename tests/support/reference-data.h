// tests/support/reference-data.h
//
// The reference data real Kaldi made (QUORVALE_SHARED_DIR/reference: all of it, or the
// repository's subset laid out the same way) as the fidelity tests read it: where the jobs and
// the model live, readers for a job's files, the reference model loaded once per test program,
// and the comparison of our graphs with Kaldi's. A reader whose file cannot be read throws an
// exception naming the file, which fails the test that asked for it.

#ifndef QUORVALE_TESTS_SUPPORT_REFERENCE_DATA_H_
#define QUORVALE_TESTS_SUPPORT_REFERENCE_DATA_H_

#include <fst/fstlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gmm/am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "matrix/kaldi-matrix.h"
#include "tree/context-dep.h"

namespace reference {

std::string SharedDir();
std::string ModelDir();  // the model's data directory, without a trailing slash
std::string JobsDir();
std::string JobDir(const std::string &job);

// The reference job ids in order; with `holding`, only the jobs whose folder has that file.
std::vector<std::string> JobIds(const std::string &holding = "");
// The first of them.
std::string FirstJob();

// A job id as a gtest parameter name: every character but letters and digits becomes '_'.
std::string ParamName(const ::testing::TestParamInfo<std::string> &info);

// `path`, once it is known to name a file that is there.
std::string Existing(const std::string &path);
std::string ReadFileBytes(const std::string &path);
std::vector<int> ReadIntegers(const std::string &path);
// One line of a Kaldi text table, "key v1 v2 ...": the values.
std::vector<kaldi::int32> ReadKeyedIntegers(const std::string &path);
// "TOKEN start end" a line, in seconds: Kaldi's word times (words_times.txt) or the true
// times of the synthesized speech (timings.words).
struct TimedWord {
  std::string token;
  double start, end;
};
std::vector<TimedWord> ReadTimedWords(const std::string &path);
void ReadTextMatrix(const std::string &path, kaldi::Matrix<kaldi::BaseFloat> *matrix);

std::vector<std::string> JobWords(const std::string &job);
std::unique_ptr<fst::VectorFst<fst::StdArc>> ReadFst(const std::string &path);
std::unique_ptr<fst::VectorFst<fst::StdArc>> ReadJobFst(const std::string &job, const std::string &name);
// ilabels.txt in Kaldi's text form: the count, then one "[ a b c ]" vector each.
std::vector<std::vector<int>> ReadIlabels(const std::string &job);

const fst::SymbolTable &WordTable();
const fst::VectorFst<fst::StdArc> &Lexicon();
std::vector<int> DisambigPhones();
// The word chain G as the reference built it: cost 1.0 per word and 1.0 final.
fst::VectorFst<fst::StdArc> CompileChain(const std::vector<std::string> &words);
// The longest reference job, by word count (the benchmark's job too).
std::string LongestJob();

// OBRTAA_final.mdl, read once per program.
struct AcousticModel {
  kaldi::TransitionModel trans_model;
  kaldi::AmDiagGmm am_gmm;
  bool binary = false;  // the form the file was found in
};
const AcousticModel &Model();
// OBRTAA_tree.dat, read once per program.
const kaldi::ContextDependency &Tree();

// Same states and arcs as Kaldi's graph, weights within a small delta; says whether it is at
// least isomorphic when it is not equal.
void ExpectIdentical(const fst::VectorFst<fst::StdArc> &ours, const fst::VectorFst<fst::StdArc> &kaldi,
                     const std::string &what);

}  // namespace reference

#endif  // QUORVALE_TESTS_SUPPORT_REFERENCE_DATA_H_
