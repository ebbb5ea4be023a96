// The n-best search of pronunciation prediction: the cheapest paths of a grapheme-phoneme
// lattice whose phoneme sequences differ, in order of cost. Phoneme clusters of the model
// ("K|S") count as their parts, and epsilon, tie and skip never count, so two paths that
// spell the same phonemes through different clusters or silent letters are one answer.
#ifndef QUORVALE_G2P_UNIQUE_PATH_SEARCH_H_
#define QUORVALE_G2P_UNIQUE_PATH_SEARCH_H_

#include <cstddef>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <fst/fst.h>
#include <fst/symbol-table.h>
#include <fst/weight.h>

// One predicted pronunciation. ILabels, OLabels and PathWeights follow the lattice arcs of
// the path in order (arcs with epsilon on both sides and no cost left out); Uniques holds
// the phoneme ids of the path with clusters split and epsilon, tie and skip dropped.
struct PathData {
  float PathWeight = 0.0f;
  std::vector<float> PathWeights;
  std::vector<int> ILabels;
  std::vector<int> OLabels;
  std::vector<int> Uniques;
};

namespace phonetisaurus {

// Clusters of a model symbol table. Ids 0, 1 and 2 are epsilon, the tie that joins the
// parts of a cluster and the skip; every later symbol spelled with the tie is a cluster.
struct ClusterTable {
  std::unordered_map<int, std::vector<int>> partsOf;  // every symbol from id 2 on
  std::map<std::vector<int>, int> clusterOf;          // inverse of partsOf
  std::size_t maxLength = 1;                          // longest cluster, in parts
};

ClusterTable LoadClusters(const fst::SymbolTable& symbols);

struct UniquePathOptions {
  int nbest = 1;            // distinct phoneme sequences wanted
  int beam = 10000;         // expansions allowed per lattice state, and complete paths read
  float threshold = 99.0f;  // partial paths costing more than the best plus this are pruned
  bool accumulate = false;  // log-add the cost of a repeated phoneme sequence to its first
  float delta = fst::kDelta;
};

// Paths in the order found, cheapest first; empty when the lattice has no successful path.
std::vector<PathData> ShortestUniquePaths(const fst::Fst<fst::StdArc>& lattice,
                                          const ClusterTable& outputClusters,
                                          const std::set<int>& vetoedLabels,
                                          const UniquePathOptions& options);

}  // namespace phonetisaurus

#endif  // QUORVALE_G2P_UNIQUE_PATH_SEARCH_H_
