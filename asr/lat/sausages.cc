// MBR decoding by the edit-distance recursion: a forward pass computes the expected edit
// distance of every lattice path against the current hypothesis R (with an epsilon slot between
// and around its words), a backward pass distributes posteriors over the (bin, word) pairs that
// the best local alignments use, and R takes the most probable word of each bin until nothing
// changes. Begin and end frames are averaged with the same posteriors.

#include "lat/sausages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/kaldi-error.h"
#include "base/kaldi-math.h"
#include "lat/lattice-functions.h"

namespace kaldi {

namespace {

void AddToMap(int32 i, double d, std::map<int32, double> *gamma) {
  if (d == 0) return;
  std::pair<const int32, double> pr(i, d);
  std::pair<std::map<int32, double>::iterator, bool> ret = gamma->insert(pr);
  if (!ret.second) ret.first->second += d;
}

// Replaces the final weights by arcs into one new final state (unless there is already a single
// final state with unit weight and no arcs).
void CreateSuperFinal(CompactLattice *clat) {
  std::vector<CompactLattice::StateId> final_states;
  for (CompactLattice::StateId s = 0; s < clat->NumStates(); s++)
    if (clat->Final(s) != CompactLatticeWeight::Zero()) final_states.push_back(s);
  if (final_states.size() == 1 && clat->Final(final_states[0]) == CompactLatticeWeight::One() &&
      clat->NumArcs(final_states[0]) == 0)
    return;
  CompactLattice::StateId final_state = clat->AddState();
  clat->SetFinal(final_state, CompactLatticeWeight::One());
  for (CompactLattice::StateId s : final_states) {
    CompactLatticeWeight weight = clat->Final(s);
    clat->SetFinal(s, CompactLatticeWeight::Zero());
    clat->AddArc(s, CompactLatticeArc(0, 0, weight, final_state));
  }
}

}  // namespace

MinimumBayesRisk::MinimumBayesRisk(const CompactLattice &clat, MinimumBayesRiskOptions opts) : opts_(opts) {
  if (clat.NumStates() == 0 || clat.Start() == fst::kNoStateId) {
    KALDI_WARN << "Empty lattice input to MinimumBayesRisk";
    return;
  }
  PrepareLatticeAndInitR(clat);
  MbrDecode();
}

void MinimumBayesRisk::PrepareLatticeAndInitR(const CompactLattice &clat_in) {
  CompactLattice clat(clat_in);
  fst::Connect(&clat);
  if (clat.NumStates() == 0) {
    KALDI_WARN << "Lattice without a complete path given to MinimumBayesRisk";
    return;
  }
  CreateSuperFinal(&clat);
  TopSortCompactLatticeIfNeeded(&clat);
  CompactLatticeStateTimes(clat, &state_times_);
  state_times_.insert(state_times_.begin(), 0);  // 1-based nodes

  int32 N = clat.NumStates();
  pre_.assign(N + 1, std::vector<int32>());
  arcs_.clear();
  for (int32 n = 1; n <= N; n++) {
    for (fst::ArcIterator<CompactLattice> aiter(clat, n - 1); !aiter.Done(); aiter.Next()) {
      const CompactLatticeArc &carc = aiter.Value();
      Arc arc;
      arc.word = carc.ilabel;
      arc.start_node = n;
      arc.end_node = carc.nextstate + 1;
      arc.loglike = -(carc.weight.Weight().Value1() + carc.weight.Weight().Value2());
      pre_[arc.end_node].push_back(static_cast<int32>(arcs_.size()));
      arcs_.push_back(arc);
    }
  }
  if (clat.Final(N - 1) == CompactLatticeWeight::Zero())
    KALDI_ERR << "The last state of the sorted lattice is not its final state";

  // The initial hypothesis: the words of the best path (graph plus acoustic cost).
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> cost(N + 1, inf);
  std::vector<int32> back_arc(N + 1, -1);
  cost[1] = 0.0;
  for (int32 n = 2; n <= N; n++) {
    for (int32 index : pre_[n]) {
      const Arc &arc = arcs_[index];
      double c = cost[arc.start_node] - arc.loglike;
      if (c < cost[n]) {
        cost[n] = c;
        back_arc[n] = index;
      }
    }
  }
  R_.clear();
  for (int32 n = N; n > 1 && back_arc[n] >= 0; n = arcs_[back_arc[n]].start_node)
    if (arcs_[back_arc[n]].word != 0) R_.push_back(arcs_[back_arc[n]].word);
  std::reverse(R_.begin(), R_.end());
  L_ = 0.0;
}

void MinimumBayesRisk::RemoveEps(std::vector<int32> *vec) {
  vec->erase(std::remove(vec->begin(), vec->end(), 0), vec->end());
}

void MinimumBayesRisk::NormalizeEps(std::vector<int32> *vec) {
  RemoveEps(vec);
  vec->resize(1 + vec->size() * 2);
  int32 s = static_cast<int32>(vec->size());
  for (int32 i = s / 2 - 1; i >= 0; i--) {
    (*vec)[i * 2 + 1] = (*vec)[i];
    (*vec)[i * 2 + 2] = 0;
  }
  (*vec)[0] = 0;
}

// Vectors of a fixed size, handed out zeroed and taken back, so that the passes reuse a few
// buffers instead of allocating (and faulting in) one per lattice node.
class MinimumBayesRisk::VectorPool {
 public:
  explicit VectorPool(size_t size) : size_(size) {}
  std::vector<double> Take() {
    if (spare_.empty()) return std::vector<double>(size_, 0.0);
    std::vector<double> v;
    v.swap(spare_.back());
    spare_.pop_back();
    std::fill(v.begin(), v.end(), 0.0);
    return v;
  }
  void Give(std::vector<double> *v) {
    if (v->empty()) return;
    spare_.emplace_back();
    spare_.back().swap(*v);
  }

