// Vector and matrix arithmetic against hand results, and Kaldi's file forms of both.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/kaldi-error.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace {

// Fills the matrix row by row. The list must hold at least rows*cols values, because the iterator
// is never checked against its end.
Matrix<float> Make(int rows, int cols, std::initializer_list<float> values) {
  Matrix<float> m(rows, cols);
  auto it = values.begin();
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) m(r, c) = *it++;
  return m;
}

TEST(KaldiMatrix, ProductsAndViews) {
  Matrix<float> a = Make(2, 3, {1, 2, 3, 4, 5, 6});
  Matrix<float> b = Make(3, 2, {1, 0, 0, 1, 1, 1});
  Matrix<float> c(2, 2);
  // Computes c = a*b with beta 0, so c's old contents are ignored. For example, c(0,0) = 1*1 + 2*0
  // + 3*1 = 4.
  c.AddMatMat(1.0, a, kNoTrans, b, kNoTrans, 0.0);
  EXPECT_EQ(c(0, 0), 4);
  EXPECT_EQ(c(0, 1), 5);
  EXPECT_EQ(c(1, 0), 10);
  EXPECT_EQ(c(1, 1), 11);

  Vector<float> v(3);
  v(0) = 1;
  v(1) = 1;
  v(2) = 1;
  Vector<float> y(2);
  // Computes y = 2*a*v. The row sums of a are 6 and 15, which doubled give 12 and 30.
  y.AddMatVec(2.0, a, kNoTrans, v, 0.0);
  EXPECT_EQ(y(0), 12);
  EXPECT_EQ(y(1), 30);

  // Range takes a row offset, row count, column offset and column count. This view covers a(1,1)
  // and a(1,2), so scaling it changes a itself: 5 becomes 50 and 6 becomes 60.
  SubMatrix<float> block = a.Range(1, 1, 1, 2);
  block.Scale(10);
  EXPECT_EQ(a(1, 1), 50);
  EXPECT_EQ(a(1, 2), 60);
  EXPECT_EQ(a(0, 1), 2);
  // Row 0 lies outside the scaled view and stays 1,2,3, so its dot product with itself is
  // 1+4+9=14.
  EXPECT_EQ(VecVec(a.Row(0), Vector<float>(a.Row(0))), 14);
}

TEST(KaldiVector, LogSumExpIsStable) {
  Vector<double> v(3);
  v(0) = 1000;
  v(1) = 1000;
  // exp(1000) would overflow if computed directly. The result is 1000 + log 2, and the -1e30 entry
  // adds nothing.
  v(2) = -1e30;
  EXPECT_NEAR(v.LogSumExp(), 1000 + std::log(2.0), 1e-9);
}

TEST(KaldiMatrix, BinaryAndTextRoundTrip) {
  Matrix<float> m = Make(2, 2, {0.5f, -1.25f, 3e-5f, 7});
  for (bool binary : {true, false}) {
    std::stringstream ss;
    // Nine significant digits let the text form carry each float value exactly, so the values read
    // back in double still equal the originals.
    ss.precision(9);
    m.Write(ss, binary);
    Matrix<double> back;  // read across precisions
    back.Read(ss, binary);
    ASSERT_EQ(back.NumRows(), 2);
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) EXPECT_FLOAT_EQ(back(r, c), m(r, c));
  }
  std::ostringstream text;
  m.Row(0).Write(text, false);
  EXPECT_EQ(text.str(), " [ 0.5 -1.25 ]\n");
  std::ostringstream bin;
  Vector<float>(m.Row(0)).Write(bin, true);
  EXPECT_EQ(bin.str().substr(0, 8), std::string("FV \x04\x02\x00\x00\x00", 8));
}

TEST(KaldiMatrix, TextReaderRules) {
  Matrix<float> m;
  // In text form each matrix row ends at a newline, and the closing bracket ends the matrix.
  std::istringstream rows(" [\n  1 2 \n  3 4 ]\n");
  m.Read(rows, false);
  EXPECT_EQ(m.NumRows(), 2);
  EXPECT_EQ(m(1, 0), 3);
  std::istringstream empty("[]");
  m.Read(empty, false);
  EXPECT_EQ(m.NumRows(), 0);
  // Rows of different lengths throw.
  std::istringstream ragged("[ 1 2\n 3 ]");
  EXPECT_THROW(m.Read(ragged, false), KaldiFatalError);

  Vector<float> v;
  // A vector's text form must stay on one line, so a newline inside the brackets throws.
  std::istringstream newline("[ 1 2\n 3 ]");
  EXPECT_THROW(v.Read(newline, false), KaldiFatalError);
  std::istringstream special("[ 1 inf -Inf ]");
  v.Read(special, false);
  EXPECT_TRUE(std::isinf(v(1)) && v(2) < 0);
}

TEST(KaldiMatrix, BinaryReaderDistrustsHugeSizes) {
  std::string bytes("FM \x04\xff\xff\x00\x00\x04\xff\xff\x00\x00", 13);
  std::istringstream is(bytes);
  Matrix<float> m;
  EXPECT_THROW(m.Read(is, true), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
