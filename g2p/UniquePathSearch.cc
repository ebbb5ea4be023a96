// Best-first search over the reversed lattice, guided by the exact forward distance of
// every lattice state, so complete paths come out cheapest first. A path is read back only
// when complete, and kept only when its phoneme sequence is new.
#include "UniquePathSearch.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fst/arc.h>
#include <fst/float-weight.h>
#include <fst/queue.h>
#include <fst/reverse.h>
#include <fst/shortest-distance.h>
#include <fst/vector-fst.h>

namespace phonetisaurus {

namespace {

using Arc = fst::StdArc;
using StateId = Arc::StateId;
using Weight = Arc::Weight;

// Stands for the state after the final weight of the reversed lattice: the end of a path.
constexpr StateId kPathComplete = fst::kNoStateId;

std::vector<std::string> SplitAtTie(const std::string& symbol, const std::string& tie) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= symbol.size()) {
    const std::size_t at = symbol.find(tie, begin);
    const std::size_t stop = at == std::string::npos ? symbol.size() : at;
    if (stop > begin) parts.push_back(symbol.substr(begin, stop - begin));
    if (at == std::string::npos) break;
    begin = at + tie.size();
  }
  return parts;
}

// One node of the search tree: a path from the end of the lattice back to `state`.
struct SearchNode {
  StateId state;
  Weight cost;    // cost of the path so far
  int parent;     // node this one extends; -1 for the root
  Arc arc;        // the lattice arc between this node and its parent
};

// Heap order: a node's priority is its cost plus the exact remaining cost to the lattice
// start. A complete path loses ties against approximately equal partial paths, so that
// rounding in the weights never lets a worse complete path overtake a better one.
class CheaperFirst {
 public:
  CheaperFirst(const std::vector<SearchNode>& nodes, const std::vector<Weight>& remaining,
               float delta)
      : nodes_(nodes), remaining_(remaining), delta_(delta) {}

  // True when x comes out of the heap after y.
  bool operator()(int x, int y) const {
    const SearchNode& nx = nodes_[x];
    const SearchNode& ny = nodes_[y];
    const Weight wx = fst::Times(Remaining(nx.state), nx.cost);
    const Weight wy = fst::Times(Remaining(ny.state), ny.cost);
    const bool xComplete = nx.state == kPathComplete;
    const bool yComplete = ny.state == kPathComplete;
    if (xComplete && !yComplete) return less_(wy, wx) || fst::ApproxEqual(wx, wy, delta_);
    if (yComplete && !xComplete) return less_(wy, wx) && !fst::ApproxEqual(wx, wy, delta_);
    return less_(wy, wx);
  }

 private:
  Weight Remaining(StateId state) const {
    if (state == kPathComplete) return Weight::One();
    return static_cast<std::size_t>(state) < remaining_.size() ? remaining_[state]
                                                                : Weight::Zero();
  }

  const std::vector<SearchNode>& nodes_;
  const std::vector<Weight>& remaining_;
  const float delta_;
  fst::NaturalLess<Weight> less_;
};

void ExtendPath(PathData* path, const Arc& arc, const ClusterTable& outputClusters,
                const std::set<int>& vetoedLabels) {
  if (arc.ilabel == 0 && arc.olabel == 0 && arc.weight == Weight::One()) return;
  const auto parts = outputClusters.partsOf.find(arc.olabel);
  if (parts != outputClusters.partsOf.end()) {
    for (int part : parts->second) {
      if (vetoedLabels.count(part) == 0) path->Uniques.push_back(part);
    }
  }
  path->ILabels.push_back(arc.ilabel);
  path->OLabels.push_back(arc.olabel);
  path->PathWeights.push_back(arc.weight.Value());
  path->PathWeight += arc.weight.Value();
}

// The tree links each node to its parent, which lies nearer the lattice's end, so walking
// up from a complete node visits the path's arcs in lattice order.
PathData ReadPath(const std::vector<SearchNode>& nodes, int complete,
                  const ClusterTable& outputClusters, const std::set<int>& vetoedLabels) {
  PathData path;
  for (int node = complete; nodes[node].parent >= 0; node = nodes[node].parent) {
    ExtendPath(&path, nodes[node].arc, outputClusters, vetoedLabels);
  }
  return path;
}

}  // namespace

ClusterTable LoadClusters(const fst::SymbolTable& symbols) {
  ClusterTable table;
  const std::string tie = symbols.Find(1);
  for (const auto& item : symbols) {
    const int id = static_cast<int>(item.Label());
    if (id < 2) continue;
    const std::string symbol = item.Symbol();
    std::vector<int> parts;
    if (!tie.empty() && symbol.find(tie) != std::string::npos) {
      for (const std::string& part : SplitAtTie(symbol, tie)) {
        parts.push_back(static_cast<int>(symbols.Find(part)));
      }
      table.maxLength = std::max(table.maxLength, parts.size());
    } else {
      parts.push_back(id);
    }
    table.partsOf.emplace(id, parts);
    table.clusterOf.emplace(parts, id);
  }
  return table;
}

