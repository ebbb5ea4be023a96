// The decoder's frame loop allocates nothing once its pools and buffers are warm: a second
// decode with the same decoder allocates as often for 400 frames as for 20 (only the
// end-of-utterance bookkeeping allocates).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "decoder/lattice-faster-decoder.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// The counting replacement pairs malloc with free; GCC cannot see that the pair matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
  if (counting) allocations++;
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kaldi {
namespace {

class RepeatingDecodable : public DecodableInterface {
 public:
  explicit RepeatingDecodable(int32 frames) : frames_(frames) {}
  BaseFloat LogLikelihood(int32 frame, int32 index) override { return -0.1f * ((frame * 7 + index * 3) % 11); }
  bool IsLastFrame(int32 frame) const override { return frame == frames_ - 1; }
  int32 NumFramesReady() const override { return frames_; }
  int32 NumIndices() const override { return 6; }

 private:
  int32 frames_;
};

// A loop of three states with self-loops and an epsilon back-arc: many tokens stay alive.
fst::StdVectorFst LoopGraph() {
  fst::StdVectorFst graph;
  for (int i = 0; i < 4; i++) graph.AddState();
  graph.SetStart(0);
  for (int s = 0; s < 3; s++) {
    graph.AddArc(s, fst::StdArc(s + 1, 0, 0.2f, s));
    graph.AddArc(s, fst::StdArc(s + 4 > 6 ? 6 : s + 4, 10 + s, 0.5f, s + 1));
  }
  graph.AddArc(3, fst::StdArc(0, 0, 0.1f, 0));
  graph.SetFinal(3, 0.0f);
  return graph;
}

long AllocationsOfSecondDecode(int32 frames) {
  fst::StdVectorFst graph = LoopGraph();
  LatticeFasterDecoderConfig config;
  config.beam = 50;
  config.lattice_beam = 50;
  LatticeFasterDecoder decoder(graph, config);
  RepeatingDecodable decodable(frames);
  EXPECT_TRUE(decoder.Decode(&decodable));
  allocations = 0;
  counting = true;
  bool ok = decoder.Decode(&decodable);
  counting = false;
  EXPECT_TRUE(ok);
  return allocations;
}

TEST(DecoderAllocationTest, FrameLoopAllocatesNothingOnceWarm) {
  long short_run = AllocationsOfSecondDecode(20);
  long long_run = AllocationsOfSecondDecode(400);
  EXPECT_EQ(long_run, short_run);
  EXPECT_GT(short_run, 0);  // the end-of-utterance bookkeeping is counted
  EXPECT_LT(short_run, 20);
}

}  // namespace
}  // namespace kaldi
