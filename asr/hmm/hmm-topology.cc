// HmmTopology: Kaldi's binary layout (phone list, phone-to-entry map, entries) and the
// hand-editable text layout, plus the validity rules every topology must meet after a read.
#include "hmm/hmm-topology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"
#include "util/text-utils.h"

namespace kaldi {

// After the opening token, reading depends on the mode, and both readers leave validation to
// Check. Any topology that Read returns has therefore passed Check.
void HmmTopology::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<Topology>");
  if (binary)
    ReadBinary(is);
  else
    ReadText(is);
  Check();
}

// All three tables are rebuilt from the text. Each entry lists its phones, then states numbered
// from zero, until the closing </Topology> token.
void HmmTopology::ReadText(std::istream &is) {
  phones_.clear();
  phone2idx_.clear();
  entries_.clear();
  std::string token;
  while (true) {
    is >> token;
    // A failed extraction here means the stream ended before </Topology> was found.
    if (is.fail()) KALDI_ERR << "Reading HmmTopology object, unexpected end of file.";
    if (token == "</Topology>") break;
    if (token != "<TopologyEntry>")
      KALDI_ERR << "Reading HmmTopology object, expected </Topology> or <TopologyEntry>, got "
                << token;
    ExpectToken(is, false, "<ForPhones>");
    std::vector<int32> entry_phones;
    // Phones are read until </ForPhones>, and each must parse as a non-negative integer. An empty
    // list passes here, but Check later rejects an entry that no phone maps to.
    while (true) {
      std::string s;
      is >> s;
      if (is.fail())
        KALDI_ERR << "Reading HmmTopology object, unexpected end of file while expecting phones.";
      if (s == "</ForPhones>") break;
      int32 phone;
      if (!ConvertStringToInteger(s, &phone) || phone < 0)
        KALDI_ERR << "Reading HmmTopology object, expected phone (integer), got instead " << s;
      entry_phones.push_back(phone);
    }

    TopologyEntry entry;
    // The state loop reads one token ahead. Each pass ends holding the token that follows
    // </State>.
    ReadToken(is, false, &token);
    while (token != "</TopologyEntry>") {
      if (token != "<State>")
        KALDI_ERR << "Reading HmmTopology object, expected </TopologyEntry> or <State>, got "
                  << token;
      int32 state;
      ReadBasicType(is, false, &state);
      // States must come in order, e.g. after two states the next must be <State> 2.
      if (state != static_cast<int32>(entry.size()))
        KALDI_ERR << "States are expected to be in order from zero, expected " << entry.size()
                  << ", got " << state;
      // A state with neither pdf-class tag keeps kNoPdf for both classes, which is how the
      // non-emitting final state is written.
      int32 forward_pdf_class = kNoPdf, self_loop_pdf_class = kNoPdf;
      ReadToken(is, false, &token);
      // <PdfClass> gives the forward and self-loop classes the same value. A <SelfLoopPdfClass>
      // after it is rejected as a mix of the two forms.
      if (token == "<PdfClass>") {
        ReadBasicType(is, false, &forward_pdf_class);
        self_loop_pdf_class = forward_pdf_class;
        ReadToken(is, false, &token);
        if (token == "<SelfLoopPdfClass>")
          KALDI_ERR << "pdf classes should be defined using <PdfClass> or "
                    << "<ForwardPdfClass>/<SelfLoopPdfClass> pair";
      } else if (token == "<ForwardPdfClass>") {
        ReadBasicType(is, false, &forward_pdf_class);
        ExpectToken(is, false, "<SelfLoopPdfClass>");
        ReadBasicType(is, false, &self_loop_pdf_class);
        // With neither tag present, token already holds the state's next token, so the transition
        // loop starts from it.
        ReadToken(is, false, &token);
      }
      entry.push_back(HmmState(forward_pdf_class, self_loop_pdf_class));
      // Transitions are stored as (destination, probability) pairs without checks; Check validates
      // them after the read.
      while (token == "<Transition>") {
        int32 dst;
        BaseFloat prob;
        ReadBasicType(is, false, &dst);
        ReadBasicType(is, false, &prob);
        entry.back().transitions.push_back(std::make_pair(dst, prob));
        ReadToken(is, false, &token);
      }
      if (token == "<Final>")
        KALDI_ERR << "You are trying to read an old-format topology (with <Final>).";
      if (token != "</State>") KALDI_ERR << "Reading HmmTopology, unexpected token " << token;
      // The token after </State> is either the next <State> or </TopologyEntry>.
      ReadToken(is, false, &token);
    }

    // An entry's index is its position in entries_, and every phone listed for it maps to that
    // index.
    const int32 index = static_cast<int32>(entries_.size());
    entries_.push_back(entry);
    for (int32 phone : entry_phones) {
      // The map grows to cover the phone, and new slots are filled with -1 for uncovered phones.
      // For example, phones 1 and 5 in the first entry give [-1, 0, -1, -1, -1, 0].
      if (static_cast<int32>(phone2idx_.size()) <= phone) phone2idx_.resize(phone + 1, -1);
      // This also catches a phone listed twice in the same entry, since its slot already holds
      // this index.
      if (phone2idx_[phone] != -1)
        KALDI_ERR << "Phone " << phone << " appears in multiple topology entries.";
      phone2idx_[phone] = index;
      phones_.push_back(phone);
    }
  }
  // Phones are gathered in file order and sorted here, because Check requires phones_ to be
  // strictly increasing.
  std::sort(phones_.begin(), phones_.end());
}

