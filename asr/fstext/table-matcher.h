// fstext/table-matcher.h
//
// Composition with a table-driven matcher. The lexicon and the HMM transducer have states with
// thousands of arcs; looking a label up in a dense per-state table instead of a binary search
// makes their composition cheap. The result is exactly OpenFst's composition.

#ifndef KALDI_FSTEXT_TABLE_MATCHER_H_
#define KALDI_FSTEXT_TABLE_MATCHER_H_

#include <fst/fstlib.h>

#include <memory>
#include <vector>

namespace fst {

struct TableMatcherOptions {
  // A state gets a table only when (highest label + 1) * table_ratio <= number of arcs.
  float table_ratio = 0.25;
  // States with fewer arcs than this are searched without a table.
  int min_table_size = 4;
};

// Matches like SortedMatcher and returns the same arcs in the same order; states with many
// arcs are looked up in a table from label to first arc position, built on first visit.
template <class F, class BackoffMatcher = SortedMatcher<F>>
class TableMatcher : public MatcherBase<typename F::Arc> {
 public:
  using FST = F;
  using Arc = typename FST::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  TableMatcher(const FST &fst, MatchType match_type,
               const TableMatcherOptions &opts = TableMatcherOptions())
      : shared_(std::make_shared<Shared>(fst, match_type, opts)),
        backoff_(shared_->fst, match_type) {}

  TableMatcher(const TableMatcher &other, bool safe = false)
      : shared_(safe ? std::make_shared<Shared>(other.shared_->fst, other.shared_->match_type,
                                                other.shared_->opts)
                     : other.shared_),
        backoff_(shared_->fst, shared_->match_type) {}

  TableMatcher *Copy(bool safe = false) const override { return new TableMatcher(*this, safe); }

  MatchType Type(bool test) const override { return backoff_.Type(test); }

  void SetState(StateId s) final {
    if (state_ == s) return;
    state_ = s;
    backoff_.SetState(s);
    table_ = shared_->TableFor(s);
    if (table_ != nullptr) aiter_.reset(new ArcIterator<FST>(shared_->fst, s));
  }

  bool Find(Label label) final {
    // Epsilon matches (label 0 with its implicit self-loop, kNoLabel for real epsilons) are
    // rare and cheap: the sorted search handles them.
    if (table_ == nullptr || label <= 0) {
      use_backoff_ = true;
      return backoff_.Find(label);
    }
    use_backoff_ = false;
    if (static_cast<size_t>(label) >= table_->size() || (*table_)[label] == kNoPosition) {
      match_label_ = kNoLabel;
      return false;
    }
    match_label_ = label;
    aiter_->SetFlags(kArcValueFlags, kArcValueFlags);
    aiter_->Seek((*table_)[label]);
    return true;
  }

  bool Done() const final {
    if (use_backoff_) return backoff_.Done();
    if (match_label_ == kNoLabel || aiter_->Done()) return true;
    return MatchedLabel(aiter_->Value()) != match_label_;
  }

  const Arc &Value() const final { return use_backoff_ ? backoff_.Value() : aiter_->Value(); }

  void Next() final {
    if (use_backoff_) {
      backoff_.Next();
    } else {
      aiter_->Next();
    }
  }

  Weight Final(StateId s) const final { return MatcherBase<Arc>::Final(s); }

  ssize_t Priority(StateId s) final { return MatcherBase<Arc>::Priority(s); }

  const FST &GetFst() const override { return shared_->fst; }

  uint64 Properties(uint64 inprops) const override { return backoff_.Properties(inprops); }

 private:
  static constexpr size_t kNoPosition = static_cast<size_t>(-1);
  using Table = std::vector<size_t>;

  // The tables are shared between copies of one matcher (composition copies its matchers).
  struct Shared {
    Shared(const FST &f, MatchType t, const TableMatcherOptions &o)
        : owned_fst(f.Copy()), fst(*owned_fst), match_type(t), opts(o) {}

    const Table *TableFor(StateId s) {
      if (static_cast<size_t>(s) >= decided.size()) {
        decided.resize(s + 1, false);
        tables.resize(s + 1);
      }
      if (!decided[s]) {
        decided[s] = true;
        tables[s] = BuildTable(s);
      }
      return tables[s].get();
    }

    std::unique_ptr<Table> BuildTable(StateId s) const {
      const size_t num_arcs = fst.NumArcs(s);
      if (num_arcs == 0 || num_arcs < static_cast<size_t>(opts.min_table_size)) return nullptr;
      ArcIterator<FST> aiter(fst, s);
      aiter.Seek(num_arcs - 1);
      // The arcs are sorted on the matched side, so the last one carries the highest label.
      const auto highest = LabelOf(aiter, match_type);
      if (highest < 0 || (highest + 1) * opts.table_ratio > num_arcs) return nullptr;
      std::unique_ptr<Table> table(new Table(highest + 1, kNoPosition));
      size_t pos = 0;
      for (aiter.Reset(); !aiter.Done(); aiter.Next(), ++pos) {
        const auto label = LabelOf(aiter, match_type);
        if (label >= 0 && (*table)[label] == kNoPosition) (*table)[label] = pos;
      }
      return table;
    }

