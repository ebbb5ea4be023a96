// The lattice-generating beam decoder: token passing with forward links, periodic lattice-beam
// pruning, final-cost handling and conversion of the surviving tokens into a lattice.

#include "decoder/lattice-faster-decoder.h"

#include <algorithm>
#include <cmath>

#include "base/kaldi-math.h"

namespace kaldi {

namespace {
// Serves both as "no cutoff yet" and as the extra cost of a token with no surviving path to the
// end.
const BaseFloat kInfinity = std::numeric_limits<BaseFloat>::infinity();
}  // namespace

// cur_toks_ is indexed directly by graph state id, so it holds one entry per state; the count
// comes from NumStates() when the graph is expanded and otherwise from walking every state.
LatticeFasterDecoder::LatticeFasterDecoder(const fst::Fst<fst::StdArc> &fst,
                                           const LatticeFasterDecoderConfig &config)
    : fst_(fst),
      config_(config),
      token_pool_(config.memory_pool_tokens_block_size),
      link_pool_(config.memory_pool_links_block_size) {
  config_.Check();
  if (fst_.Properties(fst::kExpanded, false) != 0)
    num_graph_states_ = static_cast<const fst::ExpandedFst<fst::StdArc> &>(fst_).NumStates();
  else
    num_graph_states_ = fst::CountStates(fst_);
  cur_toks_.assign(num_graph_states_, StateToken());
  CopyGraphArcs();
}

// Each state's emitting arcs (ilabel != 0) come first in arcs_, then its epsilon arcs; the
// sentinel entry lets epsilon arcs of s end at arc_ranges_[s + 1].begin. State 0 with three arcs,
// one epsilon, and state 1 with two emitting arcs give begins 0, 3, 5 and epsilon_begins 2, 5, 5.
void LatticeFasterDecoder::CopyGraphArcs() {
  arc_ranges_.assign(num_graph_states_ + 1, ArcRange());
  std::vector<int32> num_epsilons(num_graph_states_, 0);
  size_t num_arcs = 0;
  for (fst::StateIterator<fst::Fst<Arc>> siter(fst_); !siter.Done(); siter.Next()) {
    StateId s = siter.Value();
    KALDI_ASSERT(s >= 0 && s < num_graph_states_);
    arc_ranges_[s].begin = static_cast<int32>(fst_.NumArcs(s));  // a count until the prefix sum below
    num_epsilons[s] = static_cast<int32>(fst_.NumInputEpsilons(s));
    num_arcs += fst_.NumArcs(s);
  }
  // Offsets are int32, so the total arc count must fit in one.
  KALDI_ASSERT(num_arcs < static_cast<size_t>(std::numeric_limits<int32>::max()));
  int32 begin = 0;
  for (StateId s = 0; s <= num_graph_states_; s++) {
    int32 count = s < num_graph_states_ ? arc_ranges_[s].begin : 0;
    arc_ranges_[s].begin = begin;
    arc_ranges_[s].epsilon_begin = begin + count - (s < num_graph_states_ ? num_epsilons[s] : 0);
    begin += count;
  }
  arcs_.resize(num_arcs);
  for (fst::StateIterator<fst::Fst<Arc>> siter(fst_); !siter.Done(); siter.Next()) {
    StateId s = siter.Value();
    int32 emitting = arc_ranges_[s].begin, epsilon = arc_ranges_[s].epsilon_begin;
    for (fst::ArcIterator<fst::Fst<Arc>> aiter(fst_, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      arcs_[arc.ilabel != 0 ? emitting++ : epsilon++] = arc;
    }
    // Both cursors must land exactly at their segment ends, which holds only if NumInputEpsilons()
    // matched the arcs actually seen.
    KALDI_ASSERT(emitting == arc_ranges_[s].epsilon_begin && epsilon == arc_ranges_[s + 1].begin);
  }
}

LatticeFasterDecoder::~LatticeFasterDecoder() { ClearActiveTokens(); }

// Builds the token in a pool slot with zero extra cost and no links, in front of next on a frame
// list.
LatticeFasterDecoder::Token *LatticeFasterDecoder::NewToken(BaseFloat tot_cost, Token *next) {
  return new (token_pool_.New()) Token{tot_cost, 0.0f, nullptr, next};
}

LatticeFasterDecoder::ForwardLink *LatticeFasterDecoder::NewLink(Token *next_tok, Label ilabel, Label olabel,
                                                                 BaseFloat graph_cost, BaseFloat acoustic_cost,
                                                                 ForwardLink *next) {
  return new (link_pool_.New()) ForwardLink{next_tok, ilabel, olabel, graph_cost, acoustic_cost, next};
}

void LatticeFasterDecoder::DeleteForwardLinks(Token *tok) {
  ForwardLink *link = tok->links;
  while (link != nullptr) {
    ForwardLink *next = link->next;
    link_pool_.Delete(link);
    link = next;
  }
  // The cleared head lets ProcessNonemitting rebuild a token's epsilon links from scratch.
  tok->links = nullptr;
}

void LatticeFasterDecoder::ClearActiveTokens() {
  for (TokenList &list : active_toks_) {
    Token *tok = list.toks;
    while (tok != nullptr) {
      DeleteForwardLinks(tok);
      Token *next = tok->next;
      token_pool_.Delete(tok);
      num_toks_--;
      tok = next;
    }
  }
  active_toks_.clear();
  // Only states listed in cur_states_ are reset, so the state map returns to all-null without a
  // sweep over every graph state.
  for (StateId s : cur_states_) cur_toks_[s].tok = nullptr;
  cur_states_.clear();
  num_toks_ = 0;
}

// Must run before AdvanceDecoding: it frees the previous utterance, puts a cost-0 token for the
// start state on frame 0, and expands its epsilon closure within the plain beam.
void LatticeFasterDecoder::InitDecoding() {
  ClearActiveTokens();
  cost_offsets_.clear();
  num_toks_expanded_ = 0;
  warned_ = false;
  decoding_finalized_ = false;
  final_costs_.clear();
  final_relative_cost_ = kInfinity;
  final_best_cost_ = kInfinity;
  StateId start_state = fst_.Start();
  KALDI_ASSERT(start_state != fst::kNoStateId && start_state < num_graph_states_);
  active_toks_.resize(1);
  Token *start_tok = NewToken(0.0, nullptr);
  active_toks_[0].toks = start_tok;
  cur_toks_[start_state] = StateToken{start_tok, 0};
  cur_states_.push_back(start_state);
  num_toks_++;
  ProcessNonemitting(config_.beam);
}

bool LatticeFasterDecoder::Decode(DecodableInterface *decodable) {
  InitDecoding();
  // Reserve the per-frame tables up front so the frame loop does not grow them.
  int32 frames = decodable->NumFramesReady();
  active_toks_.reserve(frames + 1);
  cost_offsets_.reserve(frames + 1);
  AdvanceDecoding(decodable);
  FinalizeDecoding();
  return HasTokensOnLastFrame();
}

void LatticeFasterDecoder::AdvanceDecoding(DecodableInterface *decodable, int32 max_num_frames) {
  KALDI_ASSERT(!active_toks_.empty() && !decoding_finalized_ &&
               "You must call InitDecoding() before AdvanceDecoding()");
  int32 num_frames_ready = decodable->NumFramesReady();
  KALDI_ASSERT(num_frames_ready >= NumFramesDecoded());
  int32 target_frames_decoded = num_frames_ready;
  // Ten frames decoded, 25 ready and max_num_frames 5 give a target of 15; a negative value
  // decodes everything ready.
  if (max_num_frames >= 0) target_frames_decoded = std::min(target_frames_decoded, NumFramesDecoded() + max_num_frames);
  while (NumFramesDecoded() < target_frames_decoded) {
    // Pruning runs whenever the decoded count is a multiple of prune_interval, zero included, with
    // a tolerance of lattice_beam times prune_scale rather than the zero used at the end.
    if (NumFramesDecoded() % config_.prune_interval == 0)
      PruneActiveTokens(config_.lattice_beam * config_.prune_scale);
    BaseFloat cost_cutoff = ProcessEmitting(decodable);
    ProcessNonemitting(cost_cutoff);
  }
}

// Each state has at most one token per frame: the first visit creates it at the head of the
// frame's list, so lists run newest first, and records its creation index on this frame as order.
// changed is true when the token is new or its cost dropped.
LatticeFasterDecoder::Token *LatticeFasterDecoder::FindOrAddToken(StateId state, int32 frame_plus_one,
                                                                  BaseFloat tot_cost, bool *changed) {
  StateToken &entry = cur_toks_[state];
  Token *&slot = entry.tok;
  if (slot == nullptr) {
    Token *tok = NewToken(tot_cost, active_toks_[frame_plus_one].toks);
    active_toks_[frame_plus_one].toks = tok;
    num_toks_++;
    slot = tok;
    entry.order = static_cast<int32>(cur_states_.size());
    cur_states_.push_back(state);
    if (changed) *changed = true;
    return tok;
  }
  // On an exact tie the first arrival keeps its place.
  if (slot->tot_cost > tot_cost) {
    // The cost is lowered in place so that links already pointing at this token stay valid.
    slot->tot_cost = tot_cost;
    if (changed) *changed = true;
  } else if (changed) {
    *changed = false;
  }
  return slot;
}

// Moves the tokens of the frame just completed into prev_toks_ and empties the state map.
void LatticeFasterDecoder::TakeCurrentFrame() {
  prev_toks_.clear();
  for (StateId s : cur_states_) {
    prev_toks_.emplace_back(s, cur_toks_[s].tok);
    cur_toks_[s].tok = nullptr;
  }
  cur_states_.clear();
}

BaseFloat LatticeFasterDecoder::GetCutoff(BaseFloat *adaptive_beam, size_t *best_index) {
  BaseFloat best_weight = kInfinity;
  *best_index = prev_toks_.size();
  // With neither max_active nor min_active in effect, the cutoff is just the best cost plus beam
  // and no costs are copied.
  if (config_.max_active == std::numeric_limits<int32>::max() && config_.min_active == 0) {
    for (size_t i = 0; i < prev_toks_.size(); i++) {
      BaseFloat w = prev_toks_[i].second->tot_cost;
      if (w < best_weight) {
        best_weight = w;
        *best_index = i;
      }
    }
    *adaptive_beam = config_.beam;
    return best_weight + config_.beam;
  }
  tmp_array_.clear();
  for (size_t i = 0; i < prev_toks_.size(); i++) {
    BaseFloat w = prev_toks_[i].second->tot_cost;
    tmp_array_.push_back(w);
    if (w < best_weight) {
      best_weight = w;
      *best_index = i;
    }
  }
  BaseFloat beam_cutoff = best_weight + config_.beam, min_active_cutoff = kInfinity, max_active_cutoff = kInfinity;
  size_t max_active = static_cast<size_t>(config_.max_active), min_active = static_cast<size_t>(config_.min_active);
  if (tmp_array_.size() > max_active) {
    // tmp_array_[max_active] becomes the (max_active + 1)-th smallest cost. With best 10, beam 16
    // and that cost 20, the cutoff is 20 rather than 26 and the adaptive beam shrinks to 10 plus
    // beam_delta.
    std::nth_element(tmp_array_.begin(), tmp_array_.begin() + max_active, tmp_array_.end());
    max_active_cutoff = tmp_array_[max_active];
  }
  if (max_active_cutoff < beam_cutoff) {  // max_active is tighter than the beam
    *adaptive_beam = max_active_cutoff - best_weight + config_.beam_delta;
    return max_active_cutoff;
  }
  if (tmp_array_.size() > min_active) {
    if (min_active == 0) {
      // The best cost never exceeds the beam cutoff, so with min_active 0 the beam stands.
      min_active_cutoff = best_weight;
    } else {
      // After the earlier partition the front max_active entries hold the smallest costs, so only
      // they are searched.
      std::nth_element(tmp_array_.begin(), tmp_array_.begin() + min_active,
                       tmp_array_.size() > max_active ? tmp_array_.begin() + max_active : tmp_array_.end());
      min_active_cutoff = tmp_array_[min_active];
    }
  }
  if (min_active_cutoff > beam_cutoff) {  // min_active is looser than the beam
    *adaptive_beam = min_active_cutoff - best_weight + config_.beam_delta;
    return min_active_cutoff;
  }
  *adaptive_beam = config_.beam;
  return beam_cutoff;
}

// Returns the cutoff that ProcessNonemitting then applies to the new frame.
BaseFloat LatticeFasterDecoder::ProcessEmitting(DecodableInterface *decodable) {
  KALDI_ASSERT(!active_toks_.empty());
  // frame is the decodable's frame being consumed; its tokens sit in the last list, and the
  // appended list receives frame + 1.
  int32 frame = static_cast<int32>(active_toks_.size()) - 1;  // decodable's 0-based frame
  active_toks_.resize(active_toks_.size() + 1);
  TakeCurrentFrame();
  BaseFloat adaptive_beam;
  size_t best_index;
  BaseFloat cur_cutoff = GetCutoff(&adaptive_beam, &best_index);

  BaseFloat next_cutoff = kInfinity;
  BaseFloat cost_offset = 0.0;
  // The best token's arcs give a first estimate of the next frame's cutoff, so that fewer
  // tokens are created only to be pruned.
  if (best_index < prev_toks_.size()) {
    StateId state = prev_toks_[best_index].first;
    Token *tok = prev_toks_[best_index].second;
    // The negated best cost is added to every acoustic cost of this frame so that totals stay near
    // zero instead of growing across the utterance; GetRawLattice subtracts it again.
    cost_offset = -tok->tot_cost;
    for (int32 a = arc_ranges_[state].begin; a < arc_ranges_[state].epsilon_begin; a++) {
      const Arc &arc = arcs_[a];
      // Since cost_offset cancels tok->tot_cost, this estimate is just the arc's graph cost minus
      // its log-likelihood.
      BaseFloat new_weight = arc.weight.Value() + cost_offset - decodable->LogLikelihood(frame, arc.ilabel) +
                             tok->tot_cost;
      if (new_weight + adaptive_beam < next_cutoff) next_cutoff = new_weight + adaptive_beam;
    }
  }
  // reserve() does not change the size, so the entry for this frame is added here.
  if (static_cast<int32>(cost_offsets_.size()) < frame + 1) cost_offsets_.resize(frame + 1, 0.0);
  cost_offsets_[frame] = cost_offset;

  for (const auto &entry : prev_toks_) {
    Token *tok = entry.second;
    // Tokens beyond the cutoff are not expanded but remain on their frame's list until pruning
    // removes them.
    if (tok->tot_cost > cur_cutoff) continue;
    num_toks_expanded_++;
    const ArcRange &range = arc_ranges_[entry.first];
    for (int32 a = range.begin; a < range.epsilon_begin; a++) {
      const Arc &arc = arcs_[a];
      BaseFloat ac_cost = cost_offset - decodable->LogLikelihood(frame, arc.ilabel);
      BaseFloat graph_cost = arc.weight.Value();
      BaseFloat tot_cost = tok->tot_cost + ac_cost + graph_cost;
      // next_cutoff only tightens as better arcs are found, so later arcs are tested against the
      // best total seen plus adaptive_beam.
      if (tot_cost >= next_cutoff) continue;
      if (tot_cost + adaptive_beam < next_cutoff) next_cutoff = tot_cost + adaptive_beam;
      Token *next_tok = FindOrAddToken(arc.nextstate, frame + 1, tot_cost, nullptr);
      // The link stores the offset acoustic cost, so links and token totals agree within a frame.
      tok->links = NewLink(next_tok, arc.ilabel, arc.olabel, graph_cost, ac_cost, tok->links);
    }
  }
  return next_cutoff;
}

void LatticeFasterDecoder::ProcessNonemitting(BaseFloat cutoff) {
  KALDI_ASSERT(!active_toks_.empty());
  // Epsilon arcs stay within a frame, so this works on the newest list: the one ProcessEmitting
  // just filled, or frame 0 from InitDecoding.
  int32 frame_plus_one = static_cast<int32>(active_toks_.size()) - 1;
  queue_.clear();
  for (StateId s : cur_states_)
    if (arc_ranges_[s].epsilon_begin != arc_ranges_[s + 1].begin) queue_.push_back(s);
  // warned_ is reset in InitDecoding, so this warns at most once per utterance.
  if (queue_.empty() && !warned_ && cur_states_.empty()) {
    KALDI_WARN << "Error, no surviving tokens on frame " << frame_plus_one;
    warned_ = true;
  }
  while (!queue_.empty()) {
    StateId state = queue_.back();
    queue_.pop_back();
    Token *tok = cur_toks_[state].tok;
    const int32 order = cur_toks_[state].order;
    BaseFloat cur_cost = tok->tot_cost;
    // Tokens created early in ProcessEmitting may exceed the cutoff it tightened later; such
    // tokens are not expanded.
    if (cur_cost >= cutoff) continue;
    // A token may be revisited after its cost improved; its epsilon links are rebuilt.
    DeleteForwardLinks(tok);
    for (int32 a = arc_ranges_[state].epsilon_begin; a < arc_ranges_[state + 1].begin; a++) {
      const Arc &arc = arcs_[a];
      BaseFloat graph_cost = arc.weight.Value(), tot_cost = cur_cost + graph_cost;
      if (tot_cost < cutoff) {
        bool changed;
        Token *new_tok = FindOrAddToken(arc.nextstate, frame_plus_one, tot_cost, &changed);
        // A newly created token gets an order larger than any existing one, so a link to a token
        // of equal or smaller order points backward in creation order; the list then loses the
        // guarantee that creation order is topological, which the pruning loops and TopSortTokens
        // check.
        if (cur_toks_[arc.nextstate].order <= order) active_toks_[frame_plus_one].epsilon_links_forward = false;
        tok->links = NewLink(new_tok, 0, arc.olabel, graph_cost, 0, tok->links);
        // A target is expanded again only when its cost changed and it has epsilon arcs of its
        // own.
        if (changed && arc_ranges_[arc.nextstate].epsilon_begin != arc_ranges_[arc.nextstate + 1].begin)
          queue_.push_back(arc.nextstate);
      }
    }
  }
}

// A link's extra cost is the next token's extra cost plus how much worse this path is than the
// best path into that token: total 5, acoustic 2, graph 1, next total 7 and next extra 0.5 give
// 0.5 + (8 - 7) = 1.5. Links over lattice_beam are deleted; the result is the minimum of
// tok_extra_cost and each surviving link's cost.
BaseFloat LatticeFasterDecoder::PruneLinksOf(Token *tok, BaseFloat tok_extra_cost, bool *links_pruned) {
  ForwardLink *prev_link = nullptr;
  for (ForwardLink *link = tok->links; link != nullptr;) {
    Token *next_tok = link->next_tok;
    BaseFloat link_extra_cost =
        next_tok->extra_cost + ((tok->tot_cost + link->acoustic_cost + link->graph_cost) - next_tok->tot_cost);
    if (link_extra_cost > config_.lattice_beam) {
      ForwardLink *next_link = link->next;
      if (prev_link != nullptr) prev_link->next = next_link;
      else tok->links = next_link;
      link_pool_.Delete(link);
      link = next_link;
      *links_pruned = true;
    } else {
      if (link_extra_cost < 0.0) link_extra_cost = 0.0;  // rounding
      if (link_extra_cost < tok_extra_cost) tok_extra_cost = link_extra_cost;
      prev_link = link;
      link = link->next;
    }
  }
  return tok_extra_cost;
}

void LatticeFasterDecoder::PruneForwardLinks(int32 frame_plus_one, bool *extra_costs_changed, bool *links_pruned,
                                             BaseFloat delta) {
  *extra_costs_changed = false;
  *links_pruned = false;
  KALDI_ASSERT(frame_plus_one >= 0 && frame_plus_one < static_cast<int32>(active_toks_.size()));
  if (active_toks_[frame_plus_one].toks == nullptr && !warned_) {
    KALDI_WARN << "No tokens alive [doing pruning]";
    warned_ = true;
  }
  // The list is not in topological order, so iterate until the extra costs settle.
  bool changed = true;
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame_plus_one].toks; tok != nullptr; tok = tok->next) {
      // The next frame's extra costs must already be settled, which is why frames are pruned from
      // last to first.
      const BaseFloat tok_extra_cost = PruneLinksOf(tok, kInfinity, links_pruned);
      // delta is the tolerance: a change no larger than it does not force another pass.
      if (std::fabs(tok_extra_cost - tok->extra_cost) > delta) changed = true;
      tok->extra_cost = tok_extra_cost;  // +infinity when no link survived
    }
    if (changed) *extra_costs_changed = true;
    // Another pass would recompute every cost from the same settled values.
    if (active_toks_[frame_plus_one].epsilon_links_forward) break;
  }
}

