// Pruned lattice determinisation. Output states are subsets of input states, each element with
// a residual transition-id string and a residual weight; the work is a priority queue of
// (output state, word) transitions ordered by the best path cost through them, and transitions
// whose best path lies beyond the beam are never made. Because Plus keeps the better weight,
// each word sequence keeps only its best alignment.

#include "lat/determinize-lattice-pruned.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/kaldi-error.h"
#include "fstext/lattice-utils.h"
#include "hmm/transition-model.h"
#include "lat/lattice-functions.h"

namespace fst {

namespace {

using kaldi::int32;
using kaldi::Lattice;
using kaldi::LatticeArc;
using kaldi::LatticeWeight;
using kaldi::CompactLatticeArc;
using kaldi::CompactLatticeWeight;

typedef int32 StringId;
typedef LatticeArc::StateId InputStateId;
typedef int32 OutputStateId;
typedef LatticeArc::Label Label;

// Transition-id strings as a trie: every string is a node (parent, last label); equal strings
// share one id, so comparing and hashing strings is comparing ids, and a common prefix is a
// common ancestor. Children are found through an open-addressing table: determinisation looks
// up a child for nearly every label of every element it touches.
class StringRepository {
 public:
  // Node 0 is the empty string: the root, with parent -1 and length 0. Every slot of the table
  // starts empty (id kNoString).
  StringRepository() : slots_(kInitialSlots, Slot{0, kNoString}) { nodes_.push_back(Node{-1, 0, 0}); }
  static StringId EmptyString() { return 0; }

  // Returns the id of `s` extended by `label`, and makes a new node the first time that pair is
  // seen. Equal strings therefore always get equal ids.
  StringId Successor(StringId s, int32 label) {
    // The parent id fills the high 32 bits and the label the low 32 bits, so each (parent, label)
    // pair has exactly one key.
    const uint64 key = (static_cast<uint64>(static_cast<uint32>(s)) << 32) | static_cast<uint32>(label);
    size_t i = SlotOf(key);
    // Linear probing from the hashed slot until the key or an empty slot is found. The mask wraps
    // the index because the table size is a power of two. Growth keeps the table at most half
    // full, so an empty slot always exists.
    for (; slots_[i].id != kNoString; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].key == key) return slots_[i].id;
    // A new node's id is its index in nodes_, and its length is its parent's length plus one.
    StringId id = static_cast<StringId>(nodes_.size());
    nodes_.push_back(Node{s, label, nodes_[s].length + 1});
    slots_[i] = Slot{key, id};
    // Grows once nodes outnumber half the slots. For example, with 1024 slots it grows when nodes_
    // reaches 513 entries, the root included.
    if (2 * nodes_.size() > slots_.size()) Grow();
    return id;
  }
  // Appends b's labels one at a time onto a, walking down the trie, so the cost is linear in the
  // length of b. It uses scratch_, as RemovePrefix does.
  StringId Concatenate(StringId a, StringId b) {
    if (b == EmptyString()) return a;
    ConvertToVector(b, &scratch_);
    for (int32 label : scratch_) a = Successor(a, label);
    return a;
  }
  // Walks from the node up to the root and fills `out` from the back, so `out` holds the labels
  // first to last. The empty string gives an empty vector.
  void ConvertToVector(StringId s, std::vector<int32> *out) const {
    out->resize(nodes_[s].length);
    for (int32 i = nodes_[s].length - 1; i >= 0; i--, s = nodes_[s].parent) (*out)[i] = nodes_[s].label;
  }
  int32 Length(StringId s) const { return nodes_[s].length; }
  // The longest common prefix of two strings: their deepest common ancestor.
  StringId CommonPrefix(StringId a, StringId b) const {
    while (nodes_[a].length > nodes_[b].length) a = nodes_[a].parent;
    while (nodes_[b].length > nodes_[a].length) b = nodes_[b].parent;
    // Once both are at equal depth, they step up together until they meet; the shared root
    // guarantees a meeting. For example, [4,7,9] and [4,7,2] both step up once and meet at [4,7].
    while (a != b) {
      a = nodes_[a].parent;
      b = nodes_[b].parent;
    }
    return a;
  }
  // The trie shares prefixes, not suffixes, so the remaining suffix is rebuilt from the root. This
  // requires prefix_len <= Length(s). For example, [5,7,9] with prefix_len 1 becomes
  // Successor(Successor(0, 7), 9).
  StringId RemovePrefix(StringId s, int32 prefix_len) {
    if (prefix_len == 0) return s;
    if (prefix_len == nodes_[s].length) return EmptyString();
    ConvertToVector(s, &scratch_);
    StringId ans = EmptyString();
    for (size_t i = prefix_len; i < scratch_.size(); i++) ans = Successor(ans, scratch_[i]);
    return ans;
  }
  // An estimate kept as the memory limit has always counted it, so runs stop where they did.
  size_t MemSize() const { return nodes_.size() * (sizeof(Node) + 2 * sizeof(uint64) + 16); }

