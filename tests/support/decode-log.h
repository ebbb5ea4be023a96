// tests/support/decode-log.h
//
// The decodes an alignment job starts, as the job tells them (Aligner::decodeStarted and
// decodeFinished): for each one its recursion depth, its beam, the words it decodes and, once
// it has run, its frames and the tokens it kept active over them. Attach before the run; the
// log must outlive it.

#ifndef QUORVALE_TESTS_SUPPORT_DECODE_LOG_H_
#define QUORVALE_TESTS_SUPPORT_DECODE_LOG_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/Aligner.h"

namespace reference {

struct Decode {
  int depth;
  float beam;
  std::vector<std::string> words;  // as written
  int32_t frames = -1;             // -1 until the decode has run
  int64_t activeTokens = -1;
  bool operator==(const Decode &o) const { return depth == o.depth && beam == o.beam && words == o.words; }
};

inline std::ostream &operator<<(std::ostream &os, const Decode &d) {
  os << "{depth " << d.depth << ", beam " << d.beam << ",";
  for (const std::string &w : d.words) os << " " << w;
  return os << "}";
}

struct DecodeLog {
  std::vector<Decode> decodes;

  void attachTo(QuorvaleTextAudioAlignment::Aligner &job) {
    job.decodeStarted = [this](const std::vector<QuorvaleTextAudioAlignment::Word> &words, int depth, float beam) {
      Decode d{depth, beam, {}};
      for (const auto &w : words) d.words.push_back(w.word);
      decodes.push_back(d);
    };
    job.decodeFinished = [this](int32_t frames, int64_t activeTokens) {
      decodes.back().frames = frames;
      decodes.back().activeTokens = activeTokens;
    };
  }

  std::vector<int> depths() const {
    std::vector<int> result;
    for (const Decode &d : decodes) result.push_back(d.depth);
    return result;
  }
  std::vector<float> beams() const {
    std::vector<float> result;
    for (const Decode &d : decodes) result.push_back(d.beam);
    return result;
  }
};

}  // namespace reference

#endif  // QUORVALE_TESTS_SUPPORT_DECODE_LOG_H_