// Called from FinalizeDecoding before the other frames: the last frame's tokens get extra costs
// measured against the best final total, from which earlier frames are then pruned.
void LatticeFasterDecoder::PruneForwardLinksFinal() {
  KALDI_ASSERT(!active_toks_.empty());
  int32 frame_plus_one = static_cast<int32>(active_toks_.size()) - 1;
  if (active_toks_[frame_plus_one].toks == nullptr) KALDI_WARN << "No tokens alive at end of file";
  ComputeFinalCosts(&final_costs_, &final_relative_cost_, &final_best_cost_);
  decoding_finalized_ = true;
  // Once the map is empty ComputeFinalCosts would see no tokens, which is why FinalRelativeCost
  // returns the cached value after finalizing.
  for (StateId s : cur_states_) cur_toks_[s].tok = nullptr;
  cur_states_.clear();

  // Like PruneForwardLinks, but each token's extra cost starts from its own final cost.
  bool changed = true;
  const BaseFloat delta = 1.0e-05;
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame_plus_one].toks; tok != nullptr; tok = tok->next) {
      BaseFloat final_cost;
      // When no token reached a final state, every token counts as final with cost 0.
      if (final_costs_.empty()) {
        final_cost = 0.0;
      } else {
        auto iter = final_costs_.find(tok);
        final_cost = iter != final_costs_.end() ? iter->second : kInfinity;
      }
      bool links_pruned = false;
      BaseFloat tok_extra_cost =
          PruneLinksOf(tok, tok->tot_cost + final_cost - final_best_cost_, &links_pruned);
      // Tokens beyond the lattice beam get infinity, which PruneTokensForFrame then removes.
      if (tok_extra_cost > config_.lattice_beam) tok_extra_cost = kInfinity;
      if (!ApproxEqual(tok->extra_cost, tok_extra_cost, delta)) changed = true;
      tok->extra_cost = tok_extra_cost;
    }
    if (active_toks_[frame_plus_one].epsilon_links_forward) break;
  }
}