 private:
  // Marks an empty slot, and is also the root's parent.
  static constexpr StringId kNoString = -1;
  static constexpr size_t kInitialSlots = 1024;  // a power of two, as every size of the table
  // One trie node: the string is the parent's string followed by `label`, and `length` counts its
  // labels.
  struct Node {
    StringId parent;
    int32 label;
    int32 length;
  };
  // `key` is the packed (parent, label) pair that Successor looks up.
  struct Slot {
    uint64 key;
    StringId id;  // kNoString: empty
  };
  // Multiplies the key by a fixed odd constant, keeps the upper half of the 64-bit product and
  // masks it to the table size.
  size_t SlotOf(uint64 key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  // Doubles the table and reinserts every occupied slot. Nodes and ids are untouched, so StringIds
  // stay valid across growth.
  void Grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{0, kNoString});
    old.swap(slots_);
    for (const Slot &slot : old) {
      if (slot.id == kNoString) continue;
      size_t i = SlotOf(slot.key);
      while (slots_[i].id != kNoString) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  // Indexed by StringId and never shrunk, so every id handed out stays valid for the repository's
  // lifetime.
  std::vector<Node> nodes_;
  std::vector<Slot> slots_;
  // Shared buffer for Concatenate and RemovePrefix, so that they need not allocate on each call.
  std::vector<int32> scratch_;
};

// One member of a subset: an input state, plus the transition-id string and weight still owed on
// the way to it after the output arcs so far.
struct Element {
  InputStateId state;
  StringId string;
  LatticeWeight weight;
  // An exact comparison. EpsilonClosure uses it to tell a stale queue copy from the current
  // member.
  bool operator!=(const Element &other) const {
    return state != other.state || string != other.string || weight != other.weight;
  }
  // Orders on state only. Subsets are sorted this way before hashing, so subsets with equal
  // members also have the same order.
  bool operator<(const Element &other) const { return state < other.state; }
};

// Hashes states and string ids but not weights, because SubsetEqual compares weights only
// approximately. Subsets equal within delta must land on the same hash.
struct SubsetKey {
  size_t operator()(const std::vector<Element> *subset) const {
    size_t hash = 0, factor = 1;
    for (const Element &e : *subset) {
      // Each earlier term is multiplied by every later factor, so the hash depends on element
      // order. size_t overflow simply wraps.
      hash *= factor;
      hash += static_cast<size_t>(e.state) + 103333u * static_cast<size_t>(e.string);
      factor *= 23531;
    }
    return hash;
  }
};

// Equal means the same length and, position by position, the same state and string id, with
// weights within `delta` by ApproxEqual.
struct SubsetEqual {
  explicit SubsetEqual(float delta) : delta(delta) {}
  bool operator()(const std::vector<Element> *s1, const std::vector<Element> *s2) const {
    if (s1->size() != s2->size()) return false;
    for (size_t i = 0; i < s1->size(); i++) {
      const Element &a = (*s1)[i], &b = (*s2)[i];
      if (a.state != b.state || a.string != b.string || !ApproxEqual(a.weight, b.weight, delta)) return false;
    }
    return true;
  }
  float delta;
};

class LatticeDeterminizerPruned {
 public:
  // Both subset maps start with 3 buckets and share the same delta for weight equality.
  LatticeDeterminizerPruned(const ExpandedFst<LatticeArc> &ifst, double beam, const DeterminizeLatticePrunedOptions &opts)
      : ifst_(ifst),
        beam_(beam),
        opts_(opts),
        minimal_hash_(3, SubsetKey(), SubsetEqual(opts.delta)),
        initial_hash_(3, SubsetKey(), SubsetEqual(opts.delta)) {}

  // Frees the tasks still queued after an early stop, and the key vectors that initial_hash_ owns.
  // The keys of minimal_hash_ belong to the OutputStates.
  ~LatticeDeterminizerPruned() {
    while (!queue_.empty()) {
      delete queue_.top();
      queue_.pop();
    }
    for (auto &entry : initial_hash_) delete entry.first;
  }

  // Returns false when it stopped early; effective_beam then says how far it got.
  bool Determinize(double *effective_beam) {
    // Seeds output state 0 and its tasks, then repeatedly pops the cheapest pending transition.
    // Processing a task can create states, which push further tasks.
    InitializeDeterminization();
    while (!queue_.empty()) {
      // The limits are checked before popping, so a stop leaves the cheapest undone task on top to
      // measure how far the search got.
      Task *task = queue_.top();
      // Each processed task adds exactly one arc, so the memory check runs on every tenth task,
      // including the first (num_arcs_ == 0).
      if ((opts_.max_states > 0 && static_cast<int>(output_states_.size()) > opts_.max_states) ||
          (opts_.max_arcs > 0 && num_arcs_ > opts_.max_arcs) || (num_arcs_ % 10 == 0 && !CheckMemoryUsage())) {
        *effective_beam = task->priority_cost - backward_costs_[ifst_.Start()];
        KALDI_VLOG(1) << "Lattice determinization terminated early, effective beam " << *effective_beam;
        return false;
      }
      queue_.pop();
      ProcessTransition(task->state, task->label, &task->subset);
      delete task;
    }
    *effective_beam = beam_;
    return true;
  }

  // One output state per subset found, state 0 the start; false, with no start, when none was.
  template <class OutArc>
  bool AddOutputStates(MutableFst<OutArc> *ofst) const {
    // Output state ids match indices into output_states_. The start is 0 because
    // InitializeDeterminization creates it first.
    ofst->DeleteStates();
    const OutputStateId num_states = static_cast<OutputStateId>(output_states_.size());
    if (num_states == 0) {
      ofst->SetStart(kNoStateId);
      return false;
    }
    for (OutputStateId s = 0; s < num_states; s++) ofst->AddState();
    ofst->SetStart(0);
    return true;
  }

