// Weights of the decoder's lattices: a (graph cost, acoustic cost) pair ordered by their sum, and
// the compact form that also carries the string of transition-ids of an arc. Both are complete
// OpenFst weight types, so OpenFst's generic algorithms (ShortestPath, TopSort, RmEpsilon,
// Connect) run on lattices directly. Plus keeps the better of two weights (ties: the first).

#ifndef KALDI_FSTEXT_LATTICE_WEIGHT_H_
#define KALDI_FSTEXT_LATTICE_WEIGHT_H_

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <functional>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fst/fstlib.h>

namespace fst {

// Holds a graph cost in value1_ and an acoustic cost in value2_. Times adds them component by
// component, and Plus keeps whichever weight Compare ranks better. Zero has both costs at
// +infinity and One has both at 0.
template <class FloatType>
class LatticeWeightTpl {
 public:
  typedef FloatType T;
  // A weight is its own reverse because Times is plain addition, so reversing a path leaves its
  // total unchanged.
  typedef LatticeWeightTpl ReverseWeight;

  // The default is (0,0), which equals One() and not Zero().
  LatticeWeightTpl() : value1_(0), value2_(0) {}
  LatticeWeightTpl(T graph_cost, T acoustic_cost) : value1_(graph_cost), value2_(acoustic_cost) {}

  T Value1() const { return value1_; }
  T Value2() const { return value2_; }
  void SetValue1(T v) { value1_ = v; }
  void SetValue2(T v) { value2_ = v; }

  // Zero stays Zero under Times with any finite weight, since inf plus a finite value is inf.
  // Compare ranks it below every finite weight because its sum is +inf.
  static const LatticeWeightTpl Zero() {
    return LatticeWeightTpl(std::numeric_limits<T>::infinity(), std::numeric_limits<T>::infinity());
  }
  static const LatticeWeightTpl One() { return LatticeWeightTpl(0, 0); }
  // NaN in both parts, so Member() rejects it, and it never compares equal, even to itself.
  static const LatticeWeightTpl NoWeight() {
    return LatticeWeightTpl(std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::quiet_NaN());
  }
  static const std::string &Type() {
    // The name is picked by float width: a 4-byte T gives "lattice4" and any other width gives
    // "lattice8". It is built once per instantiation.
    static const std::string type = sizeof(T) == 4 ? "lattice4" : "lattice8";
    return type;
  }
  // kPath and kIdempotent hold because Plus returns one of its arguments unchanged. kCommutative
  // holds because Times adds component by component.
  static constexpr uint64 Properties() {
    return kLeftSemiring | kRightSemiring | kCommutative | kPath | kIdempotent;
  }

  // Examples: (1,2) and (inf,inf) are members, while (inf,3), (-inf,-inf) and any NaN are not.
  bool Member() const {
    if (std::isnan(value1_) || std::isnan(value2_)) return false;
    // Zero is the only member with an infinite component.
    bool inf1 = std::isinf(value1_), inf2 = std::isinf(value2_);
    if (inf1 || inf2) return inf1 && inf2 && value1_ > 0 && value2_ > 0;
    return true;
  }
  // Rounds each part to the nearest multiple of delta. With delta 0.5, (1.3, 2.74) becomes (1.5,
  // 2.5). A weight with any infinite part comes back unchanged.
  LatticeWeightTpl Quantize(float delta = kDelta) const {
    if (std::isinf(value1_) || std::isinf(value2_)) return *this;
    return LatticeWeightTpl(std::floor(value1_ / delta + 0.5F) * delta,
                            std::floor(value2_ / delta + 0.5F) * delta);
  }
  ReverseWeight Reverse() const { return *this; }
  // Uses the exact component values, as operator== does, so equal weights hash equally.
  size_t Hash() const {
    return std::hash<T>()(value1_) * 103049 + std::hash<T>()(value2_);
  }

  // Reads sizeof(T) raw bytes per part in host byte order, with no header, mirroring Write. A
  // short read shows in the stream's state.
  std::istream &Read(std::istream &strm) {
    strm.read(reinterpret_cast<char *>(&value1_), sizeof(value1_));
    strm.read(reinterpret_cast<char *>(&value2_), sizeof(value2_));
    return strm;
  }
  std::ostream &Write(std::ostream &strm) const {
    strm.write(reinterpret_cast<const char *>(&value1_), sizeof(value1_));
    strm.write(reinterpret_cast<const char *>(&value2_), sizeof(value2_));
    return strm;
  }