    static typename Arc::Label LabelOf(const ArcIterator<FST> &aiter, MatchType type) {
      const Arc &arc = aiter.Value();
      return type == MATCH_INPUT ? arc.ilabel : arc.olabel;
    }

    std::unique_ptr<const FST> owned_fst;
    const FST &fst;
    MatchType match_type;
    TableMatcherOptions opts;
    std::vector<bool> decided;
    std::vector<std::unique_ptr<Table>> tables;
  };

  Label MatchedLabel(const Arc &arc) const {
    return shared_->match_type == MATCH_INPUT ? arc.ilabel : arc.olabel;
  }

  std::shared_ptr<Shared> shared_;
  BackoffMatcher backoff_;
  StateId state_ = kNoStateId;
  const Table *table_ = nullptr;
  std::unique_ptr<ArcIterator<FST>> aiter_;
  bool use_backoff_ = true;
  Label match_label_ = kNoLabel;
};

struct TableComposeOptions : public TableMatcherOptions {
  bool connect = true;
  ComposeFilter filter_type = SEQUENCE_FILTER;
  // MATCH_OUTPUT: the table sits on the left operand's output side; MATCH_INPUT: on the right
  // operand's input side.
  MatchType table_match_type = MATCH_OUTPUT;

  TableComposeOptions() = default;
  TableComposeOptions(const TableMatcherOptions &mo, bool c = true,
                      ComposeFilter f = SEQUENCE_FILTER, MatchType t = MATCH_OUTPUT)
      : TableMatcherOptions(mo), connect(c), filter_type(f), table_match_type(t) {}
};

namespace internal {

template <class Filter, class M1, class M2, class Arc>
void TableComposeWithFilter(const Fst<Arc> &ifst1, const Fst<Arc> &ifst2, M1 *matcher1,
                            M2 *matcher2, MutableFst<Arc> *ofst) {
  ComposeFstImplOptions<M1, M2, Filter> impl_opts(CacheOptions(), matcher1, matcher2);
  // Assigning expands the lazy composition state by state in id order.
  *ofst = ComposeFst<Arc>(ifst1, ifst2, impl_opts);
}

template <class M1, class M2, class Arc>
void TableComposeWithMatchers(const Fst<Arc> &ifst1, const Fst<Arc> &ifst2, M1 *matcher1,
                              M2 *matcher2, ComposeFilter filter_type, MutableFst<Arc> *ofst) {
  switch (filter_type) {
    case ALT_SEQUENCE_FILTER:
      TableComposeWithFilter<AltSequenceComposeFilter<M1, M2>>(ifst1, ifst2, matcher1,
                                                                matcher2, ofst);
      break;
    case MATCH_FILTER:
      TableComposeWithFilter<MatchComposeFilter<M1, M2>>(ifst1, ifst2, matcher1, matcher2,
                                                          ofst);
      break;
    case NO_MATCH_FILTER:
      TableComposeWithFilter<NoMatchComposeFilter<M1, M2>>(ifst1, ifst2, matcher1, matcher2,
                                                            ofst);
      break;
    case NULL_FILTER:
      TableComposeWithFilter<NullComposeFilter<M1, M2>>(ifst1, ifst2, matcher1, matcher2,
                                                         ofst);
      break;
    case TRIVIAL_FILTER:
      TableComposeWithFilter<TrivialComposeFilter<M1, M2>>(ifst1, ifst2, matcher1, matcher2,
                                                            ofst);
      break;
    default:  // AUTO_FILTER and SEQUENCE_FILTER
      TableComposeWithFilter<SequenceComposeFilter<M1, M2>>(ifst1, ifst2, matcher1, matcher2,
                                                             ofst);
      break;
  }
}

}  // namespace internal

// ofst = ifst1 o ifst2. With table_match_type MATCH_OUTPUT, ifst1 must be sorted on output
// labels and ifst2 on input labels (the same requirement as OpenFst's Compose).
template <class Arc>
void TableCompose(const Fst<Arc> &ifst1, const Fst<Arc> &ifst2, MutableFst<Arc> *ofst,
                  const TableComposeOptions &opts = TableComposeOptions()) {
  using F = Fst<Arc>;
  if (opts.table_match_type == MATCH_OUTPUT) {
    auto *matcher1 = new TableMatcher<F>(ifst1, MATCH_OUTPUT, opts);
    auto *matcher2 = new SortedMatcher<F>(ifst2, MATCH_INPUT);
    internal::TableComposeWithMatchers(ifst1, ifst2, matcher1, matcher2, opts.filter_type, ofst);
  } else {
    auto *matcher1 = new SortedMatcher<F>(ifst1, MATCH_OUTPUT);
    auto *matcher2 = new TableMatcher<F>(ifst2, MATCH_INPUT, opts);
    internal::TableComposeWithMatchers(ifst1, ifst2, matcher1, matcher2, opts.filter_type, ofst);
  }
  if (opts.connect) Connect(ofst);
}

}  // namespace fst

#endif  // KALDI_FSTEXT_TABLE_MATCHER_H_
