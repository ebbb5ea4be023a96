// Minimum-Bayes-risk decoding of a lattice (Xu et al., "Minimum Bayes risk decoding and system
// combination based on a recursion for edit distance"): the word sequence of least expected word
// error, its confusion bins ("sausages") with posteriors, and begin/end frames per word.

#ifndef KALDI_LAT_SAUSAGES_H_
#define KALDI_LAT_SAUSAGES_H_

#include <utility>
#include <vector>

#include "base/kaldi-types.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

struct MinimumBayesRiskOptions {
  bool decode_mbr = true;       // iterate towards the MBR word sequence (else keep the best path's)
  bool print_silence = false;   // keep epsilon bins in the one-best output
  // Not in Kaldi: how many lattice nodes form one block of the forward pass's stored vectors
  // (see AlphaDashStore in sausages.cc). Results do not depend on it.
  int32 nodes_per_block = 64;
};

class MinimumBayesRisk {
 public:
  // The lattice's costs should already carry the acoustic scale wanted for the posteriors.
  explicit MinimumBayesRisk(const CompactLattice &clat, MinimumBayesRiskOptions opts = MinimumBayesRiskOptions());

  // The decoded word sequence (no epsilons unless print_silence).
  const std::vector<int32> &GetOneBest() const { return R_; }
  // Per word of GetOneBest(): its expected begin and end frame, overlaps between neighbours
  // resolved by splitting the shared span in proportion to the words' durations.
  const std::vector<std::pair<BaseFloat, BaseFloat>> &GetOneBestTimes() const { return one_best_times_; }
  const std::vector<BaseFloat> &GetOneBestConfidences() const { return one_best_confidences_; }
  // Per bin: (word, posterior) sorted by decreasing posterior; per bin and word its times; and the
  // posterior-weighted times of each bin.
  const std::vector<std::vector<std::pair<int32, BaseFloat>>> &GetSausageStats() const { return gamma_; }
  const std::vector<std::vector<std::pair<BaseFloat, BaseFloat>>> &GetTimes() const { return times_; }
  const std::vector<std::pair<BaseFloat, BaseFloat>> &GetSausageTimes() const { return sausage_times_; }
  // Expected word errors of the decoded sequence.
  BaseFloat GetBayesRisk() const { return static_cast<BaseFloat>(L_); }

 private:
  struct Arc {
    int32 word;
    int32 start_node;
    int32 end_node;
    BaseFloat loglike;
  };

  void PrepareLatticeAndInitR(const CompactLattice &clat_in);
  void MbrDecode();
  class VectorPool;
  class AlphaDashStore;
  // The forward recursion's vector of node n (alpha_dash, Q + 1 entries) from those of the
  // sources of the arcs into n, which `store` must hold.
  void ComputeAlphaDash(int32 n, int32 Q, const std::vector<double> &alpha, AlphaDashStore *store,
                        std::vector<double> *alpha_dash_arc) const;
  double EditDistance(int32 N, int32 Q, std::vector<double> *alpha, AlphaDashStore *alpha_dash,
                      std::vector<double> *alpha_dash_arc);
  void AccStats();
  int32 r(int32 q) const { return R_[q - 1]; }
  static double l(int32 a, int32 b, bool penalize = false) {
    if (a == b) return 0.0;
    return penalize ? 1.0 + kDelta : 1.0;
  }
  static void RemoveEps(std::vector<int32> *vec);
  static void NormalizeEps(std::vector<int32> *vec);

  // A small constant that breaks ties in favour of not inserting a word.
  static constexpr double kDelta = 1.0e-05;

  MinimumBayesRiskOptions opts_;
  std::vector<int32> R_;
  double L_ = 0.0;
  std::vector<std::vector<int32>> pre_;  // 1-based node -> indices of arcs entering it
  std::vector<Arc> arcs_;
  std::vector<int32> state_times_;       // 1-based node -> frame
  std::vector<std::vector<std::pair<int32, BaseFloat>>> gamma_;
  std::vector<std::vector<std::pair<BaseFloat, BaseFloat>>> times_;
  std::vector<std::pair<BaseFloat, BaseFloat>> sausage_times_;
  std::vector<std::pair<BaseFloat, BaseFloat>> one_best_times_;
  std::vector<BaseFloat> one_best_confidences_;
};

}  // namespace kaldi

#endif  // KALDI_LAT_SAUSAGES_H_