 private:
  // The graph cost; value2_ is the acoustic cost.
  T value1_;
  T value2_;
};

// +1 when w1 is better (smaller total cost; on equal totals the smaller graph cost), -1 when it is
// worse, 0 when they are equal in this order.
template <class T>
inline int Compare(const LatticeWeightTpl<T> &w1, const LatticeWeightTpl<T> &w2) {
  // The sum is taken in T. Example: w1=(1,2) and w2=(2,1) both sum to 3, so the lower graph cost
  // decides and w1 wins with +1. Only identical pairs give 0.
  T f1 = w1.Value1() + w1.Value2(), f2 = w2.Value1() + w2.Value2();
  if (f1 < f2) return 1;
  if (f1 > f2) return -1;
  if (w1.Value1() < w2.Value1()) return 1;
  if (w1.Value1() > w2.Value1()) return -1;
  return 0;
}

// Exact comparison, so (1,2) and (2,1) are unequal even though their totals match.
template <class T>
inline bool operator==(const LatticeWeightTpl<T> &w1, const LatticeWeightTpl<T> &w2) {
  return w1.Value1() == w2.Value1() && w1.Value2() == w2.Value2();
}
template <class T>
inline bool operator!=(const LatticeWeightTpl<T> &w1, const LatticeWeightTpl<T> &w2) {
  return !(w1 == w2);
}

// Ties happen only for identical weights, so the choice between them does not matter. Example:
// Plus((1,2),(0,4)) compares sums 3 and 4 and returns (1,2).
template <class T>
inline LatticeWeightTpl<T> Plus(const LatticeWeightTpl<T> &w1, const LatticeWeightTpl<T> &w2) {
  return Compare(w1, w2) >= 0 ? w1 : w2;
}

// Zero times a finite weight gives (inf,inf), which is Zero again.
template <class T>
inline LatticeWeightTpl<T> Times(const LatticeWeightTpl<T> &w1, const LatticeWeightTpl<T> &w2) {
  return LatticeWeightTpl<T>(w1.Value1() + w2.Value1(), w1.Value2() + w2.Value2());
}

// Subtracts component by component and ignores the DivideType, since Times is commutative.
// Example: (5,7)/(2,3) = (3,4).
template <class T>
inline LatticeWeightTpl<T> Divide(const LatticeWeightTpl<T> &w1, const LatticeWeightTpl<T> &w2,
                                  DivideType = DIVIDE_ANY) {
  T a = w1.Value1() - w2.Value1(), b = w1.Value2() - w2.Value2();
  // Cases: Zero/(2,3) skips this branch and becomes Zero below. (1,1)/Zero and Zero/Zero both
  // return NoWeight. Inside this branch, Zero comes back only when w1 is infinite and w2 is
  // finite.
  if (std::isnan(a) || std::isnan(b) || std::isinf(w2.Value1()) || std::isinf(w2.Value2())) {
    // Division by zero, or of zero by zero, has no meaningful result.
    if (std::isinf(w1.Value1()) && !std::isinf(w2.Value1())) return LatticeWeightTpl<T>::Zero();
    return LatticeWeightTpl<T>::NoWeight();
  }
  // With a finite divisor, an infinite difference means w1 held infinities, so the result is Zero.
  if (std::isinf(a) || std::isinf(b)) return LatticeWeightTpl<T>::Zero();
  return LatticeWeightTpl<T>(a, b);
}

template <class T>
inline bool ApproxEqual(const LatticeWeightTpl<T> &w1, const LatticeWeightTpl<T> &w2,
                        float delta = kDelta) {
  // The exact check comes first because inf minus inf is NaN, and NaN would fail the tolerance
  // test, so Zero would not match Zero.
  if (w1.Value1() == w2.Value1() && w1.Value2() == w2.Value2()) return true;  // also infinities
  return std::fabs(w1.Value1() - w2.Value1()) < delta && std::fabs(w1.Value2() - w2.Value2()) < delta;
}

// Prints the graph cost, the first character of the weight separator, then the acoustic cost.
// Infinities print as "Infinity" and NaN as "BadNumber", so Zero prints as "Infinity,Infinity"
// with a ',' separator.
template <class T>
inline std::ostream &operator<<(std::ostream &strm, const LatticeWeightTpl<T> &w) {
  auto put = [&strm](T v) {
    if (std::isinf(v)) strm << (v > 0 ? "Infinity" : "-Infinity");
    else if (std::isnan(v)) strm << "BadNumber";
    else strm << v;
  };
  put(w.Value1());
  strm << FLAGS_fst_weight_separator[0];
  put(w.Value2());
  return strm;
}

// Reads "v1,v2" as written by operator<<.
template <class T>
inline bool ParseLatticeWeight(const std::string &text, LatticeWeightTpl<T> *w) {
  // Splits at the first separator, and each side must parse completely. For "1,2,3" the right side
  // "2,3" leaves ",3" unread, so parsing fails.
  size_t comma = text.find(FLAGS_fst_weight_separator[0]);
  if (comma == std::string::npos) return false;
  auto parse = [](const std::string &s, T *v) {
    // "BadNumber" is not accepted here, so a written NoWeight does not read back.
    if (s == "Infinity" || s == "inf") { *v = std::numeric_limits<T>::infinity(); return true; }
    if (s == "-Infinity" || s == "-inf") { *v = -std::numeric_limits<T>::infinity(); return true; }
    std::istringstream is(s);
    double d;
    if (!(is >> d)) return false;
    *v = static_cast<T>(d);
    // The token must be fully consumed, so "3x" is rejected.
    return is.peek() == std::char_traits<char>::eof();
  };
  T a = 0, b = 0;
  if (!parse(text.substr(0, comma), &a) || !parse(text.substr(comma + 1), &b)) return false;
  *w = LatticeWeightTpl<T>(a, b);
  return true;
}

template <class T>
inline std::istream &operator>>(std::istream &strm, LatticeWeightTpl<T> &w) {
  std::string s;
  // The weight is read as one whitespace-delimited token. On failure, w keeps its old value and
  // failbit is set.
  strm >> s;
  if (!ParseLatticeWeight(s, &w)) strm.setstate(std::ios::failbit);
  return strm;
}

// A lattice weight together with the string of transition-ids of a compact-lattice arc.
template <class WeightType, class IntType>
class CompactLatticeWeightTpl {
 public:
  // Pairs a lattice weight with the string of transition-ids of a compact-lattice arc.
  typedef WeightType W;
  typedef CompactLatticeWeightTpl ReverseWeight;

