// Word alignment as a product of the lattice with a small buffer machine. The buffer holds the
// transition-ids of the phones seen but not yet given to a word, and the words seen but not yet
// output. A phone is complete once the next phone starts (or at the end of the utterance); as
// soon as the complete phones begin with a pronunciation of the first pending word, or with an
// optional-silence entry (word 0), an output arc carries that word and its transition-ids.
// Consuming an input arc adds an epsilon arc with its weight, which epsilon removal then moves
// onto the next output arc.

#include "lat/word-align-lattice-lexicon.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/kaldi-error.h"
#include "lat/lattice-functions.h"

namespace kaldi {

WordAlignLatticeLexiconInfo::WordAlignLatticeLexiconInfo(const std::vector<std::vector<int32>> &lexicon) {
  AddNewEntries(lexicon);
}

void WordAlignLatticeLexiconInfo::AddNewEntries(const std::vector<std::vector<int32>> &lexicon) {
  KALDI_ASSERT(lexicon.size() >= num_entries_);
  for (; num_entries_ < lexicon.size(); num_entries_++) {
    const std::vector<int32> &entry = lexicon[num_entries_];
    if (entry.size() < 2) KALDI_ERR << "Lexicon entry has fewer than two fields";
    if (entry.size() == 2) KALDI_ERR << "Lexicon error: epsilon transition that produces no output: word " << entry[0];
    std::vector<int32> key;
    key.push_back(entry[0]);
    key.insert(key.end(), entry.begin() + 2, entry.end());
    auto iter = lexicon_map_.find(key);
    if (iter != lexicon_map_.end()) {
      if (iter->second == entry[1])
        KALDI_WARN << "Duplicate entry in lexicon for word " << entry[0];
      else
        KALDI_ERR << "Duplicate entry in lexicon for word " << entry[0] << " with inconsistent to-word.";
      continue;
    }
    lexicon_map_[key] = entry[1];
    int32 num_phones = static_cast<int32>(entry.size()) - 2;
    auto range = num_phones_map_.find(entry[0]);
    if (range == num_phones_map_.end()) {
      num_phones_map_[entry[0]] = std::make_pair(num_phones, num_phones);
    } else {
      range->second.first = std::min(range->second.first, num_phones);
      range->second.second = std::max(range->second.second, num_phones);
    }
    for (size_t len = 0; len <= entry.size() - 2; len++) {
      bool &whole = prefixes_[std::vector<int32>(entry.begin() + 2, entry.begin() + 2 + len)];
      whole = whole || len == entry.size() - 2;
    }
  }
}

int32 WordAlignLatticeLexiconInfo::LookUp(const std::vector<int32> &key) const {
  auto iter = lexicon_map_.find(key);
  return iter == lexicon_map_.end() ? -1 : iter->second;
}

bool WordAlignLatticeLexiconInfo::IsViable(const std::vector<int32> &phones) const {
  // can_split[i]: phones[i..) is whole pronunciations followed by a beginning of one.
  size_t n = phones.size();
  std::vector<char> can_split(n + 1, 0);
  can_split[n] = 1;
  std::vector<int32> piece;
  for (size_t i = n; i-- > 0;) {
    piece.clear();
    for (size_t j = i; j < n; j++) {
      piece.push_back(phones[j]);
      auto iter = prefixes_.find(piece);
      if (iter == prefixes_.end()) break;
      if (j + 1 == n || (iter->second && can_split[j + 1])) {
        can_split[i] = 1;
        break;
      }
    }
  }
  return can_split[0] != 0;
}

namespace {

// Marks output arcs of word 0 until epsilon removal is done, so they are not removed with the
// epsilons that carry consumed weights.
const int32 kTemporaryEpsilon = std::numeric_limits<int32>::max() - 1;

struct OutputWord {
  int32 label;  // kTemporaryEpsilon for optional silence and unaligned remainders
  std::vector<int32> tids;
};

class ComputationState {
 public:
  // Appends an input arc's word and transition-ids.
  void Advance(int32 word, const std::vector<int32> &tids, const TransitionModel &tmodel) {
    if (word != 0) words_.push_back(word);
    for (int32 tid : tids) {
      bool phone_start = tmodel.TransitionIdToHmmState(tid) == 0 && !tmodel.IsSelfLoop(tid);
      if (phone_start || phones_.empty()) {
        phones_.emplace_back();
        phone_ids_.push_back(tmodel.TransitionIdToPhone(tid));
      }
      phones_.back().push_back(tid);
    }
  }

  // Outputs every word (or optional silence) whose pronunciation the complete phones begin
  // with; at the end of the utterance (`final`) the last phone counts as complete too.
  void TakeOutputs(const WordAlignLatticeLexiconInfo &info, bool final, std::vector<OutputWord> *outputs) {
    while (true) {
      int32 complete = static_cast<int32>(phones_.size()) - (final ? 0 : 1);
      if (complete <= 0) return;
      if (!words_.empty() && TakeEntry(info, words_[0], complete, outputs)) {
        words_.erase(words_.begin());
        continue;
      }
      if (info.HasWord(0) && TakeEntry(info, 0, complete, outputs)) continue;
      return;
    }
  }

