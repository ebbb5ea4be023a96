// Decision trees over events: an event is a sorted list of (key, value) pairs, such as the
// phones of a context window (keys 0..N-1) and the pdf class (key -1), and an EventMap maps
// it to an answer (a pdf). Three node kinds: constant leaves, tables indexed by one key's
// value, and yes/no splits on whether a key's value is in a set.
#ifndef KALDI_TREE_EVENT_MAP_H_
#define KALDI_TREE_EVENT_MAP_H_

#include <istream>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-types.h"

namespace kaldi {

typedef int32 EventKeyType;
typedef int32 EventValueType;
typedef int32 EventAnswerType;
// Sorted by key, keys unique.
typedef std::vector<std::pair<EventKeyType, EventValueType>> EventType;

// The key of the pdf class in a context-dependency event.
const EventKeyType kPdfClass = -1;

class EventMap {
 public:
  virtual ~EventMap() = default;

  // False when the event lacks a key the tree asks about (or a table has no child for it).
  virtual bool Map(const EventType &event, EventAnswerType *ans) const = 0;
  // Every answer reachable from a partial event: keys absent from it match every branch.
  virtual void MultiMap(const EventType &event, std::vector<EventAnswerType> *ans) const = 0;
  virtual EventAnswerType MaxResult() const = 0;
  virtual EventMap *Copy() const = 0;
  virtual void Write(std::ostream &os, bool binary) const = 0;

  // Reads one node and its subtree; returns null for "NULL".
  static EventMap *Read(std::istream &is, bool binary);
  // Writes "NULL" for a null map.
  static void Write(std::ostream &os, bool binary, const EventMap *emap);

  static bool Lookup(const EventType &event, EventKeyType key, EventValueType *ans);
};

class ConstantEventMap : public EventMap {
 public:
  explicit ConstantEventMap(EventAnswerType answer) : answer_(answer) {}
  bool Map(const EventType &, EventAnswerType *ans) const override {
    *ans = answer_;
    return true;
  }
  void MultiMap(const EventType &, std::vector<EventAnswerType> *ans) const override {
    ans->push_back(answer_);
  }
  EventAnswerType MaxResult() const override { return answer_; }
  EventMap *Copy() const override { return new ConstantEventMap(answer_); }
  void Write(std::ostream &os, bool binary) const override;
  static ConstantEventMap *Read(std::istream &is, bool binary);

 private:
  EventAnswerType answer_;
};

class TableEventMap : public EventMap {
 public:
  // Takes ownership of the children; null children are allowed.
  TableEventMap(EventKeyType key, std::vector<std::unique_ptr<EventMap>> table)
      : key_(key), table_(std::move(table)) {}
  bool Map(const EventType &event, EventAnswerType *ans) const override;
  void MultiMap(const EventType &event, std::vector<EventAnswerType> *ans) const override;
  EventAnswerType MaxResult() const override;
  EventMap *Copy() const override;
  void Write(std::ostream &os, bool binary) const override;
  static TableEventMap *Read(std::istream &is, bool binary);

 private:
  EventKeyType key_;
  std::vector<std::unique_ptr<EventMap>> table_;
};

class SplitEventMap : public EventMap {
 public:
  // yes_set must be sorted and unique; both children must be non-null.
  SplitEventMap(EventKeyType key, std::vector<EventValueType> yes_set,
                std::unique_ptr<EventMap> yes, std::unique_ptr<EventMap> no);
  bool Map(const EventType &event, EventAnswerType *ans) const override;
  void MultiMap(const EventType &event, std::vector<EventAnswerType> *ans) const override;
  EventAnswerType MaxResult() const override;
  EventMap *Copy() const override;
  void Write(std::ostream &os, bool binary) const override;
  static SplitEventMap *Read(std::istream &is, bool binary);

 private:
  bool IsYes(EventValueType value) const;

  EventKeyType key_;
  std::vector<EventValueType> yes_set_;
  std::unique_ptr<EventMap> yes_;
  std::unique_ptr<EventMap> no_;
};

}  // namespace kaldi

#endif  // KALDI_TREE_EVENT_MAP_H_