 private:
  size_t size_;
  std::vector<std::vector<double>> spare_;
};

// The forward pass's vectors (alpha_dash, Q + 1 doubles per node), which the backward pass reads
// again for the source of every arc. Held whole they take nodes x (Q + 1) doubles, and both
// grow with the words: two thousand words make hundreds of megabytes. The nodes are cut into
// blocks instead; the forward pass keeps only the vectors of nodes with an arc into a later
// block (and the whole last block), and the backward pass recomputes each block's other
// vectors, with the same arithmetic in the same order, just before it needs them. A lattice of
// one block is computed once, as a plain implementation would.
class MinimumBayesRisk::AlphaDashStore {
 public:
  AlphaDashStore(int32 N, int32 nodes_per_block, const std::vector<Arc> &arcs, VectorPool *pool)
      : nodes_per_block_(std::max<int32>(1, nodes_per_block)), kept_(N + 1, 0), dash_(N + 1), pool_(pool) {
    for (const Arc &arc : arcs)
      if (Block(arc.end_node) != Block(arc.start_node)) kept_[arc.start_node] = 1;
  }
  int32 Block(int32 n) const { return n / nodes_per_block_; }
  int32 FirstOfBlock(int32 block) const { return block * nodes_per_block_; }
  bool Kept(int32 n) const { return kept_[n] != 0; }
  bool Holds(int32 n) const { return !dash_[n].empty(); }
  const std::vector<double> &operator[](int32 n) const { return dash_[n]; }
  std::vector<double> &New(int32 n) {
    dash_[n] = pool_->Take();
    return dash_[n];
  }
  // Gives back the vectors of nodes first..last, or only those no later block reads.
  void Release(int32 first, int32 last, bool also_kept) {
    for (int32 n = first; n <= last; n++)
      if (also_kept || !Kept(n)) pool_->Give(&dash_[n]);
  }

