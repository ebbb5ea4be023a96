// Kaldi's lattice-generating Viterbi beam decoder over a decoding graph of standard arcs. It keeps
// every token within the beam per frame with forward links between them, prunes the links to the
// lattice beam every few frames, and yields the best path or the raw state-level lattice.
// The frame loop works from pools and reused buffers: it allocates nothing per frame once warm.

#ifndef KALDI_DECODER_LATTICE_FASTER_DECODER_H_
#define KALDI_DECODER_LATTICE_FASTER_DECODER_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include <fst/fstlib.h>

#include "base/kaldi-error.h"
#include "base/kaldi-types.h"
#include "itf/decodable-itf.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

struct LatticeFasterDecoderConfig {
  BaseFloat beam = 16.0;
  int32 max_active = std::numeric_limits<int32>::max();
  int32 min_active = 200;
  BaseFloat lattice_beam = 10.0;
  int32 prune_interval = 25;
  bool determinize_lattice = true;  // read by callers; the decoder itself writes raw lattices
  BaseFloat beam_delta = 0.5;
  BaseFloat hash_ratio = 2.0;
  BaseFloat prune_scale = 0.1;  // lattice_beam * prune_scale is the delta of periodic pruning
  int32 memory_pool_tokens_block_size = 256;
  int32 memory_pool_links_block_size = 256;
  fst::DeterminizeLatticePhonePrunedOptions det_opts;

  void Check() const {
    KALDI_ASSERT(beam > 0.0 && max_active > 1 && lattice_beam > 0.0 && min_active <= max_active &&
                 prune_interval > 0 && beam_delta > 0.0 && hash_ratio >= 1.0 && prune_scale > 0.0 &&
                 prune_scale < 1.0 && memory_pool_tokens_block_size > 0 && memory_pool_links_block_size > 0);
  }
};

class LatticeFasterDecoder {
 public:
  typedef fst::StdArc Arc;
  typedef Arc::Label Label;
  typedef Arc::StateId StateId;
  typedef Arc::Weight Weight;

  // The graph must outlive the decoder.
  LatticeFasterDecoder(const fst::Fst<fst::StdArc> &fst, const LatticeFasterDecoderConfig &config);
  ~LatticeFasterDecoder();
  LatticeFasterDecoder(const LatticeFasterDecoder &) = delete;
  LatticeFasterDecoder &operator=(const LatticeFasterDecoder &) = delete;

  const LatticeFasterDecoderConfig &GetOptions() const { return config_; }

  // Decodes every frame of `decodable` and finalises. Returns true when some traceback exists
  // (not necessarily to a final state; see ReachedFinal()).
  bool Decode(DecodableInterface *decodable);

  // Step-wise interface: InitDecoding, then AdvanceDecoding as frames arrive, then
  // FinalizeDecoding (optional before the lattice calls).
  void InitDecoding();
  void AdvanceDecoding(DecodableInterface *decodable, int32 max_num_frames = -1);
  void FinalizeDecoding();

  // Cost difference between the best final-state token (with its final cost) and the best
  // token of the last frame; +infinity when no token is in a final state.
  BaseFloat FinalRelativeCost() const;
  bool ReachedFinal() const { return FinalRelativeCost() != std::numeric_limits<BaseFloat>::infinity(); }

  // The best path as a linear lattice. With use_final_probs, final costs count and, when no final
  // state was reached, every token of the last frame counts as final.
  bool GetBestPath(Lattice *ofst, bool use_final_probs = true) const;

  // The state-level lattice of all surviving tokens: transition-ids on the input side, words on
  // the output side, (graph cost, acoustic cost) with acoustic costs as the decodable scaled them.
  bool GetRawLattice(Lattice *ofst, bool use_final_probs = true) const;

  int32 NumFramesDecoded() const { return static_cast<int32>(active_toks_.size()) - 1; }

  // Not in Kaldi's decoder, for callers that decode step-wise: what Decode() returns, that is
  // whether any token lasted to the last frame decoded.
  bool HasTokensOnLastFrame() const { return !active_toks_.empty() && active_toks_.back().toks != nullptr; }
  // Not in Kaldi's decoder: the tokens expanded since InitDecoding, summed over the frames
  // (those within the frame's cutoff, which max_active and the beam set).
  int64 NumTokensExpanded() const { return num_toks_expanded_; }