  // Each TempArc becomes one compact arc carrying its whole transition-id string in the weight,
  // with the label on both sides. TempArcs with kNoStateId become final weights.
  void Output(MutableFst<CompactLatticeArc> *ofst) const {
    if (!AddOutputStates(ofst)) return;
    const OutputStateId num_states = static_cast<OutputStateId>(output_states_.size());
    std::vector<int32> seq;
    for (OutputStateId s = 0; s < num_states; s++) {
      for (const TempArc &temp_arc : output_states_[s]->arcs) {
        repository_.ConvertToVector(temp_arc.string, &seq);
        CompactLatticeWeight weight(temp_arc.weight, seq);
        if (temp_arc.nextstate == kNoStateId)
          ofst->SetFinal(s, weight);
        else
          ofst->AddArc(s, CompactLatticeArc(temp_arc.ilabel, temp_arc.ilabel, weight, temp_arc.nextstate));
      }
    }
  }

  // State-level output: each string becomes a chain of arcs, the label and weight on the first.
  void Output(MutableFst<LatticeArc> *ofst) const {
    // The new chain states are appended after all determinised states, so their ids exceed those
    // of their sources.
    if (!AddOutputStates(ofst)) return;
    const OutputStateId num_states = static_cast<OutputStateId>(output_states_.size());
    std::vector<int32> seq;
    for (OutputStateId s = 0; s < num_states; s++) {
      for (const TempArc &temp_arc : output_states_[s]->arcs) {
        repository_.ConvertToVector(temp_arc.string, &seq);
        // A final weight becomes a chain of input-epsilon arcs ending in a final state. For
        // example, seq [4,9] gives s -(0:4/w)-> n1 -(0:9/One)-> n2 with Final(n2) = One. An empty
        // seq gives Final(s) = w.
        if (temp_arc.nextstate == kNoStateId) {
          OutputStateId cur = s;
          for (size_t i = 0; i < seq.size(); i++) {
            OutputStateId next = ofst->AddState();
            ofst->AddArc(cur, LatticeArc(0, seq[i], i == 0 ? temp_arc.weight : LatticeWeight::One(), next));
            cur = next;
          }
          ofst->SetFinal(cur, seq.empty() ? temp_arc.weight : LatticeWeight::One());
        } else {
          // A word arc becomes a chain whose last arc reaches nextstate. For example, label 12
          // with seq [4,9] gives s -(12:4/w)-> n1 -(0:9/One)-> nextstate. An empty seq gives the
          // single arc s -(12:0/w)-> nextstate.
          OutputStateId cur = s;
          for (size_t i = 0; i + 1 < seq.size(); i++) {
            OutputStateId next = ofst->AddState();
            ofst->AddArc(cur, LatticeArc(i == 0 ? temp_arc.ilabel : 0, seq[i],
                                         i == 0 ? temp_arc.weight : LatticeWeight::One(), next));
            cur = next;
          }
          ofst->AddArc(cur, LatticeArc(seq.size() <= 1 ? temp_arc.ilabel : 0, seq.empty() ? 0 : seq.back(),
                                       seq.size() <= 1 ? temp_arc.weight : LatticeWeight::One(),
                                       temp_arc.nextstate));
        }
      }
    }
  }

 private:
  // An output arc held until Output. `string` is the arc's full transition-id string and `weight`
  // its full weight.
  struct TempArc {
    Label ilabel;
    StringId string;
    OutputStateId nextstate;  // kNoStateId marks a final weight
    LatticeWeight weight;
  };
  // `minimal_subset` decides the state's identity through minimal_hash_. `forward_cost` is the
  // cost of the path by which the state was first reached.
  struct OutputState {
    OutputState(const std::vector<Element> &subset, double forward_cost)
        : minimal_subset(subset), forward_cost(forward_cost) {}
    std::vector<Element> minimal_subset;
    std::vector<TempArc> arcs;
    double forward_cost;
  };
  // A transition not yet made: output state `state` on word `label`. Its subset is not yet
  // normalised, and `priority_cost` is the best total path cost through it.
  struct Task {
    OutputStateId state;
    Label label;
    std::vector<Element> subset;
    double priority_cost;
  };
  // std::priority_queue puts the largest element first under its comparator, so "greater" leaves
  // the lowest priority_cost on top.
  struct TaskCompare {
    bool operator()(const Task *t1, const Task *t2) const { return t1->priority_cost > t2->priority_cost; }
  };

  static double Cost(const LatticeWeight &w) { return ConvertToCost(w); }

  // Returns 1 when (a_w, a_str) is better and -1 when it is worse. Weights decide first. Ties go
  // to the shorter string and then to the smaller labels. This gives a fixed order that does not
  // depend on how ids were assigned.
  int Compare(const LatticeWeight &a_w, StringId a_str, const LatticeWeight &b_w, StringId b_str) const {
    int weight_comp = fst::Compare(a_w, b_w);
    if (weight_comp != 0) return weight_comp;
    // Trie sharing makes equal ids mean equal strings, so the vectors are built only when the ids
    // differ.
    if (a_str == b_str) return 0;
    std::vector<int32> a_vec, b_vec;
    repository_.ConvertToVector(a_str, &a_vec);
    repository_.ConvertToVector(b_str, &b_vec);
    if (a_vec.size() > b_vec.size()) return -1;
    if (a_vec.size() < b_vec.size()) return 1;
    for (size_t i = 0; i < a_vec.size(); i++) {
      if (a_vec[i] < b_vec[i]) return -1;
      if (a_vec[i] > b_vec[i]) return 1;
    }
    return 0;
  }