 private:
  int32 nodes_per_block_;
  std::vector<char> kept_;
  std::vector<std::vector<double>> dash_;
  VectorPool *pool_;
};

void MinimumBayesRisk::ComputeAlphaDash(int32 n, int32 Q, const std::vector<double> &a, AlphaDashStore *store,
                                        std::vector<double> *alpha_dash_arc) const {
  std::vector<double> &a_n = store->New(n);
  if (n == 1) {
    a_n[0] = 0.0;
    for (int32 q = 1; q <= Q; q++) a_n[q] = a_n[q - 1] + l(0, r(q));
    return;
  }
  std::vector<double> &a_arc = *alpha_dash_arc;
  for (int32 index : pre_[n]) {
    const Arc &arc = arcs_[index];
    int32 s_a = arc.start_node, w_a = arc.word;
    double p_a = arc.loglike;
    double arc_post = Exp(a[s_a] + p_a - a[n]);
    const std::vector<double> &a_s = (*store)[s_a];
    for (int32 q = 0; q <= Q; q++) {
      if (q == 0) {
        a_arc[q] = a_s[q] + l(w_a, 0, true);
      } else {
        int32 r_q = r(q);
        double a1 = a_s[q - 1] + l(w_a, r_q), a2 = a_s[q] + l(w_a, 0, true), a3 = a_arc[q - 1] + l(0, r_q);
        a_arc[q] = std::min(a1, std::min(a2, a3));
      }
      a_n[q] += arc_post * a_arc[q];
    }
  }
}

double MinimumBayesRisk::EditDistance(int32 N, int32 Q, std::vector<double> *alpha, AlphaDashStore *alpha_dash,
                                      std::vector<double> *alpha_dash_arc) {
  std::vector<double> &a = *alpha;
  a[1] = 0.0;
  ComputeAlphaDash(1, Q, a, alpha_dash, alpha_dash_arc);
  for (int32 n = 2; n <= N; n++) {
    double alpha_n = kLogZeroDouble;
    for (int32 index : pre_[n]) {
      const Arc &arc = arcs_[index];
      alpha_n = LogAdd(alpha_n, a[arc.start_node] + arc.loglike);
    }
    a[n] = alpha_n;
    ComputeAlphaDash(n, Q, a, alpha_dash, alpha_dash_arc);
    if (alpha_dash->Block(n - 1) != alpha_dash->Block(n))  // the block before n is complete
      alpha_dash->Release(alpha_dash->FirstOfBlock(alpha_dash->Block(n - 1)), n - 1, false);
  }
  return (*alpha_dash)[N][Q];  // the last block's vectors stay: the backward pass starts there
}

void MinimumBayesRisk::AccStats() {
  int32 N = static_cast<int32>(pre_.size()) - 1, Q = static_cast<int32>(R_.size());
  std::vector<double> alpha(N + 1, 0.0), alpha_dash_arc(Q + 1, 0.0), beta_dash_arc(Q + 1, 0.0);
  VectorPool pool(Q + 1);
  AlphaDashStore alpha_dash(N, opts_.nodes_per_block, arcs_, &pool);
  // A node's beta_dash is complete once the arcs out of it have been seen (all of them end at
  // later nodes) and is read only while the arcs into it are: it lives from the first arc out
  // of it to its own turn.
  std::vector<std::vector<double>> beta_dash(N + 1);
  std::vector<char> b_arc(Q + 1, 0);
  std::vector<std::map<int32, double>> gamma(Q + 1), tau_b(Q + 1), tau_e(Q + 1);

  double Ltmp = EditDistance(N, Q, &alpha, &alpha_dash, &alpha_dash_arc);
  if (L_ != 0 && Ltmp > L_) KALDI_WARN << "Edit distance increased: " << Ltmp << " > " << L_;
  L_ = Ltmp;

  beta_dash[N] = pool.Take();
  beta_dash[N][Q] = 1.0;
  int32 block = alpha_dash.Block(N) + 1;
  for (int32 n = N; n >= 2; n--) {
    if (alpha_dash.Block(n) != block) {  // n is the last node of its block: recompute the block
      if (block <= alpha_dash.Block(N))
        alpha_dash.Release(alpha_dash.FirstOfBlock(block), std::min(N, alpha_dash.FirstOfBlock(block + 1) - 1), true);
      block = alpha_dash.Block(n);
      for (int32 m = std::max(1, alpha_dash.FirstOfBlock(block)); m <= n; m++)
        if (!alpha_dash.Holds(m)) ComputeAlphaDash(m, Q, alpha, &alpha_dash, &alpha_dash_arc);
    }
    if (beta_dash[n].empty()) beta_dash[n] = pool.Take();
    for (int32 index : pre_[n]) {
      const Arc &arc = arcs_[index];
      int32 s_a = arc.start_node, w_a = arc.word;
      double p_a = arc.loglike;
      double arc_post = Exp(alpha[s_a] + p_a - alpha[n]);
      const std::vector<double> &alpha_dash_s = alpha_dash[s_a];
      if (beta_dash[s_a].empty()) beta_dash[s_a] = pool.Take();
      std::vector<double> &beta_dash_s = beta_dash[s_a];
      const std::vector<double> &beta_dash_n = beta_dash[n];
      alpha_dash_arc[0] = alpha_dash_s[0] + l(w_a, 0, true);
      for (int32 q = 1; q <= Q; q++) {
        int32 r_q = r(q);
        double a1 = alpha_dash_s[q - 1] + l(w_a, r_q), a2 = alpha_dash_s[q] + l(w_a, 0, true),
               a3 = alpha_dash_arc[q - 1] + l(0, r_q);
        if (a1 <= a2) {
          if (a1 <= a3) {
            b_arc[q] = 1;
            alpha_dash_arc[q] = a1;
          } else {
            b_arc[q] = 3;
            alpha_dash_arc[q] = a3;
          }
        } else {
          if (a2 <= a3) {
            b_arc[q] = 2;
            alpha_dash_arc[q] = a2;
          } else {
            b_arc[q] = 3;
            alpha_dash_arc[q] = a3;
          }
        }
      }
      std::fill(beta_dash_arc.begin(), beta_dash_arc.end(), 0.0);
      for (int32 q = Q; q >= 1; q--) {
        beta_dash_arc[q] += arc_post * beta_dash_n[q];
        switch (b_arc[q]) {
          case 1:  // the arc's word fills bin q
            beta_dash_s[q - 1] += beta_dash_arc[q];
            AddToMap(w_a, beta_dash_arc[q], &gamma[q]);
            AddToMap(w_a, state_times_[s_a] * beta_dash_arc[q], &tau_b[q]);
            AddToMap(w_a, state_times_[n] * beta_dash_arc[q], &tau_e[q]);
            break;
          case 2:  // the arc's word is an insertion
            beta_dash_s[q] += beta_dash_arc[q];
            break;
          case 3:  // bin q is empty here
            beta_dash_arc[q - 1] += beta_dash_arc[q];
            AddToMap(0, beta_dash_arc[q], &gamma[q]);
            AddToMap(0, state_times_[n] * beta_dash_arc[q], &tau_b[q]);
            AddToMap(0, state_times_[n] * beta_dash_arc[q], &tau_e[q]);
            break;
          default:
            KALDI_ERR << "Invalid b_arc value";
        }
      }
      beta_dash_arc[0] += arc_post * beta_dash_n[0];
      beta_dash_s[0] += beta_dash_arc[0];
    }
    pool.Give(&beta_dash[n]);
  }
  if (beta_dash[1].empty()) beta_dash[1] = pool.Take();
  std::fill(beta_dash_arc.begin(), beta_dash_arc.end(), 0.0);
  for (int32 q = Q; q >= 1; q--) {
    beta_dash_arc[q] += beta_dash[1][q];
    beta_dash_arc[q - 1] += beta_dash_arc[q];
    AddToMap(0, beta_dash_arc[q], &gamma[q]);
    AddToMap(0, state_times_[1] * beta_dash_arc[q], &tau_b[q]);
    AddToMap(0, state_times_[1] * beta_dash_arc[q], &tau_e[q]);
  }
  for (int32 q = 1; q <= Q; q++) {
    double sum = 0.0;
    for (const auto &entry : gamma[q]) sum += entry.second;
    if (std::fabs(sum - 1.0) > 0.1) KALDI_WARN << "sum of gamma[" << q << ",s] is " << sum;
  }

  gamma_.assign(Q, std::vector<std::pair<int32, BaseFloat>>());
  for (int32 q = 1; q <= Q; q++) {
    for (const auto &entry : gamma[q]) gamma_[q - 1].emplace_back(entry.first, static_cast<BaseFloat>(entry.second));
    std::stable_sort(gamma_[q - 1].begin(), gamma_[q - 1].end(),
                     [](const std::pair<int32, BaseFloat> &a, const std::pair<int32, BaseFloat> &b) {
                       return a.second > b.second;
                     });
  }
  times_.assign(Q, std::vector<std::pair<BaseFloat, BaseFloat>>());
  sausage_times_.assign(Q, std::pair<BaseFloat, BaseFloat>(0, 0));
  for (int32 q = 1; q <= Q; q++) {
    double t_b = 0.0, t_e = 0.0;
    for (const auto &entry : gamma_[q - 1]) {
      double w_b = tau_b[q][entry.first], w_e = tau_e[q][entry.first];
      if (w_b > w_e) KALDI_WARN << "Times out of order";
      times_[q - 1].emplace_back(static_cast<BaseFloat>(w_b / entry.second), static_cast<BaseFloat>(w_e / entry.second));
      t_b += w_b;
      t_e += w_e;
    }
    sausage_times_[q - 1] = std::make_pair(static_cast<BaseFloat>(t_b), static_cast<BaseFloat>(t_e));
    if (q > 1 && sausage_times_[q - 2].second > sausage_times_[q - 1].first) {
      BaseFloat mid = 0.5f * (sausage_times_[q - 2].second + sausage_times_[q - 1].first);
      sausage_times_[q - 2].second = sausage_times_[q - 1].first = mid;
    }
  }
}

void MinimumBayesRisk::MbrDecode() {
  if (pre_.empty()) return;  // nothing to decode
  for (size_t counter = 0;; counter++) {
    NormalizeEps(&R_);
    AccStats();
    double delta_Q = 0.0;
    one_best_times_.clear();
    one_best_confidences_.clear();
    for (size_t q = 0; q < R_.size(); q++) {
      const std::vector<std::pair<int32, BaseFloat>> &this_gamma = gamma_[q];
      if (opts_.decode_mbr && !this_gamma.empty()) {
        double old_gamma = 0, new_gamma = this_gamma[0].second;
        int32 rq = R_[q], rhat = this_gamma[0].first;
        for (const auto &entry : this_gamma)
          if (entry.first == rq) old_gamma = entry.second;
        delta_Q += (old_gamma - new_gamma);
        R_[q] = rhat;
      }
      if (R_[q] == 0) continue;
      size_t s = 0;
      for (size_t j = 0; j < this_gamma.size(); j++)
        if (this_gamma[j].first == R_[q]) s = j;
      one_best_times_.push_back(s < times_[q].size() ? times_[q][s] : std::make_pair(0.0f, 0.0f));
      size_t i = one_best_times_.size();
      if (i > 1 && one_best_times_[i - 2].second > one_best_times_[i - 1].first) {
        // Overlapping neighbours share their joint span in proportion to their durations.
        BaseFloat prev_right = i > 2 ? one_best_times_[i - 3].second : 0.0f;
        BaseFloat left = std::max(prev_right, std::min(one_best_times_[i - 2].first, one_best_times_[i - 1].first));
        BaseFloat right = std::max(one_best_times_[i - 2].second, one_best_times_[i - 1].second);
        BaseFloat first_dur = one_best_times_[i - 2].second - one_best_times_[i - 2].first;
        BaseFloat second_dur = one_best_times_[i - 1].second - one_best_times_[i - 1].first;
        BaseFloat mid = first_dur > 0 ? left + (right - left) * first_dur / (first_dur + second_dur) : left;
        one_best_times_[i - 2].first = left;
        one_best_times_[i - 2].second = one_best_times_[i - 1].first = mid;
        one_best_times_[i - 1].second = right;
      }
      // The confidence is the margin of the word over the best competitor in its bin.
      BaseFloat competitor = 0.0;
      for (const auto &entry : this_gamma)
        if (entry.first != R_[q]) {
          competitor = entry.second;
          break;
        }
      one_best_confidences_.push_back(this_gamma.empty() ? 0.0f : this_gamma[s].second - competitor);
    }
    if (delta_Q == 0) break;
    if (counter > 100) {
      KALDI_WARN << "Iterating too many times in MbrDecode; stopping.";
      break;
    }
  }
  if (!opts_.print_silence) RemoveEps(&R_);
}

}  // namespace kaldi