void HmmTopology::ReadBinary(std::istream &is) {
  // The binary form stores phones_ and phone2idx_ directly rather than rebuilding them, so their
  // agreement is left to Check.
  ReadIntegerVector(is, true, &phones_);
  ReadIntegerVector(is, true, &phone2idx_);
  int32 num_entries;
  ReadBasicType(is, true, &num_entries);
  // A leading -1 announces states with separate forward and self-loop pdf classes.
  const bool is_hmm = (num_entries != -1);
  if (!is_hmm) ReadBasicType(is, true, &num_entries);
  if (num_entries < 0) KALDI_ERR << "Reading HmmTopology, bad number of entries " << num_entries;
  entries_.clear();
  for (int32 i = 0; i < num_entries; i++) {
    int32 num_states;
    ReadBasicType(is, true, &num_states);
    if (num_states < 0) KALDI_ERR << "Reading HmmTopology, bad number of states " << num_states;
    TopologyEntry entry;
    for (int32 j = 0; j < num_states; j++) {
      HmmState state;
      ReadBasicType(is, true, &state.forward_pdf_class);
      // In the single-class form, the one stored class serves as both the forward and the
      // self-loop class.
      if (is_hmm)
        state.self_loop_pdf_class = state.forward_pdf_class;
      else
        ReadBasicType(is, true, &state.self_loop_pdf_class);
      int32 num_transitions;
      ReadBasicType(is, true, &num_transitions);
      if (num_transitions < 0)
        KALDI_ERR << "Reading HmmTopology, bad number of transitions " << num_transitions;
      for (int32 k = 0; k < num_transitions; k++) {
        int32 dst;
        BaseFloat prob;
        ReadBasicType(is, true, &dst);
        ReadBasicType(is, true, &prob);
        state.transitions.push_back(std::make_pair(dst, prob));
      }
      entry.push_back(state);
    }
    entries_.push_back(entry);
  }
  // Only the binary reader checks the closing token here; ReadText consumes it inside its loop.
  ExpectToken(is, true, "</Topology>");
}