  // A max_mem of zero or below turns the check off. The total combines the repository estimate
  // with counts of arcs and subset elements made so far.
  bool CheckMemoryUsage() const {
    if (opts_.max_mem <= 0) return true;
    size_t total = repository_.MemSize() + num_arcs_ * sizeof(TempArc) + num_elems_ * sizeof(Element);
    if (total > static_cast<size_t>(opts_.max_mem)) {
      KALDI_VLOG(2) << "Lattice determinization used " << total << " bytes, above " << opts_.max_mem;
      return false;
    }
    return true;
  }

  // Caches per input state: -1 unknown, 0 no, 1 yes. The cache grows on demand to cover `state`.
  bool IsIsymbolOrFinal(InputStateId state) {
    if (static_cast<size_t>(state) >= isymbol_or_final_.size()) isymbol_or_final_.resize(state + 1, -1);
    signed char &cached = isymbol_or_final_[state];
    if (cached == -1) {
      cached = ifst_.Final(state) != LatticeWeight::Zero() ? 1 : 0;
      // The scan stops at the first non-epsilon arc with non-zero weight. A final state is marked
      // before any arc is read.
      for (ArcIterator<ExpandedFst<LatticeArc>> aiter(ifst_, state); cached == 0 && !aiter.Done(); aiter.Next())
        if (aiter.Value().ilabel != 0 && aiter.Value().weight != LatticeWeight::Zero()) cached = 1;
    }
    return cached == 1;
  }

  // Computes the best cost from each state to a final state. Working from the highest state id
  // down is valid only because the input is topologically sorted, so every nextstate > s has
  // already been done.
  void ComputeBackwardWeight() {
    InputStateId num_states = ifst_.NumStates();
    backward_costs_.assign(num_states, std::numeric_limits<double>::infinity());
    for (InputStateId s = num_states - 1; s >= 0; s--) {
      double cost = Cost(ifst_.Final(s));
      for (ArcIterator<ExpandedFst<LatticeArc>> aiter(ifst_, s); !aiter.Done(); aiter.Next()) {
        const LatticeArc &arc = aiter.Value();
        // `<=` also rejects self-loops, which topological order cannot hold.
        if (arc.nextstate <= s) KALDI_ERR << "Lattice determinization requires a topologically sorted input";
        cost = std::min(cost, Cost(arc.weight) + backward_costs_[arc.nextstate]);
      }
      backward_costs_[s] = cost;
    }
    // Without a start state, cutoff_ stays infinite.
    if (ifst_.Start() == kNoStateId) return;
    double best_cost = backward_costs_[ifst_.Start()];
    if (best_cost == std::numeric_limits<double>::infinity()) KALDI_WARN << "Total weight of input lattice is zero.";
    // Paths costing more than best + beam are pruned. For example, best 100 and beam 8 give a
    // cutoff of 108.
    cutoff_ = best_cost + beam_;
  }

  // Follows input-epsilon arcs; of two paths to one state the better keeps its string. The
  // closure's members are found through closure_slot_ (by input state), which is left all -1.
  void EpsilonClosure(std::vector<Element> *subset) {
    // The queue and member buffers are reused across calls to avoid reallocation.
    std::vector<Element> &queue = closure_queue_;
    std::vector<Element> &members = closure_members_;
    if (closure_slot_.size() < static_cast<size_t>(ifst_.NumStates())) closure_slot_.resize(ifst_.NumStates(), -1);
    queue.clear();
    members.clear();
    // When the input holds one state twice, the later element overwrites the member, but both
    // copies go on the queue.
    for (const Element &e : *subset) {
      queue.push_back(e);
      int32 &slot = closure_slot_[e.state];
      if (slot == -1) {
        slot = static_cast<int32>(members.size());
        members.push_back(e);
      } else {
        members[slot] = e;
      }
    }
    bool replaced_elems = false;
    int counter = 0;
    for (size_t head = 0; head < queue.size(); head++) {
      const Element elem = queue[head];
      // Checking is needed only after some member was replaced, since only then can queue copies
      // differ from members.
      if (replaced_elems && members[closure_slot_[elem.state]] != elem) continue;  // a stale copy
      // max_loop bounds the number of queue entries expanded. Exceeding it throws through
      // KALDI_ERR.
      if (opts_.max_loop > 0 && counter++ > opts_.max_loop)
        KALDI_ERR << "Lattice determinization aborted since looped more than " << opts_.max_loop
                  << " times during epsilon closure.";
      for (ArcIterator<ExpandedFst<LatticeArc>> aiter(ifst_, elem.state); !aiter.Done(); aiter.Next()) {
        const LatticeArc &arc = aiter.Value();
        // Only input-epsilon arcs with non-zero weight extend the closure.
        if (arc.ilabel != 0 || arc.weight == LatticeWeight::Zero()) continue;
        Element next_elem;
        next_elem.state = arc.nextstate;
        next_elem.weight = Times(elem.weight, arc.weight);
        int32 &slot = closure_slot_[next_elem.state];
        if (slot == -1) {
          next_elem.string = arc.olabel == 0 ? elem.string : repository_.Successor(elem.string, arc.olabel);
          slot = static_cast<int32>(members.size());
          members.push_back(next_elem);
          queue.push_back(next_elem);
        } else if (fst::Compare(next_elem.weight, members[slot].weight) == 1) {
          next_elem.string = arc.olabel == 0 ? elem.string : repository_.Successor(elem.string, arc.olabel);
          members[slot] = next_elem;
          queue.push_back(next_elem);
          replaced_elems = true;
        }
      }
    }
    // Resetting each member's slot restores the all -1 state the next call relies on.
    for (const Element &e : members) closure_slot_[e.state] = -1;
    subset->assign(members.begin(), members.end());
    // The hash keys need subsets ordered by state.
    std::sort(subset->begin(), subset->end());
  }