std::vector<PathData> ShortestUniquePaths(const fst::Fst<Arc>& lattice,
                                          const ClusterTable& outputClusters,
                                          const std::set<int>& vetoedLabels,
                                          const UniquePathOptions& options) {
  if (options.nbest <= 0 || lattice.Start() == fst::kNoStateId) return {};
  const std::size_t nbest = static_cast<std::size_t>(options.nbest);
  // A negative beam wraps to "no limit", as an unsigned count would.
  const std::size_t beam = static_cast<std::size_t>(options.beam);

  // Forward distances of the lattice, which are the remaining costs of the reversed one.
  std::vector<Weight> remaining;
  fst::AnyArcFilter<Arc> arcFilter;
  fst::AutoQueue<StateId> queue(lattice, &remaining, arcFilter);
  fst::ShortestDistanceOptions<Arc, fst::AutoQueue<StateId>, fst::AnyArcFilter<Arc>>
      distanceOptions(&queue, arcFilter, fst::kNoStateId, options.delta);
  fst::ShortestDistance(lattice, &remaining, distanceOptions);
  if (remaining.size() == 1 && !remaining[0].Member()) return {};

  // The reversed lattice has a new start state 0 leading to the old final states; lattice
  // state s is reversed state s + 1.
  fst::VectorFst<fst::ReverseArc<Arc>> reversed;
  fst::Reverse(lattice, &reversed);
  Weight best = Weight::Zero();
  for (fst::ArcIterator<fst::VectorFst<fst::ReverseArc<Arc>>> aiter(reversed, 0);
       !aiter.Done(); aiter.Next()) {
    const auto& arc = aiter.Value();
    const std::size_t state = static_cast<std::size_t>(arc.nextstate - 1);
    if (state < remaining.size()) {
      best = fst::Plus(best, fst::Times(arc.weight.Reverse(), remaining[state]));
    }
  }
  remaining.insert(remaining.begin(), best);

  const Weight threshold(options.threshold);
  const fst::NaturalLess<Weight> less;
  const StateId start = reversed.Start();
  if (start == fst::kNoStateId || static_cast<std::size_t>(start) >= remaining.size() ||
      remaining[start] == Weight::Zero() || less(threshold, Weight::One())) {
    return {};
  }
  const Weight limit = fst::Times(remaining[start], threshold);

  std::vector<SearchNode> nodes;
  nodes.push_back({start, Weight::One(), -1, Arc()});
  const CheaperFirst heapOrder(nodes, remaining, options.delta);
  std::vector<int> heap{0};
  // expansions[s + 1]: how often reversed state s was taken from the heap; [0] counts
  // complete paths.
  std::vector<std::size_t> expansions;

  std::vector<PathData> found;
  std::map<std::vector<int>, std::size_t> foundIndex;

  auto push = [&](StateId state, Weight cost, int parent, const Arc& arc) {
    nodes.push_back({state, cost, parent, arc});
    heap.push_back(static_cast<int>(nodes.size() - 1));
    std::push_heap(heap.begin(), heap.end(), heapOrder);
  };

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), heapOrder);
    const int node = heap.back();
    heap.pop_back();
    const StateId state = nodes[node].state;
    const Weight cost = nodes[node].cost;
    const bool complete = state == kPathComplete;

    const Weight toGo = complete ? Weight::One()
                        : static_cast<std::size_t>(state) < remaining.size() ? remaining[state]
                                                                             : Weight::Zero();
    if (less(limit, fst::Times(toGo, cost))) continue;

    const std::size_t slot = static_cast<std::size_t>(state + 1);
    if (expansions.size() <= slot) expansions.resize(slot + 1, 0);
    ++expansions[slot];

    if (complete) {
      PathData path = ReadPath(nodes, node, outputClusters, vetoedLabels);
      const auto known = foundIndex.find(path.Uniques);
      if (known == foundIndex.end()) {
        foundIndex.emplace(path.Uniques, found.size());
        found.push_back(std::move(path));
        if (found.size() >= nbest) break;
      } else if (options.accumulate) {
        PathData& first = found[known->second];
        first.PathWeight =
            fst::Plus(fst::LogWeight(first.PathWeight), fst::LogWeight(path.PathWeight)).Value();
      }
      if (expansions[slot] == beam) break;
      continue;
    }
    if (expansions[slot] > beam) continue;

    for (fst::ArcIterator<fst::VectorFst<fst::ReverseArc<Arc>>> aiter(reversed, state);
         !aiter.Done(); aiter.Next()) {
      const auto& reversedArc = aiter.Value();
      const Arc arc(reversedArc.ilabel, reversedArc.olabel, reversedArc.weight.Reverse(),
                    reversedArc.nextstate);
      push(reversedArc.nextstate, fst::Times(cost, arc.weight), node, arc);
    }
    const Weight finalWeight = reversed.Final(state).Reverse();
    if (finalWeight != Weight::Zero()) {
      push(kPathComplete, fst::Times(cost, finalWeight), node, Arc(0, 0, finalWeight, 0));
    }
  }
  return found;
}

}  // namespace phonetisaurus