 private:
  struct Token;
  struct ForwardLink {
    Token *next_tok = nullptr;
    Label ilabel = 0;
    Label olabel = 0;
    BaseFloat graph_cost = 0;
    BaseFloat acoustic_cost = 0;
    ForwardLink *next = nullptr;
  };
  struct Token {
    BaseFloat tot_cost = 0;
    BaseFloat extra_cost = 0;
    ForwardLink *links = nullptr;
    Token *next = nullptr;  // next token of the same frame
  };
  struct TokenList {
    Token *toks = nullptr;
    bool must_prune_forward_links = true;
    bool must_prune_tokens = true;
    // Every epsilon link leads to a token created after its source, that is one nearer the head
    // of `toks`: one pass over the list then sees settled extra costs, and creation order is a
    // topological order of the frame.
    bool epsilon_links_forward = true;
  };
  // The token of a graph state in the frame being built, and its place in creation order.
  struct StateToken {
    Token *tok = nullptr;
    int32 order = 0;
  };

  // Fixed-size objects in blocks with one free bit per slot. New() hands out the first free slot
  // at or after a cursor that sweeps the blocks in address order, so objects made one after
  // another lie close together even after pruning freed slots in scattered order. A block is
  // aligned to its power-of-two size and begins with its own index, so Delete finds it from
  // the object's address.
  template <class T>
  class Pool {
   public:
    explicit Pool(size_t block_size) {
      static_assert(sizeof(T) >= sizeof(size_t), "the block index fills the first slot");
      while (block_bytes_ < std::max<size_t>(block_size, 2) * sizeof(T)) block_bytes_ *= 2;
      slots_ = block_bytes_ / sizeof(T) - 1;  // slot 0 holds the block index
      words_ = (slots_ + 63) / 64;
      word_ = words_ - 1;  // the first New() grows the first block
    }
    ~Pool() {
      for (void *chunk : chunks_) ::operator delete(chunk, std::align_val_t(block_bytes_));
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    void *New() {  // raw storage for one T, constructed by the caller
      while (bits_ == 0) NextWord();
      T *t = slots_of_word_ + __builtin_ctzll(bits_);
      bits_ &= bits_ - 1;
      num_free_--;
      return t;
    }
    void Delete(T *t) {
      size_t index = Index(t);
      free_[index / 64] |= uint64(1) << (index % 64);
      num_free_++;
    }
    // A number below Capacity() for each slot, distinct for distinct live objects.
    size_t Index(const T *t) const {
      uintptr_t base = reinterpret_cast<uintptr_t>(t) & ~(static_cast<uintptr_t>(block_bytes_) - 1);
      size_t block = *reinterpret_cast<const size_t *>(base);
      return block * words_ * 64 + static_cast<size_t>(t - reinterpret_cast<const T *>(base)) - 1;
    }
    size_t Capacity() const { return blocks_.size() * words_ * 64; }

   private:
    // Takes the free bits of the next word into bits_; slots freed meanwhile in that word go
    // back to free_ and are found on the next sweep.
    void NextWord() {
      if (++word_ == words_) {
        word_ = 0;
        if (++block_ >= blocks_.size()) {
          if (num_free_ == 0) Grow();
          else block_ = 0;  // wrap around: a slot behind the cursor is free
        }
      }
      uint64 &word = free_[block_ * words_ + word_];
      bits_ = word;
      word = 0;
      slots_of_word_ = static_cast<T *>(blocks_[block_]) + 1 + word_ * 64;
    }
    // Blocks come in chunks, as many as the pool already has (up to kMaxChunkBlocks): one
    // aligned allocation per block would leave the allocator a gap before each block, which a
    // long decode of millions of tokens pays in resident memory.
    void Grow() {
      const size_t count = std::min(kMaxChunkBlocks, std::max<size_t>(1, blocks_.size()));
      char *chunk = static_cast<char *>(::operator new(count * block_bytes_, std::align_val_t(block_bytes_)));
      chunks_.push_back(chunk);
      block_ = blocks_.size();
      for (size_t i = 0; i < count; i++) {
        void *block = chunk + i * block_bytes_;
        *static_cast<size_t *>(block) = blocks_.size();
        blocks_.push_back(block);
        free_.resize(free_.size() + words_, ~uint64(0));
        if (slots_ % 64 != 0) free_.back() = (uint64(1) << (slots_ % 64)) - 1;
        num_free_ += slots_;
      }
    }
    static constexpr size_t kMaxChunkBlocks = 64;
    size_t block_bytes_ = 64;
    size_t slots_, words_;  // per block
    std::vector<void *> chunks_;
    std::vector<void *> blocks_;
    std::vector<uint64> free_;  // words_ per block; bit set: slot free
    // The cursor: the word being handed out, with its free bits taken out of free_.
    size_t block_ = 0, word_;
    uint64 bits_ = 0;
    T *slots_of_word_ = nullptr;
    size_t num_free_ = 0;
  };