void HmmTopology::Write(std::ostream &os, bool binary) const {
  // The single-class form is written whenever every state's two classes agree, which matches how
  // both readers restore them.
  const bool is_hmm = IsHmm();
  WriteToken(os, binary, "<Topology>");
  if (!binary) {
    os << "\n";
    for (size_t i = 0; i < entries_.size(); i++) {
      WriteToken(os, binary, "<TopologyEntry>");
      os << "\n";
      WriteToken(os, binary, "<ForPhones>");
      os << "\n";
      // An entry's phones are recovered by scanning phone2idx_ for its index, in ascending phone
      // order; phones_ is not consulted here.
      for (size_t phone = 0; phone < phone2idx_.size(); phone++)
        if (phone2idx_[phone] == static_cast<int32>(i)) os << phone << " ";
      os << "\n";
      WriteToken(os, binary, "</ForPhones>");
      os << "\n";
      for (size_t j = 0; j < entries_[i].size(); j++) {
        const HmmState &state = entries_[i][j];
        WriteToken(os, binary, "<State>");
        WriteBasicType(os, binary, static_cast<int32>(j));
        // Non-emitting states get no pdf-class tag, which ReadText reads back as kNoPdf for both
        // classes.
        if (state.forward_pdf_class != kNoPdf) {
          if (is_hmm) {
            WriteToken(os, binary, "<PdfClass>");
            WriteBasicType(os, binary, state.forward_pdf_class);
          } else {
            WriteToken(os, binary, "<ForwardPdfClass>");
            WriteBasicType(os, binary, state.forward_pdf_class);
            WriteToken(os, binary, "<SelfLoopPdfClass>");
            WriteBasicType(os, binary, state.self_loop_pdf_class);
          }
        }
        for (const auto &transition : state.transitions) {
          WriteToken(os, binary, "<Transition>");
          WriteBasicType(os, binary, transition.first);
          WriteBasicType(os, binary, transition.second);
        }
        WriteToken(os, binary, "</State>");
        os << "\n";
      }
      WriteToken(os, binary, "</TopologyEntry>");
      os << "\n";
    }
  } else {
    WriteIntegerVector(os, binary, phones_);
    WriteIntegerVector(os, binary, phone2idx_);
    // The -1 marker goes before the count, as ReadBinary expects.
    if (!is_hmm) WriteBasicType(os, binary, static_cast<int32>(-1));
    WriteBasicType(os, binary, static_cast<int32>(entries_.size()));
    for (const TopologyEntry &entry : entries_) {
      WriteBasicType(os, binary, static_cast<int32>(entry.size()));
      for (const HmmState &state : entry) {
        WriteBasicType(os, binary, state.forward_pdf_class);
        if (!is_hmm) WriteBasicType(os, binary, state.self_loop_pdf_class);
        WriteBasicType(os, binary, static_cast<int32>(state.transitions.size()));
        for (const auto &transition : state.transitions) {
          WriteBasicType(os, binary, transition.first);
          WriteBasicType(os, binary, transition.second);
        }
      }
    }
  }
  WriteToken(os, binary, "</Topology>");
  if (!binary) os << "\n";
}