  // Keeps only the states with word arcs or final weights: they alone decide the future.
  void ConvertToMinimal(std::vector<Element> *subset) {
    // Compacts in place and keeps the sorted order.
    auto out = subset->begin();
    for (auto in = subset->begin(); in != subset->end(); ++in)
      if (IsIsymbolOrFinal(in->state)) *out++ = *in;
    subset->resize(out - subset->begin());
  }

  // Takes out the best weight and the common string prefix of the elements.
  void NormalizeSubset(std::vector<Element> *elems, LatticeWeight *tot_weight, StringId *common_str) {
    // An empty subset yields an empty prefix and a Zero weight.
    if (elems->empty()) {
      KALDI_WARN << "empty subset";
      *common_str = StringRepository::EmptyString();
      *tot_weight = LatticeWeight::Zero();
      return;
    }
    // Plus keeps the better weight, so the total is the best element's weight. Dividing by it
    // leaves that element at One. For example, costs 3 and 5 give a total of 3 and residuals 0 and
    // 2. Strings [4,7] and [4,9] give the prefix [4] and residuals [7] and [9].
    StringId common_prefix = (*elems)[0].string;
    LatticeWeight weight = (*elems)[0].weight;
    for (size_t i = 1; i < elems->size(); i++) {
      weight = Plus(weight, (*elems)[i].weight);
      common_prefix = repository_.CommonPrefix(common_prefix, (*elems)[i].string);
    }
    KALDI_ASSERT(weight != LatticeWeight::Zero());
    int32 prefix_len = repository_.Length(common_prefix);
    for (Element &e : *elems) {
      e.weight = Divide(e.weight, weight, DIVIDE_LEFT);
      e.string = repository_.RemovePrefix(e.string, prefix_len);
    }
    *common_str = common_prefix;
    *tot_weight = weight;
  }

  // Of elements with the same state (the subset is sorted on state) keeps the better one.
  void MakeSubsetUnique(std::vector<Element> *subset) {
    // Needs the subset sorted on state. Each run of equal states collapses, in place, into its
    // first slot.
    auto cur_in = subset->begin(), cur_out = cur_in, end = subset->end();
    size_t num_out = 0;
    while (cur_in != end) {
      if (cur_in != cur_out) *cur_out = *cur_in;
      ++cur_in;
      while (cur_in != end && cur_in->state == cur_out->state) {
        // Compare breaks weight ties by string, so the survivor does not depend on the input
        // order.
        if (Compare(cur_in->weight, cur_in->string, cur_out->weight, cur_out->string) == 1) {
          cur_out->weight = cur_in->weight;
          cur_out->string = cur_in->string;
        }
        ++cur_in;
      }
      ++cur_out;
      num_out++;
    }
    subset->resize(num_out);
  }

  // Finding the subset returns the existing state. Otherwise a new state is made and its final
  // weight and outgoing tasks are worked out at once. A state keeps the forward cost of its first
  // discovery.
  OutputStateId MinimalToStateId(const std::vector<Element> &subset, double forward_cost) {
    auto iter = minimal_hash_.find(&subset);
    if (iter != minimal_hash_.end()) return iter->second;
    OutputStateId state_id = static_cast<OutputStateId>(output_states_.size());
    output_states_.emplace_back(new OutputState(subset, forward_cost));
    // The key points into the OutputState's own copy. unique_ptr keeps that address fixed when
    // output_states_ reallocates.
    minimal_hash_[&output_states_.back()->minimal_subset] = state_id;
    num_elems_ += subset.size();
    ProcessFinal(state_id);
    ProcessTransitions(state_id);
    return state_id;
  }

  // Caches on the subset as it was before closure and normalisation, so a repeated subset skips
  // that work. It reports the weight and string taken out by normalisation, which the caller moves
  // onto its arc.
  OutputStateId InitialToStateId(const std::vector<Element> &subset_in, double forward_cost,
                                 LatticeWeight *remaining_weight, StringId *common_prefix) {
    auto iter = initial_hash_.find(&subset_in);
    if (iter != initial_hash_.end()) {
      *remaining_weight = iter->second.weight;
      *common_prefix = iter->second.string;
      return iter->second.state;
    }
    std::vector<Element> subset(subset_in);
    EpsilonClosure(&subset);
    ConvertToMinimal(&subset);
    Element elem;
    NormalizeSubset(&subset, &elem.weight, &elem.string);
    // The destination's forward cost includes what normalisation moved onto the arc reaching it.
    forward_cost += Cost(elem.weight);
    OutputStateId ans = MinimalToStateId(subset, forward_cost);
    *remaining_weight = elem.weight;
    *common_prefix = elem.string;
    elem.state = ans;
    // The key is a heap copy owned by initial_hash_ and freed in the destructor.
    initial_hash_[new std::vector<Element>(subset_in)] = elem;
    num_elems_ += subset_in.size();
    return ans;
  }

