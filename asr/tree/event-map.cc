// EventMap reading, writing and lookup. Node kinds are told apart by the first letter of
// their token: NULL, CE (constant), TE (table), SE (split).
#include "tree/event-map.h"

#include <algorithm>
#include <string>

#include "base/io-funcs.h"
#include "base/kaldi-error.h"

namespace kaldi {

EventMap *EventMap::Read(std::istream &is, bool binary) {
  // Peek only looks at the next character, so the chosen reader still sees and checks its own full
  // token; each reader calls back into this one for its children, and the caller owns the returned
  // tree.
  const int c = Peek(is, binary);
  switch (c) {
    case 'N':
      ExpectToken(is, binary, "NULL");
      return nullptr;
    case 'C':
      return ConstantEventMap::Read(is, binary);
    case 'T':
      return TableEventMap::Read(is, binary);
    case 'S':
      return SplitEventMap::Read(is, binary);
    default:
      KALDI_ERR << "EventMap::Read, was not expecting character " << c << ", at file position "
                << is.tellg();
  }
  return nullptr;
}

// Writing "NULL" for a null map keeps it readable by the 'N' case of Read, so null table slots
// survive a round trip.
void EventMap::Write(std::ostream &os, bool binary, const EventMap *emap) {
  if (emap == nullptr)
    WriteToken(os, binary, "NULL");
  else
    emap->Write(os, binary);
}

bool EventMap::Lookup(const EventType &event, EventKeyType key, EventValueType *ans) {
  // Binary search on the key, valid only because events are kept sorted by key; with {(-1,2),
  // (0,5), (1,12)}, key 1 yields 12, while key 3 reaches the end and gives false.
  auto it = std::lower_bound(
      event.begin(), event.end(), key,
      [](const std::pair<EventKeyType, EventValueType> &p, EventKeyType k) { return p.first < k; });
  if (it == event.end() || it->first != key) return false;
  *ans = it->second;
  return true;
}

void ConstantEventMap::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "CE");
  WriteBasicType(os, binary, answer_);
}

ConstantEventMap *ConstantEventMap::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "CE");
  EventAnswerType answer;
  ReadBasicType(is, binary, &answer);
  return new ConstantEventMap(answer);
}

bool TableEventMap::Map(const EventType &event, EventAnswerType *ans) const {
  EventValueType value;
  if (!Lookup(event, key_, &value)) return false;
  // The value is an index into the table: with 10 slots, a value of 12, a negative value or a null
  // slot gives false instead of an answer.
  if (value < 0 || static_cast<size_t>(value) >= table_.size() || !table_[value]) return false;
  return table_[value]->Map(event, ans);
}

// Answers are appended to ans without clearing it, and the same answer can be appended more than
// once.
void TableEventMap::MultiMap(const EventType &event, std::vector<EventAnswerType> *ans) const {
  EventValueType value;
  // A key present in the event follows just its one child, adding nothing when the value has no
  // child; an absent key explores every non-null child.
  if (Lookup(event, key_, &value)) {
    if (value >= 0 && static_cast<size_t>(value) < table_.size() && table_[value])
      table_[value]->MultiMap(event, ans);
    return;
  }
  for (const auto &child : table_)
    if (child) child->MultiMap(event, ans);
}

EventAnswerType TableEventMap::MaxResult() const {
  // Starts at -1, so a table with no non-null children reports -1, and a context-dependency tree
  // made of it has 0 pdfs.
  EventAnswerType result = -1;
  for (const auto &child : table_)
    if (child) result = std::max(result, child->MaxResult());
  return result;
}

EventMap *TableEventMap::Copy() const {
  std::vector<std::unique_ptr<EventMap>> table;
  // Null slots are copied as null so each child keeps its index.
  for (const auto &child : table_) table.emplace_back(child ? child->Copy() : nullptr);
  return new TableEventMap(key_, std::move(table));
}

// Kaldi writes the table size unsigned.
void TableEventMap::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "TE");
  WriteBasicType(os, binary, key_);
  // The size counts null slots too, since each is written as "NULL" and read back in its place.
  WriteBasicType(os, binary, static_cast<uint32>(table_.size()));
  WriteToken(os, binary, "(");
  for (const auto &child : table_) EventMap::Write(os, binary, child.get());
  WriteToken(os, binary, ")");
  if (!binary) os << "\n";
}

