// The decodable's per-frame cache and log-sum-exp pruning on a small hand-written model: every
// value it returns, in whatever order frames and pdfs are asked for, is the mixture's own
// log-likelihood of that frame; the prune beam drops exactly the components below it.
#include "gmm/decodable-am-diag-gmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include "base/kaldi-error.h"
#include "gmm/am-diag-gmm.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace {

// Two-dimensional features; pdf 0 one unit Gaussian, pdf 1 two narrow ones, pdf 2 two unit
// Gaussians ten apart on each axis, of unequal weights.
const char kModel[] =
    "<DIMENSION> 2 <NUMPDFS> 3 "
    "<DiagGMM> <WEIGHTS> [ 1 ] <MEANS_INVVARS> [\n 0 0 ]\n<INV_VARS> [\n 1 1 ]\n</DiagGMM> "
    "<DiagGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVVARS> [\n 4 0\n -4 8 ]\n"
    "<INV_VARS> [\n 4 4\n 4 4 ]\n</DiagGMM> "
    "<DiagGMM> <WEIGHTS> [ 0.9 0.1 ] <MEANS_INVVARS> [\n 0 0\n 10 10 ]\n"
    "<INV_VARS> [\n 1 1\n 1 1 ]\n</DiagGMM> ";

AmDiagGmm ReadModel() {
  std::istringstream is(kModel);
  AmDiagGmm am;
  am.Read(is, false);
  return am;
}

Matrix<BaseFloat> Frames(const std::vector<std::pair<BaseFloat, BaseFloat>> &rows) {
  Matrix<BaseFloat> feats(static_cast<int32>(rows.size()), 2);
  for (size_t t = 0; t < rows.size(); t++) {
    feats(t, 0) = rows[t].first;
    feats(t, 1) = rows[t].second;
  }
  return feats;
}

TEST(DecodableAmDiagGmmTest, CachedValuesAreTheFramesOwnInAnyOrderOfRequests) {
  const AmDiagGmm am = ReadModel();
  const Matrix<BaseFloat> feats = Frames({{0.5f, -1.0f}, {1.0f, 2.0f}, {-2.0f, 0.25f}});
  DecodableAmDiagGmmUnmapped decodable(am, feats);
  // (frame, pdf) as a decoder might ask, with repeats, and also going back to an earlier frame.
  const std::pair<int32, int32> requests[] = {{0, 1}, {0, 0}, {0, 1}, {1, 2}, {1, 1}, {1, 2}, {0, 2},
                                              {0, 1}, {2, 0}, {2, 1}, {1, 0}, {2, 2}, {2, 0}};
  for (const auto &request : requests) {
    const int32 frame = request.first, pdf = request.second;
    const BaseFloat want = am.LogLikelihood(pdf, feats.Row(frame));
    EXPECT_EQ(decodable.LogLikelihood(frame, pdf + 1), want) << "frame " << frame << " pdf " << pdf;
  }
}

TEST(DecodableAmDiagGmmTest, PruneBeamLeavesOutComponentsBelowIt) {
  const AmDiagGmm am = ReadModel();
  const Matrix<BaseFloat> feats = Frames({{4.95f, 4.95f}});
  Vector<BaseFloat> components;
  am.GetPdf(2).LogLikelihoods(feats.Row(0), &components);
  const BaseFloat best = components.Max(), gap = best - components.Min();
  ASSERT_GT(gap, 1.0f);
  ASSERT_LT(gap, 5.0f);  // close enough to move the sum, so leaving it out shows
  const BaseFloat full = am.LogLikelihood(2, feats.Row(0));
  ASSERT_GT(full, best);
  const struct {
    BaseFloat prune;
    BaseFloat want;
  } cases[] = {
      {-1.0f, full},      // no pruning
      {gap + 1.0f, full},  // beam wider than the gap
      {gap - 0.5f, best},  // the weaker component is outside the beam
  };
  for (const auto &c : cases) {
    DecodableAmDiagGmmUnmapped decodable(am, feats, c.prune);
    EXPECT_FLOAT_EQ(decodable.LogLikelihood(0, 3), c.want) << "prune " << c.prune;
  }
}

TEST(DecodableAmDiagGmmTest, RejectsFramesAndIndicesOutOfRange) {
  const AmDiagGmm am = ReadModel();
  const Matrix<BaseFloat> feats = Frames({{0.0f, 0.0f}, {1.0f, 1.0f}});
  DecodableAmDiagGmmUnmapped decodable(am, feats);
  const std::pair<int32, int32> cases[] = {{-1, 1}, {2, 1}, {0, 0}, {0, 4}, {1, -3}};
  for (const auto &c : cases)
    EXPECT_THROW(decodable.LogLikelihood(c.first, c.second), KaldiFatalError) << c.first << ", " << c.second;
  EXPECT_NO_THROW(decodable.LogLikelihood(1, 3));
}

}  // namespace
}  // namespace kaldi