  // True while the complete phones can still become the beginning of some pronunciation.
  bool IsViable(const WordAlignLatticeLexiconInfo &info) const {
    size_t complete = phones_.empty() ? 0 : phones_.size() - 1;
    std::vector<int32> prefix(phone_ids_.begin(), phone_ids_.begin() + complete);
    return info.IsViable(prefix);
  }

  bool Empty() const { return phones_.empty() && words_.empty(); }
  const std::vector<int32> &Words() const { return words_; }

  // Everything still buffered, as one output (used when a path cannot be aligned to its end).
  OutputWord ForceOut(int32 partial_word_label) const {
    OutputWord out;
    out.label = partial_word_label == 0 ? kTemporaryEpsilon : partial_word_label;
    for (const auto &phone : phones_) out.tids.insert(out.tids.end(), phone.begin(), phone.end());
    return out;
  }

  bool operator==(const ComputationState &other) const {
    return phones_ == other.phones_ && words_ == other.words_;
  }
  size_t Hash() const {
    size_t h = 17;
    for (const auto &phone : phones_) {
      h = h * 31 + phone.size();
      for (int32 tid : phone) h = h * 7853 + static_cast<size_t>(tid);
    }
    for (int32 w : words_) h = h * 4099 + static_cast<size_t>(w);
    return h;
  }

 private:
  bool TakeEntry(const WordAlignLatticeLexiconInfo &info, int32 word, int32 complete,
                 std::vector<OutputWord> *outputs) {
    if (!info.HasWord(word)) KALDI_ERR << "Word " << word << " not present in the lexicon.";
    std::pair<int32, int32> range = info.NumPhones(word);
    std::vector<int32> key(1, word);
    for (int32 n = 1; n <= std::min(range.second, complete); n++) {
      key.push_back(phone_ids_[n - 1]);
      if (n < range.first) continue;
      int32 new_word = info.LookUp(key);
      if (new_word < 0) continue;
      OutputWord out;
      out.label = new_word == 0 ? kTemporaryEpsilon : new_word;
      for (int32 i = 0; i < n; i++) out.tids.insert(out.tids.end(), phones_[i].begin(), phones_[i].end());
      phones_.erase(phones_.begin(), phones_.begin() + n);
      phone_ids_.erase(phone_ids_.begin(), phone_ids_.begin() + n);
      outputs->push_back(std::move(out));
      return true;
    }
    return false;
  }

  std::vector<std::vector<int32>> phones_;  // transition-ids per phone; the last may continue
  std::vector<int32> phone_ids_;
  std::vector<int32> words_;
};

struct Tuple {
  CompactLattice::StateId input_state;
  ComputationState comp_state;
  bool operator==(const Tuple &other) const {
    return input_state == other.input_state && comp_state == other.comp_state;
  }
};
struct TupleHash {
  size_t operator()(const Tuple &t) const { return t.comp_state.Hash() * 102763 + t.input_state; }
};

class LatticeLexiconWordAligner {
 public:
  LatticeLexiconWordAligner(const CompactLattice &lat, const TransitionModel &tmodel,
                            const WordAlignLatticeLexiconInfo &info, const WordAlignLatticeLexiconOpts &opts,
                            CompactLattice *lat_out)
      : lat_(lat), tmodel_(tmodel), info_(info), opts_(opts), lat_out_(lat_out) {
    if (opts_.max_expand > 0) max_states_ = static_cast<int64>(opts_.max_expand * std::max(1, lat.NumStates()));
  }

  bool AlignLattice() {
    lat_out_->DeleteStates();
    if (lat_.Start() == fst::kNoStateId) {
      KALDI_WARN << "Trying to word-align empty lattice.";
      return false;
    }
    Tuple start{lat_.Start(), ComputationState()};
    lat_out_->SetStart(GetStateForTuple(start));
    while (!queue_.empty()) {
      if (max_states_ > 0 && lat_out_->NumStates() > max_states_) {
        KALDI_WARN << "Number of states in lattice exceeded max-states of " << max_states_
                   << ", original lattice had " << lat_.NumStates() << " states.  Returning empty lattice.";
        lat_out_->DeleteStates();
        return false;
      }
      std::pair<Tuple, CompactLattice::StateId> item = queue_.back();
      queue_.pop_back();
      ProcessQueueElement(item.first, item.second);
    }
    bool ok = true;
    if (!reached_final_) {
      // No path could be aligned to its end: put what is left of each on a partial-word arc.
      ok = false;
      for (const auto &entry : final_tuples_) ForceOutFinal(entry.first, entry.second);
    }
    RemoveEpsilonsFromLattice();
    return ok && lat_out_->Start() != fst::kNoStateId;
  }

 private:
  CompactLattice::StateId GetStateForTuple(const Tuple &tuple) {
    auto iter = map_.find(tuple);
    if (iter != map_.end()) return iter->second;
    CompactLattice::StateId s = lat_out_->AddState();
    map_.emplace(tuple, s);
    queue_.emplace_back(tuple, s);
    return s;
  }