  // Of the elements with a non-zero final weight, keeps the best one by Compare. Its residual
  // string goes on the final TempArc.
  void ProcessFinal(OutputStateId output_state_id) {
    OutputState &state = *output_states_[output_state_id];
    StringId final_string = StringRepository::EmptyString();
    LatticeWeight final_weight = LatticeWeight::Zero();
    bool is_final = false;
    for (const Element &elem : state.minimal_subset) {
      LatticeWeight this_final_weight = Times(elem.weight, ifst_.Final(elem.state));
      if (this_final_weight != LatticeWeight::Zero() &&
          (!is_final || Compare(this_final_weight, elem.string, final_weight, final_string) == 1)) {
        is_final = true;
        final_weight = this_final_weight;
        final_string = elem.string;
      }
    }
    // The final weight is kept only within the beam.
    if (is_final && Cost(final_weight) + state.forward_cost <= cutoff_) {
      state.arcs.push_back(TempArc{0, final_string, kNoStateId, final_weight});
      num_arcs_++;
    }
  }

  // Makes one successor element per word arc of every member, then one task per word label. Tasks
  // costlier than the cutoff are dropped.
  void ProcessTransitions(OutputStateId output_state_id) {
    std::vector<std::pair<Label, Element>> &all_elems = all_elems_tmp_;
    all_elems.clear();
    {
      const std::vector<Element> &minimal_subset = output_states_[output_state_id]->minimal_subset;
      for (const Element &elem : minimal_subset) {
        for (ArcIterator<ExpandedFst<LatticeArc>> aiter(ifst_, elem.state); !aiter.Done(); aiter.Next()) {
          const LatticeArc &arc = aiter.Value();
          if (arc.ilabel == 0 || arc.weight == LatticeWeight::Zero()) continue;
          Element next_elem;
          next_elem.state = arc.nextstate;
          next_elem.weight = Times(elem.weight, arc.weight);
          next_elem.string = arc.olabel == 0 ? elem.string : repository_.Successor(elem.string, arc.olabel);
          all_elems.emplace_back(arc.ilabel, next_elem);
        }
      }
    }
    // Sorting by label and then by state makes each label's elements contiguous and state-sorted,
    // as MakeSubsetUnique needs.
    std::sort(all_elems.begin(), all_elems.end(),
              [](const std::pair<Label, Element> &p1, const std::pair<Label, Element> &p2) {
                if (p1.first != p2.first) return p1.first < p2.first;
                return p1.second.state < p2.second.state;
              });
    double forward_cost = output_states_[output_state_id]->forward_cost;
    auto cur = all_elems.begin(), end = all_elems.end();
    while (cur != end) {
      std::unique_ptr<Task> task(new Task);
      Label ilabel = cur->first;
      task->state = output_state_id;
      task->label = ilabel;
      task->priority_cost = std::numeric_limits<double>::infinity();
      for (; cur != end && cur->first == ilabel; ++cur) {
        task->subset.push_back(cur->second);
        // The priority is the cheapest full path through the transition. For example, forward cost
        // 10, element cost 2 and backward cost 5 give 17.
        task->priority_cost =
            std::min(task->priority_cost, Cost(cur->second.weight) + backward_costs_[cur->second.state]);
      }
      task->priority_cost += forward_cost;
      // The unique_ptr frees the task skipped here.
      if (task->priority_cost > cutoff_) continue;  // beyond the beam: never done
      MakeSubsetUnique(&task->subset);
      queue_.push(task.release());
    }
    all_elems.clear();
  }

  // Normalisation moves the best weight and the common string prefix onto the arc. Whatever the
  // destination's own normalisation took out is appended after them, so the arc's weight and
  // string cover all that was removed.
  void ProcessTransition(OutputStateId output_state_id, Label ilabel, std::vector<Element> *subset) {
    double forward_cost = output_states_[output_state_id]->forward_cost;
    StringId common_str;
    LatticeWeight tot_weight;
    NormalizeSubset(subset, &tot_weight, &common_str);
    forward_cost += Cost(tot_weight);
    LatticeWeight next_tot_weight;
    StringId next_common_str;
    // This may create `nextstate`, which in turn pushes new tasks.
    OutputStateId nextstate = InitialToStateId(*subset, forward_cost, &next_tot_weight, &next_common_str);
    common_str = repository_.Concatenate(common_str, next_common_str);
    tot_weight = Times(tot_weight, next_tot_weight);
    output_states_[output_state_id]->arcs.push_back(TempArc{ilabel, common_str, nextstate, tot_weight});
    num_arcs_++;
  }

  void InitializeDeterminization() {
    // A second argument of true makes Properties compute the property when it is not already
    // known.
    if (ifst_.Properties(kTopSorted, true) == 0)
      KALDI_ERR << "Input lattice must be topologically sorted.";
    ComputeBackwardWeight();
    InputStateId start_id = ifst_.Start();
    if (start_id == kNoStateId) return;
    // The start subset is not normalised, so the output needs no extra initial state.
    std::vector<Element> subset(1);
    subset[0].state = start_id;
    subset[0].weight = LatticeWeight::One();
    subset[0].string = StringRepository::EmptyString();
    EpsilonClosure(&subset);
    ConvertToMinimal(&subset);
    output_states_.emplace_back(new OutputState(subset, 0.0));
    num_elems_ += subset.size();
    minimal_hash_[&output_states_[0]->minimal_subset] = 0;
    ProcessFinal(0);
    ProcessTransitions(0);
  }