void LatticeFasterDecoder::PruneTokensForFrame(int32 frame_plus_one) {
  KALDI_ASSERT(frame_plus_one >= 0 && frame_plus_one < static_cast<int32>(active_toks_.size()));
  // A reference to the list head, so removing the first token updates the frame's list itself.
  Token *&toks = active_toks_[frame_plus_one].toks;
  if (toks == nullptr) KALDI_WARN << "No tokens alive [doing pruning]";
  Token *prev_tok = nullptr;
  for (Token *tok = toks, *next_tok; tok != nullptr; tok = next_tok) {
    next_tok = tok->next;
    if (tok->extra_cost == kInfinity) {  // no path from here reaches the end within the beam
      if (prev_tok != nullptr) prev_tok->next = tok->next;
      else toks = tok->next;
      DeleteForwardLinks(tok);
      token_pool_.Delete(tok);
      num_toks_--;
    } else {
      prev_tok = tok;
    }
  }
}

void LatticeFasterDecoder::PruneActiveTokens(BaseFloat delta) {
  int32 cur_frame_plus_one = NumFramesDecoded();
  // Walks back from the newest completed frame, doing only flagged work; frame f's links are
  // pruned before frame f + 1's tokens, so links into tokens of infinite extra cost, being over
  // the beam themselves, go first.
  for (int32 f = cur_frame_plus_one - 1; f >= 0; f--) {
    if (active_toks_[f].must_prune_forward_links) {
      bool extra_costs_changed = false, links_pruned = false;
      PruneForwardLinks(f, &extra_costs_changed, &links_pruned, delta);
      // Changed extra costs on f alter the link costs of f - 1, so that frame is flagged too;
      // pruned links may leave tokens on f with infinite extra cost.
      if (extra_costs_changed && f > 0) active_toks_[f - 1].must_prune_forward_links = true;
      if (links_pruned) active_toks_[f].must_prune_tokens = true;
      active_toks_[f].must_prune_forward_links = false;
    }
    // The frame being decoded keeps its tokens: they have no forward links yet.
    if (f + 1 < cur_frame_plus_one && active_toks_[f + 1].must_prune_tokens) {
      PruneTokensForFrame(f + 1);
      active_toks_[f + 1].must_prune_tokens = false;
    }
  }
}