  // Adds a chain of output arcs from `from`, the weight on the first, ending in `to`.
  void AddChain(CompactLattice::StateId from, const LatticeWeight &weight, const std::vector<OutputWord> &outputs,
                CompactLattice::StateId to) {
    if (outputs.empty()) {
      lat_out_->AddArc(from, CompactLatticeArc(0, 0, CompactLatticeWeight(weight, std::vector<int32>()), to));
      return;
    }
    CompactLattice::StateId cur = from;
    for (size_t i = 0; i < outputs.size(); i++) {
      CompactLattice::StateId next = i + 1 == outputs.size() ? to : lat_out_->AddState();
      LatticeWeight w = i == 0 ? weight : LatticeWeight::One();
      lat_out_->AddArc(cur, CompactLatticeArc(outputs[i].label, outputs[i].label,
                                              CompactLatticeWeight(w, outputs[i].tids), next));
      cur = next;
    }
  }

  void ProcessQueueElement(const Tuple &tuple, CompactLattice::StateId output_state) {
    for (fst::ArcIterator<CompactLattice> aiter(lat_, tuple.input_state); !aiter.Done(); aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      Tuple next{arc.nextstate, tuple.comp_state};
      next.comp_state.Advance(arc.ilabel, arc.weight.String(), tmodel_);
      std::vector<OutputWord> outputs;
      next.comp_state.TakeOutputs(info_, false, &outputs);
      if (!next.comp_state.IsViable(info_)) continue;  // these phones can never form a word
      AddChain(output_state, arc.weight.Weight(), outputs, GetStateForTuple(next));
    }
    CompactLatticeWeight final_weight = lat_.Final(tuple.input_state);
    if (final_weight == CompactLatticeWeight::Zero()) return;
    final_tuples_.emplace_back(tuple, output_state);
    ComputationState comp_state = tuple.comp_state;
    comp_state.Advance(0, final_weight.String(), tmodel_);
    std::vector<OutputWord> outputs;
    comp_state.TakeOutputs(info_, true, &outputs);
    if (!comp_state.Empty()) return;  // ends inside a word; only usable when forcing out
    reached_final_ = true;
    if (outputs.empty()) {
      lat_out_->SetFinal(output_state, CompactLatticeWeight(final_weight.Weight(), std::vector<int32>()));
      return;
    }
    CompactLattice::StateId end = lat_out_->AddState();
    AddChain(output_state, final_weight.Weight(), outputs, end);
    lat_out_->SetFinal(end, CompactLatticeWeight::One());
  }

  void ForceOutFinal(const Tuple &tuple, CompactLattice::StateId output_state) {
    CompactLatticeWeight final_weight = lat_.Final(tuple.input_state);
    ComputationState comp_state = tuple.comp_state;
    comp_state.Advance(0, final_weight.String(), tmodel_);
    std::vector<OutputWord> outputs;
    comp_state.TakeOutputs(info_, true, &outputs);
    if (!comp_state.Empty()) outputs.push_back(comp_state.ForceOut(opts_.partial_word_label));
    CompactLattice::StateId end = lat_out_->AddState();
    AddChain(output_state, final_weight.Weight(), outputs, end);
    lat_out_->SetFinal(end, CompactLatticeWeight::One());
  }

  void RemoveEpsilonsFromLattice() {
    fst::Connect(lat_out_);
    fst::RmEpsilon(lat_out_);
    for (fst::StateIterator<CompactLattice> siter(*lat_out_); !siter.Done(); siter.Next()) {
      for (fst::MutableArcIterator<CompactLattice> aiter(lat_out_, siter.Value()); !aiter.Done(); aiter.Next()) {
        CompactLatticeArc arc = aiter.Value();
        if (arc.ilabel == kTemporaryEpsilon) {
          arc.ilabel = arc.olabel = 0;
          aiter.SetValue(arc);
        }
      }
    }
  }

  const CompactLattice &lat_;
  const TransitionModel &tmodel_;
  const WordAlignLatticeLexiconInfo &info_;
  const WordAlignLatticeLexiconOpts &opts_;
  CompactLattice *lat_out_;
  int64 max_states_ = -1;
  std::unordered_map<Tuple, CompactLattice::StateId, TupleHash> map_;
  std::vector<std::pair<Tuple, CompactLattice::StateId>> queue_;  // LIFO
  std::vector<std::pair<Tuple, CompactLattice::StateId>> final_tuples_;
  bool reached_final_ = false;
};

}  // namespace

bool WordAlignLatticeLexicon(const CompactLattice &lat, const TransitionModel &tmodel,
                             const WordAlignLatticeLexiconInfo &lexicon_info,
                             const WordAlignLatticeLexiconOpts &opts, CompactLattice *lat_out) {
  KALDI_ASSERT(opts.reorder && "only graphs with reordered self-loops are supported");
  if (lat.Properties(fst::kIDeterministic, true) == 0)
    KALDI_WARN << "Input lattice to word alignment is not deterministic: will be slow and give nonsense "
                  "results if you have lexicon-based alignment.";
  LatticeLexiconWordAligner aligner(lat, tmodel, lexicon_info, opts, lat_out);
  return aligner.AlignLattice();
}

}  // namespace kaldi