TableEventMap *TableEventMap::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "TE");
  EventKeyType key;
  ReadBasicType(is, binary, &key);
  uint32 size;
  ReadBasicType(is, binary, &size);
  ExpectToken(is, binary, "(");
  // Grown child by child: a damaged size then fails at the end of the data, not in malloc.
  std::vector<std::unique_ptr<EventMap>> table;
  for (uint32 t = 0; t < size; t++) table.emplace_back(EventMap::Read(is, binary));
  ExpectToken(is, binary, ")");
  return new TableEventMap(key, std::move(table));
}

SplitEventMap::SplitEventMap(EventKeyType key, std::vector<EventValueType> yes_set,
                             std::unique_ptr<EventMap> yes, std::unique_ptr<EventMap> no)
    : key_(key), yes_set_(std::move(yes_set)), yes_(std::move(yes)), no_(std::move(no)) {
  if (!yes_ || !no_) KALDI_ERR << "SplitEventMap: NULL pointers.";
  // Requires each value to be strictly greater than the one before, so the set is sorted with no
  // repeats, as binary_search in IsYes needs; {3, 5, 5} is rejected.
  for (size_t i = 1; i < yes_set_.size(); i++)
    if (yes_set_[i - 1] >= yes_set_[i]) KALDI_ERR << "SplitEventMap: yes-set is not sorted.";
}

bool SplitEventMap::IsYes(EventValueType value) const {
  return std::binary_search(yes_set_.begin(), yes_set_.end(), value);
}

bool SplitEventMap::Map(const EventType &event, EventAnswerType *ans) const {
  EventValueType value;
  if (!Lookup(event, key_, &value)) return false;
  // Values in the yes-set go to yes_, all others to no_; an event without the key gives false.
  return (IsYes(value) ? yes_ : no_)->Map(event, ans);
}

void SplitEventMap::MultiMap(const EventType &event, std::vector<EventAnswerType> *ans) const {
  EventValueType value;
  if (Lookup(event, key_, &value)) {
    (IsYes(value) ? yes_ : no_)->MultiMap(event, ans);
  } else {
    // With the key absent either branch could apply, so both subtrees contribute.
    yes_->MultiMap(event, ans);
    no_->MultiMap(event, ans);
  }
}

EventAnswerType SplitEventMap::MaxResult() const {
  // Both children are non-null, which the constructor enforces.
  return std::max(yes_->MaxResult(), no_->MaxResult());
}

EventMap *SplitEventMap::Copy() const {
  return new SplitEventMap(key_, yes_set_, std::unique_ptr<EventMap>(yes_->Copy()),
                           std::unique_ptr<EventMap>(no_->Copy()));
}

void SplitEventMap::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "SE");
  WriteBasicType(os, binary, key_);
  // The yes and no subtrees follow in that order inside the braces, the order Read expects.
  WriteIntegerVector(os, binary, yes_set_);
  WriteToken(os, binary, "{");
  yes_->Write(os, binary);
  no_->Write(os, binary);
  WriteToken(os, binary, "}");
  if (!binary) os << "\n";
}

SplitEventMap *SplitEventMap::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "SE");
  EventKeyType key;
  ReadBasicType(is, binary, &key);
  std::vector<EventValueType> yes_set;
  ReadIntegerVector(is, binary, &yes_set);
  ExpectToken(is, binary, "{");
  // The unique_ptrs free a subtree already read if a later read or check throws.
  std::unique_ptr<EventMap> yes(EventMap::Read(is, binary));
  std::unique_ptr<EventMap> no(EventMap::Read(is, binary));
  ExpectToken(is, binary, "}");
  // Checked here so the message names the reader; the constructor would reject null children as
  // well.
  if (!yes || !no) KALDI_ERR << "SplitEventMap::Read, NULL pointers.";
  return new SplitEventMap(key, std::move(yes_set), std::move(yes), std::move(no));
}

}  // namespace kaldi