// Final pruning ignores the flags, prunes every frame with zero tolerance, and finishes with frame
// 0, which PruneActiveTokens never prunes.
void LatticeFasterDecoder::FinalizeDecoding() {
  int32 final_frame_plus_one = NumFramesDecoded();
  PruneForwardLinksFinal();
  for (int32 f = final_frame_plus_one - 1; f >= 0; f--) {
    bool b1, b2;
    PruneForwardLinks(f, &b1, &b2, 0.0);
    PruneTokensForFrame(f + 1);
  }
  PruneTokensForFrame(0);
}

// Scans the tokens of the newest frame: best total 50 and best total plus final cost 53 give a
// relative cost of 3. It is infinite when no token reaches a final state, and final_best_cost then
// falls back to the best total without finals.
void LatticeFasterDecoder::ComputeFinalCosts(std::unordered_map<Token *, BaseFloat> *final_costs,
                                             BaseFloat *final_relative_cost, BaseFloat *final_best_cost) const {
  if (final_costs != nullptr) final_costs->clear();
  BaseFloat best_cost = kInfinity, best_cost_with_final = kInfinity;
  for (StateId state : cur_states_) {
    Token *tok = cur_toks_[state].tok;
    BaseFloat final_cost = fst_.Final(state).Value();
    BaseFloat cost = tok->tot_cost, cost_with_final = cost + final_cost;
    best_cost = std::min(cost, best_cost);
    best_cost_with_final = std::min(cost_with_final, best_cost_with_final);
    // Only tokens on final states enter the map, so an empty map means none reached one.
    if (final_costs != nullptr && final_cost != kInfinity) (*final_costs)[tok] = final_cost;
  }
  if (final_relative_cost != nullptr) {
    if (best_cost == kInfinity && best_cost_with_final == kInfinity)
      *final_relative_cost = kInfinity;  // no token survived
    else
      *final_relative_cost = best_cost_with_final - best_cost;
  }
  if (final_best_cost != nullptr)
    *final_best_cost = best_cost_with_final != kInfinity ? best_cost_with_final : best_cost;
}