  // Held by reference, so the input must outlive the determiniser.
  const ExpandedFst<LatticeArc> &ifst_;
  double beam_;
  DeterminizeLatticePrunedOptions opts_;
  // Stays infinite when the input has no start state.
  double cutoff_ = std::numeric_limits<double>::infinity();
  std::vector<double> backward_costs_;
  std::vector<signed char> isymbol_or_final_;
  StringRepository repository_;
  // unique_ptr keeps each OutputState at a fixed address, because minimal_hash_ keys point into
  // them.
  std::vector<std::unique_ptr<OutputState>> output_states_;
  std::unordered_map<const std::vector<Element> *, OutputStateId, SubsetKey, SubsetEqual> minimal_hash_;
  std::unordered_map<const std::vector<Element> *, Element, SubsetKey, SubsetEqual> initial_hash_;
  std::priority_queue<Task *, std::vector<Task *>, TaskCompare> queue_;
  std::vector<std::pair<Label, Element>> all_elems_tmp_;
  std::vector<int32> closure_slot_;  // EpsilonClosure's working space, kept between calls
  std::vector<Element> closure_queue_;
  std::vector<Element> closure_members_;
  // Counts TempArcs, final weights included. It is checked against max_arcs and used in the memory
  // estimate.
  int num_arcs_ = 0;
  size_t num_elems_ = 0;
};

// Runs the determiniser, retrying on a pruned copy of the input when it stopped far short of
// the beam (at most ten tries, the beam shrinking by at most half each time). `ofst` may be
// `ifst` itself: the input is read (or copied for a retry) before any output is written.
template <class OutArc>
bool DeterminizeLatticePrunedImpl(const ExpandedFst<LatticeArc> &ifst, double beam, MutableFst<OutArc> *ofst,
                                  const DeterminizeLatticePrunedOptions &opts) {
  // The symbol tables are copied first, so they are set on every return path.
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
  // An empty input gives an empty output and counts as success.
  if (ifst.NumStates() == 0) {
    ofst->DeleteStates();
    return true;
  }
  KALDI_ASSERT(opts.retry_cutoff >= 0.0 && opts.retry_cutoff < 1.0);
  const int32 max_num_iters = 10;
  Lattice temp_fst;
  for (int32 iter = 0; iter < max_num_iters; iter++) {
    // The first try reads `ifst`. Later tries read temp_fst, a pruned copy.
    LatticeDeterminizerPruned det(iter == 0 ? ifst : temp_fst, beam, opts);
    double effective_beam;
    bool ans = det.Determinize(&effective_beam);
    // The output is accepted when the effective beam reaches retry_cutoff times the beam, when the
    // beam is infinite, or on the last try.
    if (effective_beam >= beam * opts.retry_cutoff || beam == std::numeric_limits<double>::infinity() ||
        iter + 1 == max_num_iters) {
      det.Output(ofst);
      return ans;
    }
    if (effective_beam < 0.0) effective_beam = 0.0;
    // The new beam is the geometric mean of the old beam and the effective beam, clamped to at
    // least half the old beam. For example, beam 10 and effective 4 give sqrt(40) ≈ 6.32, while
    // effective 1 gives 3.16, clamped to 5.
    double new_beam = beam * std::sqrt(effective_beam / beam);
    if (new_beam < 0.5 * beam) new_beam = 0.5 * beam;
    beam = new_beam;
    // The input is copied once. Later tries prune the already pruned copy further.
    if (iter == 0) temp_fst = ifst;
    kaldi::PruneLattice(static_cast<float>(beam), &temp_fst);
    KALDI_LOG << "Pruned state-level lattice with beam " << beam << " and retrying determinization with that beam.";
  }
  return false;
}

// Marks phone starts: the first transition-id of a phone (HMM state 0, not a self-loop) gets
// the label first_phone_label + phone on its input side (on a new arc after it when the arc
// already carries a word). Returns first_phone_label.
Label DeterminizeLatticeInsertPhones(const kaldi::TransitionModel &trans_model, MutableFst<LatticeArc> *fst) {
  // Phone labels start above the largest input label, so they cannot clash with word labels.
  Label max_label = 0;
  for (StateIterator<MutableFst<LatticeArc>> siter(*fst); !siter.Done(); siter.Next())
    for (ArcIterator<MutableFst<LatticeArc>> aiter(*fst, siter.Value()); !aiter.Done(); aiter.Next())
      max_label = std::max(max_label, aiter.Value().ilabel);
  Label first_phone_label = max_label + 1;
  LatticeArc::StateId num_states = fst->NumStates();
  for (LatticeArc::StateId state = 0; state < num_states; state++) {
    // Arcs leaving the start state are not marked.
    if (state == fst->Start()) continue;
    for (MutableArcIterator<MutableFst<LatticeArc>> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      LatticeArc arc = aiter.Value();
      if (arc.olabel != 0 && trans_model.TransitionIdToHmmState(arc.olabel) == 0 &&
          !trans_model.IsSelfLoop(arc.olabel)) {
        Label phone = trans_model.TransitionIdToPhone(arc.olabel);
        KALDI_ASSERT(phone != 0);
        // When the arc already has a word, it is split: it now goes to a new state, which carries
        // the phone label on to the old destination. The phone label then follows the word.
        if (arc.ilabel == 0) {
          arc.ilabel = first_phone_label + phone;
        } else {
          LatticeArc::StateId additional_state = fst->AddState();
          fst->AddArc(additional_state,
                      LatticeArc(first_phone_label + phone, 0, LatticeWeight::One(), arc.nextstate));
          arc.nextstate = additional_state;
        }
        aiter.SetValue(arc);
      }
    }
  }
  return first_phone_label;
}

// Sets every input label at or above first_phone_label back to epsilon, leaving word labels
// untouched.
void DeterminizeLatticeDeletePhones(Label first_phone_label, MutableFst<LatticeArc> *fst) {
  for (StateIterator<MutableFst<LatticeArc>> siter(*fst); !siter.Done(); siter.Next()) {
    for (MutableArcIterator<MutableFst<LatticeArc>> aiter(fst, siter.Value()); !aiter.Done(); aiter.Next()) {
      LatticeArc arc = aiter.Value();
      if (arc.ilabel >= first_phone_label) {
        arc.ilabel = 0;
        aiter.SetValue(arc);
      }
    }
  }
}

// The first pass: determinise on words and phones, then drop the phone labels again.
bool DeterminizeLatticePhonePrunedFirstPass(const kaldi::TransitionModel &trans_model, double beam,
                                            MutableFst<LatticeArc> *fst,
                                            const DeterminizeLatticePrunedOptions &opts) {
  // Inserting phones appends states that may break topological order, which the determiniser
  // requires.
  Label first_phone_label = DeterminizeLatticeInsertPhones(trans_model, fst);
  TopSort(fst);
  // In place: the determiniser reads its input only before it writes the output.
  bool ans = DeterminizeLatticePrunedImpl(*fst, beam, fst, opts);
  // Runs after determinisation, so the phone labels have already kept paths with different phones
  // apart.
  DeterminizeLatticeDeletePhones(first_phone_label, fst);
  return ans;
}

}  // namespace

bool DeterminizeLatticePruned(const ExpandedFst<LatticeArc> &ifst, double beam, MutableFst<CompactLatticeArc> *ofst,
                              DeterminizeLatticePrunedOptions opts) {
  // Compact output: each arc's string is held in its weight.
  return DeterminizeLatticePrunedImpl(ifst, beam, ofst, opts);
}

bool DeterminizeLatticePruned(const ExpandedFst<LatticeArc> &ifst, double beam, MutableFst<LatticeArc> *ofst,
                              DeterminizeLatticePrunedOptions opts) {
  // State-level output: strings become chains of arcs.
  return DeterminizeLatticePrunedImpl(ifst, beam, ofst, opts);
}

bool DeterminizeLatticePhonePruned(const kaldi::TransitionModel &trans_model, MutableFst<LatticeArc> *ifst,
                                   double beam, MutableFst<CompactLatticeArc> *ofst,
                                   DeterminizeLatticePhonePrunedOptions opts) {
  bool ans = true;
  // With both passes off, the lattice is only converted to compact form.
  if (!opts.phone_determinize && !opts.word_determinize) {
    KALDI_WARN << "Both phone and word determinization are off; copying the lattice without determinization.";
    Lattice input(*ifst);
    ConvertLattice(input, ofst, false);
    return ans;
  }
  // Only delta and max_mem are passed on; the other determiniser options keep their defaults.
  DeterminizeLatticePrunedOptions det_opts;
  det_opts.delta = opts.delta;
  det_opts.max_mem = opts.max_mem;
  if (opts.phone_determinize) {
    // The first pass rewrites `ifst` in place.
    ans = DeterminizeLatticePhonePrunedFirstPass(trans_model, beam, ifst, det_opts) && ans;
    // The chains written by the first pass are numbered after their source states.
    TopSort(ifst);
  }
  if (opts.word_determinize) {
    ans = DeterminizeLatticePrunedImpl(*ifst, beam, ofst, det_opts) && ans;
  } else {
    // Without word determinisation, the result of the phone pass, or the unchanged input, is
    // converted as it is.
    Lattice input(*ifst);
    ConvertLattice(input, ofst, false);
  }
  if (opts.minimize) KALDI_WARN << "Minimization of determinized lattices is not supported; skipped.";
  return ans;
}

bool DeterminizeLatticePhonePrunedWrapper(const kaldi::TransitionModel &trans_model, MutableFst<LatticeArc> *ifst,
                                          double beam, MutableFst<CompactLatticeArc> *ofst,
                                          DeterminizeLatticePhonePrunedOptions opts) {
  // Swaps input and output labels, so the former input labels become the transition-id strings
  // (olabel) that the determiniser carries and the phone marking reads.
  Invert(ifst);
  if (ifst->Properties(kTopSorted, true) == 0 && !TopSort(ifst))
    KALDI_ERR << "Topological sorting of state-level lattice failed (probably your lexicon has empty words or "
                 "your LM has epsilon cycles).";
  // Sorts the arcs on input label before determinisation.
  ArcSort(ifst, ILabelCompare<LatticeArc>());
  bool ans = DeterminizeLatticePhonePruned(trans_model, ifst, beam, ofst, opts);
  // Removes states that are not on any path from the start to a final state.
  Connect(ofst);
  return ans;
}

}  // namespace fst