// Check throws at the first rule broken. Only a transition-probability sum that is off by more
// than 0.01 produces a warning instead of an error.
void HmmTopology::Check() {
  if (entries_.empty() || phones_.empty() || phone2idx_.empty())
    KALDI_ERR << "HmmTopology::Check(), empty object.";
  // Strictly increasing means phones_ is both sorted and free of duplicates.
  for (size_t i = 1; i < phones_.size(); i++)
    if (phones_[i - 1] >= phones_[i])
      KALDI_ERR << "HmmTopology::Check(), phones are not sorted and unique.";
  std::vector<bool> is_seen(entries_.size(), false);
  size_t num_covered = 0;
  // Each listed phone must map to an existing entry, and that entry is marked as used.
  for (int32 phone : phones_) {
    if (phone < 0 || static_cast<size_t>(phone) >= phone2idx_.size() || phone2idx_[phone] < 0 ||
        static_cast<size_t>(phone2idx_[phone]) >= entries_.size())
      KALDI_ERR << "HmmTopology::Check(), phone " << phone << " has no valid entry.";
    is_seen[phone2idx_[phone]] = true;
  }
  // Counting the slots that are not -1 catches map entries for phones missing from phones_. For
  // example, with phones_ {1} and phone2idx_ covering phones 1 and 3, the counts are 2 and 1, so
  // Check fails.
  for (int32 idx : phone2idx_) {
    if (idx != -1) num_covered++;
  }
  if (num_covered != phones_.size())
    KALDI_ERR << "HmmTopology::Check(), phone list and phone-to-entry map disagree.";

  for (size_t i = 0; i < entries_.size(); i++) {
    const TopologyEntry &entry = entries_[i];
    // Every entry must be reached by at least one phone.
    if (!is_seen[i]) KALDI_ERR << "HmmTopology::Check(), entry with no corresponding phones.";
    const int32 num_states = static_cast<int32>(entry.size());
    // Zero or one state is rejected: the last state is the non-emitting final state, so at least
    // one other state is needed.
    if (num_states <= 1)
      KALDI_ERR << "HmmTopology::Check(), an entry needs at least one emitting state.";
    if (!entry.back().transitions.empty())
      KALDI_ERR << "HmmTopology::Check(), last state must have no transitions.";
    if (entry.back().forward_pdf_class != kNoPdf || entry.back().self_loop_pdf_class != kNoPdf)
      KALDI_ERR << "HmmTopology::Check(), last state must not be emitting.";

    // has_transition_in marks every state that some transition in this entry points to.
    std::vector<bool> has_transition_in(num_states, false);
    std::vector<int32> pdf_classes;
    for (int32 j = 0; j < num_states; j++) {
      const HmmState &state = entry[j];
      // An emitting state adds both of its classes to the contiguity check.
      if (state.forward_pdf_class != kNoPdf) {
        pdf_classes.push_back(state.forward_pdf_class);
        pdf_classes.push_back(state.self_loop_pdf_class);
      } else if (state.self_loop_pdf_class != kNoPdf) {
        KALDI_ERR << "HmmTopology::Check(), a non-emitting state has a self-loop pdf class.";
      }
      double total_prob = 0.0;
      std::set<int32> destinations;
      for (const auto &transition : state.transitions) {
        const int32 dst = transition.first;
        // Written as !(p > 0) so a NaN probability is rejected too.
        if (!(transition.second > 0.0))
          KALDI_ERR << "HmmTopology::Check(), negative or zero transition probability.";
        if (dst < 0 || dst >= num_states)
          KALDI_ERR << "HmmTopology::Check(), invalid destination state " << dst;
        // Only an emitting state may move directly to the final state.
        if (dst == num_states - 1 && state.forward_pdf_class == kNoPdf)
          KALDI_ERR << "HmmTopology::Check(), a non-emitting state may not lead to the final "
                    << "state.";
        // A set insert that finds the destination already present reports a duplicate transition.
        if (!destinations.insert(dst).second)
          KALDI_ERR << "HmmTopology::Check(), duplicate transition found.";
        has_transition_in[dst] = true;
        total_prob += transition.second;
      }
      // Only non-final states are checked. The sum must be positive, meaning at least one
      // transition, and only drift beyond 0.01 warns: 0.5+0.49 passes silently, while 0.5+0.45
      // warns.
      if (j + 1 < num_states) {
        if (!(total_prob > 0.0))
          KALDI_ERR << "HmmTopology::Check(), non-final state " << j << " has no transitions.";
        if (std::fabs(total_prob - 1.0) > 0.01)
          KALDI_WARN << "Total probability for state " << j << " in topology entry is "
                     << total_prob;
      }
    }
    // Every state but the start state needs an incoming transition; a self-loop counts.
    for (int32 j = 1; j < num_states; j++)
      if (!has_transition_in[j])
        KALDI_ERR << "HmmTopology::Check(), state " << j << " has no input transitions.";
    // After deduplication, the classes must be exactly 0 to n-1: {0,1,2} passes, but {0,2} fails
    // because its last value 2 is not its size minus 1.
    std::sort(pdf_classes.begin(), pdf_classes.end());
    pdf_classes.erase(std::unique(pdf_classes.begin(), pdf_classes.end()), pdf_classes.end());
    if (pdf_classes.empty() || pdf_classes.front() != 0 ||
        pdf_classes.back() != static_cast<int32>(pdf_classes.size()) - 1)
      KALDI_ERR << "HmmTopology::Check(), pdf classes are expected to be contiguous and start "
                << "from zero.";
  }
}