BaseFloat LatticeFasterDecoder::FinalRelativeCost() const {
  if (decoding_finalized_) return final_relative_cost_;
  BaseFloat relative_cost;
  ComputeFinalCosts(nullptr, &relative_cost, nullptr);
  return relative_cost;
}

// Orders one frame's tokens so that epsilon links point forward; ties keep creation order.
void LatticeFasterDecoder::TopSortTokens(const TokenList &list, std::vector<Token *> *topsorted_list) const {
  topsorted_list->clear();
  for (Token *tok = list.toks; tok != nullptr; tok = tok->next) topsorted_list->push_back(tok);
  // Lists are newest first, so reversal restores creation order.
  std::reverse(topsorted_list->begin(), topsorted_list->end());
  if (list.epsilon_links_forward) return;  // creation order is already topological
  std::vector<Token *> created;
  created.swap(*topsorted_list);
  std::unordered_map<Token *, int32> index(created.size() * 2 + 1);
  for (size_t i = 0; i < created.size(); i++) index[created[i]] = static_cast<int32>(i);
  std::vector<int32> in_degree(created.size(), 0);
  // Only epsilon links, which stay within the frame, count toward in-degrees.
  for (Token *tok : created)
    for (ForwardLink *link = tok->links; link != nullptr; link = link->next)
      if (link->ilabel == 0) {
        auto iter = index.find(link->next_tok);
        if (iter != index.end()) in_degree[iter->second]++;
      }
  topsorted_list->clear();
  std::vector<bool> done(created.size(), false);
  // Kahn's algorithm; a ready token with the smallest creation index goes first.
  std::vector<int32> ready;
  for (size_t i = 0; i < created.size(); i++)
    if (in_degree[i] == 0) ready.push_back(static_cast<int32>(i));
  std::make_heap(ready.begin(), ready.end(), std::greater<int32>());
  while (!ready.empty()) {
    std::pop_heap(ready.begin(), ready.end(), std::greater<int32>());
    int32 i = ready.back();
    ready.pop_back();
    done[i] = true;
    topsorted_list->push_back(created[i]);
    for (ForwardLink *link = created[i]->links; link != nullptr; link = link->next)
      if (link->ilabel == 0) {
        auto iter = index.find(link->next_tok);
        if (iter != index.end() && --in_degree[iter->second] == 0) {
          ready.push_back(iter->second);
          std::push_heap(ready.begin(), ready.end(), std::greater<int32>());
        }
      }
  }
  // A cycle of epsilon links leaves tokens never ready; they are appended in creation order so
  // every token still gets a state.
  if (topsorted_list->size() != created.size()) {
    KALDI_WARN << "Epsilon loop among the tokens of one frame; lattice may not be sorted";
    for (size_t i = 0; i < created.size(); i++)
      if (!done[i]) topsorted_list->push_back(created[i]);
  }
}