  // Holds a default-constructed weight and an empty string.
  CompactLatticeWeightTpl() {}
  CompactLatticeWeightTpl(const WeightType &w, const std::vector<IntType> &s) : weight_(w), string_(s) {}

  const WeightType &Weight() const { return weight_; }
  const std::vector<IntType> &String() const { return string_; }
  void SetWeight(const WeightType &w) { weight_ = w; }
  void SetString(const std::vector<IntType> &s) { string_ = s; }

  // Times returns exactly this value whenever the weight product is Zero, so a Zero never carries
  // a string.
  static const CompactLatticeWeightTpl Zero() {
    return CompactLatticeWeightTpl(WeightType::Zero(), std::vector<IntType>());
  }
  static const CompactLatticeWeightTpl One() {
    return CompactLatticeWeightTpl(WeightType::One(), std::vector<IntType>());
  }
  static const CompactLatticeWeightTpl NoWeight() {
    return CompactLatticeWeightTpl(WeightType::NoWeight(), std::vector<IntType>());
  }
  static const std::string &Type() {
    // The weight's type name with "compact" in front, for example "compactlattice4".
    static const std::string type = "compact" + WeightType::Type();
    return type;
  }
  static constexpr uint64 Properties() {
    // kCommutative is left out because Times concatenates strings in order: [1] times [2] is
    // [1,2], but [2] times [1] is [2,1].
    return kLeftSemiring | kRightSemiring | kPath | kIdempotent;
  }

  // Only the weight is checked; any string is accepted.
  bool Member() const { return weight_.Member(); }
  CompactLatticeWeightTpl Quantize(float delta = kDelta) const {
    return CompactLatticeWeightTpl(weight_.Quantize(delta), string_);
  }
  ReverseWeight Reverse() const {
    // Reverses the string, for example [3,5,9] becomes [9,5,3], so a reversed path spells its
    // transition-ids backward.
    std::vector<IntType> s(string_.rbegin(), string_.rend());
    return CompactLatticeWeightTpl(weight_.Reverse(), s);
  }
  size_t Hash() const {
    size_t h = weight_.Hash();
    // Folds in the ids in order, so equal weights (same weight and same string) hash equally.
    for (IntType i : string_) h = h * 7853 + static_cast<size_t>(i);
    return h;
  }