// States whose two classes match do not break the check; non-emitting states hold kNoPdf in both
// classes, so they always match.
bool HmmTopology::IsHmm() const {
  for (const TopologyEntry &entry : entries_)
    for (const HmmState &state : entry)
      if (state.forward_pdf_class != state.self_loop_pdf_class) return false;
  return true;
}

const HmmTopology::TopologyEntry &HmmTopology::TopologyForPhone(int32 phone) const {
  // An error is raised for a negative phone, one beyond the map, or one mapped to -1.
  if (phone < 0 || static_cast<size_t>(phone) >= phone2idx_.size() || phone2idx_[phone] == -1)
    KALDI_ERR << "TopologyForPhone(), phone " << phone << " not covered by the topology.";
  return entries_[phone2idx_[phone]];
}

int32 HmmTopology::NumPdfClasses(int32 phone) const {
  const TopologyEntry &entry = TopologyForPhone(phone);
  // Check makes classes contiguous from zero, so the largest class plus one is the count, e.g.
  // classes 0, 1 and 2 give 3.
  int32 max_class = -1;
  for (const HmmState &state : entry)
    max_class = std::max(max_class, std::max(state.forward_pdf_class, state.self_loop_pdf_class));
  return max_class + 1;
}

void HmmTopology::GetPhoneToNumPdfClasses(std::vector<int32> *phone2num_pdf_classes) const {
  KALDI_ASSERT(!phones_.empty());
  // Because phones_ is sorted, its last element is the largest phone, and phones outside the
  // topology keep 0.
  phone2num_pdf_classes->assign(phones_.back() + 1, 0);
  for (int32 phone : phones_) (*phone2num_pdf_classes)[phone] = NumPdfClasses(phone);
}

// MinLength finds the fewest emitting states on any path from state 0 to the final state.
int32 HmmTopology::MinLength(int32 phone) const {
  const TopologyEntry &entry = TopologyForPhone(phone);
  const int32 num_states = static_cast<int32>(entry.size());
  const int32 kInfinity = std::numeric_limits<int32>::max();
  // min_length[s]: fewest emitting states visited on a path from the start up to entering s.
  std::vector<int32> min_length(num_states, kInfinity);
  min_length[0] = 0;
  // Relaxing num_states times covers every shortest path (no path needs a repeated state).
  for (int32 pass = 0; pass < num_states; pass++) {
    for (int32 s = 0; s < num_states; s++) {
      if (min_length[s] == kInfinity) continue;
      // The cost is charged on leaving an emitting state. With emitting states 0 and 1 in the
      // chain 0→1→2 (final), min_length[1] is 1 and min_length[2] is 2.
      const int32 cost = (entry[s].forward_pdf_class != kNoPdf) ? 1 : 0;
      for (const auto &transition : entry[s].transitions)
        min_length[transition.first] = std::min(min_length[transition.first], min_length[s] + cost);
    }
  }
  // The assertion requires the final state to be reachable from state 0; an incoming transition
  // for every state alone does not ensure that.
  KALDI_ASSERT(min_length[num_states - 1] != kInfinity);
  return min_length[num_states - 1];
}

}  // namespace kaldi