bool LatticeFasterDecoder::GetRawLattice(Lattice *ofst, bool use_final_probs) const {
  // Finalizing pruned the last frame against its final costs, so a lattice without them is
  // refused.
  if (decoding_finalized_ && !use_final_probs)
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call GetRawLattice() with use_final_probs == false";
  std::unordered_map<Token *, BaseFloat> final_costs_local;
  const std::unordered_map<Token *, BaseFloat> &final_costs = decoding_finalized_ ? final_costs_ : final_costs_local;
  if (!decoding_finalized_ && use_final_probs) ComputeFinalCosts(&final_costs_local, nullptr, nullptr);

  ofst->DeleteStates();
  int32 num_frames = NumFramesDecoded();
  KALDI_ASSERT(num_frames >= 0);
  // The lattice state of each token, by its slot in the token pool.
  std::vector<StateId> state_of_slot(token_pool_.Capacity(), fst::kNoStateId);
  std::vector<Token *> token_list;
  for (int32 f = 0; f <= num_frames; f++) {
    if (active_toks_[f].toks == nullptr) {
      KALDI_WARN << "GetRawLattice: no tokens active on frame " << f << ": not producing lattice.";
      return false;
    }
    TopSortTokens(active_toks_[f], &token_list);
    for (Token *tok : token_list) state_of_slot[token_pool_.Index(tok)] = ofst->AddState();
  }
  ofst->SetStart(0);  // the start token comes first in frame 0's order
  for (int32 f = 0; f <= num_frames; f++) {
    for (Token *tok = active_toks_[f].toks; tok != nullptr; tok = tok->next) {
      StateId cur_state = state_of_slot[token_pool_.Index(tok)];
      for (ForwardLink *l = tok->links; l != nullptr; l = l->next) {
        StateId next_state = state_of_slot[token_pool_.Index(l->next_tok)];
        KALDI_ASSERT(next_state != fst::kNoStateId);
        // Only emitting links carry the frame's offset: a log-likelihood of -8 with offset -120 is
        // stored as -112, and subtracting the offset restores 8.
        BaseFloat cost_offset = l->ilabel != 0 ? cost_offsets_[f] : 0.0f;
        ofst->AddArc(cur_state, LatticeArc(l->ilabel, l->olabel,
                                           LatticeWeight(l->graph_cost, l->acoustic_cost - cost_offset),
                                           next_state));
      }
      if (f == num_frames) {
        // On the last frame, tokens get their final costs when any token reached a final state;
        // otherwise every token becomes final with weight One().
        if (use_final_probs && !final_costs.empty()) {
          auto iter = final_costs.find(tok);
          if (iter != final_costs.end()) ofst->SetFinal(cur_state, LatticeWeight(iter->second, 0));
        } else {
          ofst->SetFinal(cur_state, LatticeWeight::One());
        }
      }
    }
  }
  return ofst->NumStates() > 0;
}

bool LatticeFasterDecoder::GetBestPath(Lattice *ofst, bool use_final_probs) const {
  Lattice raw_lat;
  if (!GetRawLattice(&raw_lat, use_final_probs)) {
    ofst->DeleteStates();
    return false;
  }
  fst::ShortestPath(raw_lat, ofst);
  return ofst->NumStates() > 0;
}

}  // namespace kaldi