  // Layout is the weight, an int32 count, then that many raw IntType values. A failed count read
  // or a negative count sets failbit before string_ is resized.
  std::istream &Read(std::istream &strm) {
    weight_.Read(strm);
    int32 n = 0;
    strm.read(reinterpret_cast<char *>(&n), sizeof(n));
    if (!strm || n < 0) {
      strm.setstate(std::ios::failbit);
      return strm;
    }
    string_.resize(n);
    for (int32 i = 0; i < n; i++) strm.read(reinterpret_cast<char *>(&string_[i]), sizeof(IntType));
    return strm;
  }
  std::ostream &Write(std::ostream &strm) const {
    weight_.Write(strm);
    int32 n = static_cast<int32>(string_.size());
    strm.write(reinterpret_cast<const char *>(&n), sizeof(n));
    for (IntType i : string_) strm.write(reinterpret_cast<const char *>(&i), sizeof(IntType));
    return strm;
  }

 private:
  WeightType weight_;
  std::vector<IntType> string_;
};

// Weights first; on equal weights the shorter string is better, then the string with the larger
// first differing element.
template <class W, class I>
inline int Compare(const CompactLatticeWeightTpl<W, I> &w1, const CompactLatticeWeightTpl<W, I> &w2) {
  // The weight decides first. Example with equal weights: [] beats [4] because it is shorter, and
  // [1,3] beats [1,2] because its first differing id is larger.
  int c = Compare(w1.Weight(), w2.Weight());
  if (c != 0) return c;
  size_t l1 = w1.String().size(), l2 = w2.String().size();
  if (l1 > l2) return -1;
  if (l1 < l2) return 1;
  for (size_t i = 0; i < l1; i++) {
    if (w1.String()[i] < w2.String()[i]) return -1;
    if (w1.String()[i] > w2.String()[i]) return 1;
  }
  return 0;
}

template <class W, class I>
inline bool operator==(const CompactLatticeWeightTpl<W, I> &w1, const CompactLatticeWeightTpl<W, I> &w2) {
  return w1.Weight() == w2.Weight() && w1.String() == w2.String();
}
template <class W, class I>
inline bool operator!=(const CompactLatticeWeightTpl<W, I> &w1, const CompactLatticeWeightTpl<W, I> &w2) {
  return !(w1 == w2);
}

template <class W, class I>
inline CompactLatticeWeightTpl<W, I> Plus(const CompactLatticeWeightTpl<W, I> &w1,
                                          const CompactLatticeWeightTpl<W, I> &w2) {
  // Compare gives 0 only when both the weight and the string are equal, so on a tie the returned
  // copy is identical either way.
  return Compare(w1, w2) >= 0 ? w1 : w2;
}

template <class W, class I>
inline CompactLatticeWeightTpl<W, I> Times(const CompactLatticeWeightTpl<W, I> &w1,
                                           const CompactLatticeWeightTpl<W, I> &w2) {
  // Example: ((1,2),[4]) times ((0.5,0),[7,8]) gives ((1.5,2),[4,7,8]).
  W w = Times(w1.Weight(), w2.Weight());
  if (w == W::Zero()) return CompactLatticeWeightTpl<W, I>::Zero();
  std::vector<I> s;
  s.reserve(w1.String().size() + w2.String().size());
  s.insert(s.end(), w1.String().begin(), w1.String().end());
  s.insert(s.end(), w2.String().begin(), w2.String().end());
  return CompactLatticeWeightTpl<W, I>(w, s);
}

// Left division strips w2's string as a prefix of w1's, right division as a suffix.
template <class W, class I>
inline CompactLatticeWeightTpl<W, I> Divide(const CompactLatticeWeightTpl<W, I> &w1,
                                            const CompactLatticeWeightTpl<W, I> &w2,
                                            DivideType div = DIVIDE_LEFT) {
  // A Zero numerator gives Zero whatever the divisor. Otherwise the weight part is divided with
  // the lattice Divide, whose result may be NoWeight.
  if (w1.Weight() == W::Zero()) return CompactLatticeWeightTpl<W, I>::Zero();
  W w = Divide(w1.Weight(), w2.Weight());
  const std::vector<I> &s1 = w1.String(), &s2 = w2.String();
  // Example: [4,7,8] left-divided by [4] gives [7,8], and right-divided by [8] gives [4,7]. A
  // divisor string that is longer or does not match gives NoWeight.
  if (s2.size() > s1.size()) return CompactLatticeWeightTpl<W, I>::NoWeight();
  std::vector<I> s;
  if (div == DIVIDE_RIGHT) {
    // Moving back s2.size() from the end stays inside s1 because the length check above has
    // passed.
    if (!std::equal(s2.begin(), s2.end(), s1.end() - s2.size()))
      return CompactLatticeWeightTpl<W, I>::NoWeight();
    s.assign(s1.begin(), s1.end() - s2.size());
  } else {
    if (!std::equal(s2.begin(), s2.end(), s1.begin())) return CompactLatticeWeightTpl<W, I>::NoWeight();
    s.assign(s1.begin() + s2.size(), s1.end());
  }
  return CompactLatticeWeightTpl<W, I>(w, s);
}

template <class W, class I>
inline bool ApproxEqual(const CompactLatticeWeightTpl<W, I> &w1, const CompactLatticeWeightTpl<W, I> &w2,
                        float delta = kDelta) {
  // The strings must match exactly; only the costs get the tolerance.
  return ApproxEqual(w1.Weight(), w2.Weight(), delta) && w1.String() == w2.String();
}

// "v1,v2,t1_t2_..." as in Kaldi's text lattices.
template <class W, class I>
inline std::ostream &operator<<(std::ostream &strm, const CompactLatticeWeightTpl<W, I> &w) {
  // Example: weight (1,2) with string [4,7] prints "1,2,4_7". An empty string leaves a trailing
  // separator, as in "1,2,".
  strm << w.Weight() << FLAGS_fst_weight_separator[0];
  for (size_t i = 0; i < w.String().size(); i++) {
    if (i > 0) strm << '_';
    strm << w.String()[i];
  }
  return strm;
}

template <class W, class I>
inline bool ParseCompactLatticeWeight(const std::string &text, CompactLatticeWeightTpl<W, I> *w) {
  size_t first = text.find(FLAGS_fst_weight_separator[0]);
  if (first == std::string::npos) return false;
  size_t second = text.find(FLAGS_fst_weight_separator[0], first + 1);
  W weight;
  // The weight text is everything before the second separator, or the whole text when there is
  // none. So "1,2" and "1,2," both give an empty string.
  if (!ParseLatticeWeight(text.substr(0, second), &weight)) return false;
  std::vector<I> s;
  if (second != std::string::npos && second + 1 < text.size()) {
    std::string rest = text.substr(second + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t end = rest.find('_', pos);
      if (end == std::string::npos) end = rest.size();
      std::string item = rest.substr(pos, end - pos);
      // An empty item rejects the whole weight, so "4__7" and a trailing "4_" both fail.
      if (item.empty()) return false;
      char *stop = nullptr;
      // Base 10, and the whole item must be consumed. The value is then cast to I.
      long v = std::strtol(item.c_str(), &stop, 10);
      if (*stop != '\0') return false;
      s.push_back(static_cast<I>(v));
      pos = end + 1;
    }
  }
  *w = CompactLatticeWeightTpl<W, I>(weight, s);
  return true;
}

template <class W, class I>
inline std::istream &operator>>(std::istream &strm, CompactLatticeWeightTpl<W, I> &w) {
  std::string s;
  strm >> s;
  if (!ParseCompactLatticeWeight(s, &w)) strm.setstate(std::ios::failbit);
  return strm;
}

// The tropical cost that orders lattice weights: graph plus acoustic cost.
template <class T>
inline double ConvertToCost(const LatticeWeightTpl<T> &w) {
  // Summed in double, so Zero gives +inf.
  return static_cast<double>(w.Value1()) + static_cast<double>(w.Value2());
}
template <class W, class I>
inline double ConvertToCost(const CompactLatticeWeightTpl<W, I> &w) {
  return ConvertToCost(w.Weight());
}

// Scales (graph, acoustic) by a 2x2 matrix; zero stays zero.
template <class T, class ScaleFloat>
inline LatticeWeightTpl<T> ScaleTupleWeight(const LatticeWeightTpl<T> &w,
                                            const std::vector<std::vector<ScaleFloat>> &scale) {
  // Only the graph cost is tested, and Zero passes through unchanged. Example: scale
  // {{1,0},{0,0.1}} turns (10,200) into (10,20), and {{2,0},{0,0.5}} turns it into (20,100).
  if (std::isinf(w.Value1())) return w;
  double v1 = w.Value1(), v2 = w.Value2();
  return LatticeWeightTpl<T>(static_cast<T>(scale[0][0] * v1 + scale[0][1] * v2),
                             static_cast<T>(scale[1][0] * v1 + scale[1][1] * v2));
}
template <class W, class I, class ScaleFloat>
inline CompactLatticeWeightTpl<W, I> ScaleTupleWeight(const CompactLatticeWeightTpl<W, I> &w,
                                                      const std::vector<std::vector<ScaleFloat>> &scale) {
  // The transition-id string is kept unchanged; only the weight is scaled.
  return CompactLatticeWeightTpl<W, I>(ScaleTupleWeight(w.Weight(), scale), w.String());
}

}  // namespace fst

#endif  // KALDI_FSTEXT_LATTICE_WEIGHT_H_