  Token *NewToken(BaseFloat tot_cost, Token *next);
  ForwardLink *NewLink(Token *next_tok, Label ilabel, Label olabel, BaseFloat graph_cost, BaseFloat acoustic_cost,
                       ForwardLink *next);
  void DeleteForwardLinks(Token *tok);
  Token *FindOrAddToken(StateId state, int32 frame_plus_one, BaseFloat tot_cost, bool *changed);
  void TakeCurrentFrame();
  BaseFloat GetCutoff(BaseFloat *adaptive_beam, size_t *best_index);
  void CopyGraphArcs();
  BaseFloat ProcessEmitting(DecodableInterface *decodable);
  void ProcessNonemitting(BaseFloat cutoff);
  // Drops the links of `tok` whose extra cost exceeds the lattice beam (setting *links_pruned if
  // any went); returns the least of `tok_extra_cost` and the survivors' extra costs.
  BaseFloat PruneLinksOf(Token *tok, BaseFloat tok_extra_cost, bool *links_pruned);
  void PruneForwardLinks(int32 frame_plus_one, bool *extra_costs_changed, bool *links_pruned, BaseFloat delta);
  void PruneForwardLinksFinal();
  void PruneTokensForFrame(int32 frame_plus_one);
  void PruneActiveTokens(BaseFloat delta);
  void ComputeFinalCosts(std::unordered_map<Token *, BaseFloat> *final_costs, BaseFloat *final_relative_cost,
                         BaseFloat *final_best_cost) const;
  void TopSortTokens(const TokenList &list, std::vector<Token *> *topsorted_list) const;
  void ClearActiveTokens();

  const fst::Fst<fst::StdArc> &fst_;
  LatticeFasterDecoderConfig config_;
  StateId num_graph_states_ = 0;

  // The graph's arcs, copied once per decoder into one array by state: each state's emitting
  // arcs, then its epsilon arcs, each group in the graph's order. The frame loop then reads a
  // state's arcs from one place instead of through the graph's separately allocated states.
  struct ArcRange {
    int32 begin = 0;          // first emitting arc
    int32 epsilon_begin = 0;  // first epsilon arc; the state's arcs end at the next state's begin
  };
  std::vector<ArcRange> arc_ranges_;  // one per state and one closing entry
  std::vector<Arc> arcs_;

  // Tokens of the frame being built, by graph state, and the states in creation order.
  std::vector<StateToken> cur_toks_;
  std::vector<StateId> cur_states_;
  // The previous frame's (state, token) pairs while its emitting arcs are expanded.
  std::vector<std::pair<StateId, Token *>> prev_toks_;
  std::vector<StateId> queue_;        // epsilon expansion stack
  std::vector<BaseFloat> tmp_array_;  // costs for the cutoff search

  std::vector<TokenList> active_toks_;
  std::vector<BaseFloat> cost_offsets_;
  Pool<Token> token_pool_;
  Pool<ForwardLink> link_pool_;
  int32 num_toks_ = 0;
  int64 num_toks_expanded_ = 0;
  bool warned_ = false;

  bool decoding_finalized_ = false;
  std::unordered_map<Token *, BaseFloat> final_costs_;
  BaseFloat final_relative_cost_ = std::numeric_limits<BaseFloat>::infinity();
  BaseFloat final_best_cost_ = std::numeric_limits<BaseFloat>::infinity();
};

}  // namespace kaldi

#endif  // KALDI_DECODER_LATTICE_FASTER_DECODER_H_
