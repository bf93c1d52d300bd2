/*
 * Checks CNumMatrix as a wrapper around caller data, as an owner of copies and as a solver.
 * FactorQR builds separate factors Q and R, and solve uses them or, for a matrix marked triangular
 * or orthogonal, goes straight to the matching method. The parameterised tests repeat the solves
 * in both storage orders, since the order must not change the result. Errors are thrown as plain C
 * strings, which the tests compare in full. The last tests cover input that never converges and
 * columns that depend on each other.
 */
#include "foundation/NumMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Platform.h"

namespace Vm::IC {
namespace {

// Runs f and returns the plain text it threw, or "" when it did not throw.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  }
  return "";
}

// Stores a row-major list of values in the given order.
std::vector<double> Store(u32 rows, u32 cols, const std::vector<double>& rowMajor, u32 format) {
  std::vector<double> out(rowMajor.size());
  for (u32 i = 0; i < rows; ++i) {
    for (u32 j = 0; j < cols; ++j) {
      const double v = rowMajor[i * cols + j];
      out[format == CNumMatrix::kColumnMajor ? i + j * rows : i * cols + j] = v;
    }
  }
  return out;
}

// Multiplies columns a and b of q. For orthonormal columns the result is 1 when a equals b and 0
// otherwise.
double Dot(const CNumMatrix& q, u32 a, u32 b) {
  double d = 0.0;
  for (u32 i = 0; i < q.Rows(); ++i) d += q.At(i, a) * q.At(i, b);
  return d;
}

TEST(NumMatrix, FactorQROfASmallTallMatrix) {
  // Columns (1, 0, 0) and (1, 1, 0).
  std::vector<double> a = {1, 0, 0, 1, 1, 0};
  CNumMatrix m(3, 2, a.data(), CNumMatrix::kColumnMajor);
  // The first column is already a unit vector. The second has a projection of 1 on it, which
  // becomes R(0, 1), and leaves (0, 1, 0). These steps are exact in doubles, so the test can
  // compare for equality.
  m.FactorQR();
  ASSERT_TRUE(m.IsFactored());
  const CNumMatrix& q = *m.Q();
  const CNumMatrix& r = *m.R();
  EXPECT_EQ(q.Kind(), CNumMatrix::kOrthogonal);
  EXPECT_EQ(r.Kind(), CNumMatrix::kUpperTriangular);
  const double qExpected[3][2] = {{1, 0}, {0, 1}, {0, 0}};
  for (u32 i = 0; i < 3; ++i) {
    for (u32 j = 0; j < 2; ++j) EXPECT_EQ(q.At(i, j), qExpected[i][j]) << i << "," << j;
  }
  EXPECT_EQ(r.At(0, 0), 1.0);
  EXPECT_EQ(r.At(0, 1), 1.0);
  EXPECT_EQ(r.At(1, 0), 0.0);
  EXPECT_EQ(r.At(1, 1), 1.0);

  // Least squares: the third equation cannot be met and is ignored.
  const double b[3] = {1, 2, 3};
  double x[2] = {};
  // Q transposed times b is (1, 2). Back substitution gives x1 = 2 and then x0 = 1 - 2 = -1.
  m.solve(x, b);
  EXPECT_EQ(x[0], -1.0);
  EXPECT_EQ(x[1], 2.0);
}

TEST(NumMatrix, ColumnsOfExtremeScaleKeepTheirCoefficients) {
  // Columns far outside [1e-146, 1e146] are rescaled before they are
  // orthogonalised; R must still hold the coefficients at the matrix's scale.
  for (double s : {1e200, 1e-200, 1e-160}) {
    std::vector<double> a = {s, 0, 0, s, s, 0};  // columns (s, 0, 0), (s, s, 0)
    CNumMatrix m(3, 2, a.data(), CNumMatrix::kColumnMajor);
    m.FactorQR();
    const CNumMatrix& r = *m.R();
    EXPECT_NEAR(r.At(0, 0), s, s * 1e-15) << s;
    EXPECT_NEAR(r.At(0, 1), s, s * 1e-15) << s;
    EXPECT_NEAR(r.At(1, 1), s, s * 1e-15) << s;
    // The right-hand side is the sum of the two columns, so both unknowns are 1 at each scale.
    const double b[3] = {2 * s, s, 0};
    double x[2] = {};
    m.solve(x, b);
    EXPECT_NEAR(x[0], 1.0, 1e-14) << s;
    EXPECT_NEAR(x[1], 1.0, 1e-14) << s;
  }
}

class NumMatrixFormats : public ::testing::TestWithParam<u32> {};

TEST_P(NumMatrixFormats, SolvesOverdeterminedConsistentSystem) {
  const u32 format = GetParam();
  const std::vector<double> rowMajor = {4, -2, 1, 3, 6, -4, 2, 1, 8, 1, 1, 1, -3, 2, 5};
  const double xTrue[3] = {0.5, -1.25, 2.0};
  std::vector<double> b(5);
  for (u32 i = 0; i < 5; ++i) {
    // Building b from known unknowns makes the five equations consistent. The least squares
    // residual is then zero, and the solution is xTrue up to rounding.
    for (u32 j = 0; j < 3; ++j) b[i] += rowMajor[i * 3 + j] * xTrue[j];
  }
  std::vector<double> a = Store(5, 3, rowMajor, format);
  const std::vector<double> original = a;
  CNumMatrix m(5, 3, a.data(), format);
  m.FactorQR();
  double x[3] = {};
  m.solve(x, b.data());
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(x[j], xTrue[j], 1e-13);
  EXPECT_EQ(a, original) << "factoring must leave the caller's data alone";

  const CNumMatrix& q = *m.Q();
  for (u32 i = 0; i < 3; ++i) {
    for (u32 j = 0; j < 3; ++j) EXPECT_NEAR(Dot(q, i, j), i == j ? 1.0 : 0.0, 1e-14);
  }
  // Factoring again replaces the factors.
  m.FactorQR();
  double again[3] = {};
  m.solve(again, b.data());
  // The same input must give the same bits, which also shows that the second run started from the
  // original data and not from the first run's factors.
  EXPECT_EQ(std::memcmp(x, again, sizeof x), 0);
}

TEST_P(NumMatrixFormats, SolvesSquareSystem) {
  const u32 format = GetParam();
  // det = -1; x = (1, -2, 3).
  const std::vector<double> rowMajor = {2, 1, -1, -3, -1, 2, -2, 1, 2};
  const double b[3] = {-3, 5, 2};
  std::vector<double> a = Store(3, 3, rowMajor, format);
  CNumMatrix m(3, 3, a.data(), format);
  m.FactorQR();
  double x[3] = {};
  m.solve(x, b);
  const double expected[3] = {1, -2, 3};
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(x[j], expected[j], 1e-13) << j;
}

// The right-hand side and the result may be the same array, because an entry is read for the last
// time before its unknown is stored over it. For the upper case b is (5.75, -7.75, -1.25), which
// gives x2 = -1.25 / -5 = 0.25, then x1 = (-7.75 - 0.25) / 4 = -2, then x0 = (5.75 - 2 - 0.75) / 2
// = 1.5.
TEST_P(NumMatrixFormats, TriangularSolvesInPlaceAndApart) {
  const u32 format = GetParam();
  struct Case {
    u32 kind;
    std::vector<double> rowMajor;
  };
  const std::vector<Case> cases = {
      {CNumMatrix::kUpperTriangular, {2, -1, 3, 0, 4, 1, 0, 0, -5}},
      {CNumMatrix::kLowerTriangular, {2, 0, 0, -1, 4, 0, 3, 1, -5}},
  };
  const double xTrue[3] = {1.5, -2.0, 0.25};
  for (const Case& c : cases) {
    std::vector<double> a = Store(3, 3, c.rowMajor, format);
    CNumMatrix m(3, 3, a.data(), format);
    // The kind is the caller's statement about the contents. It lets solve work without a call to
    // FactorQR.
    m.SetKind(c.kind);
    double b[3] = {};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) b[i] += c.rowMajor[i * 3 + j] * xTrue[j];
    }
    double apart[3] = {};
    m.solve(apart, b);  // dispatches on the kind
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(apart[j], xTrue[j]) << "kind " << c.kind;
    double inPlace[3] = {b[0], b[1], b[2]};
    if (c.kind == CNumMatrix::kUpperTriangular) {
      m.trsv_upper(inPlace, inPlace);
    } else {
      m.trsv_lower(inPlace, inPlace);
    }
    EXPECT_EQ(std::memcmp(apart, inPlace, sizeof apart), 0) << "kind " << c.kind;
  }
}

TEST_P(NumMatrixFormats, OrthogonalKindSolvesByTranspose) {
  const u32 format = GetParam();
  // Rotation by 90 degrees: its inverse is its transpose.
  std::vector<double> a = Store(2, 2, {0, -1, 1, 0}, format);
  CNumMatrix m(2, 2, a.data(), format);
  m.SetKind(CNumMatrix::kOrthogonal);
  const double b[2] = {3, 7};
  double x[2] = {};
  // The transpose has the rows (0, 1) and (-1, 0), so (3, 7) becomes (7, -3) without a
  // factorisation.
  m.solve(x, b);
  EXPECT_EQ(x[0], 7.0);
  EXPECT_EQ(x[1], -3.0);
}

INSTANTIATE_TEST_SUITE_P(Orders, NumMatrixFormats,
                         ::testing::Values(CNumMatrix::kColumnMajor, CNumMatrix::kRowMajor));

// A copy in the matrix's own order must be as independent as a reordered one, and both carry the
// kind along.
TEST(NumMatrix, CopyAsChangesOrderAndOwnsItsData) {
  std::vector<double> a = {1, 2, 3, 4, 5, 6};  // 2 x 3 column-major
  CNumMatrix m(2, 3, a.data(), CNumMatrix::kColumnMajor);
  m.SetKind(CNumMatrix::kLowerTriangular);
  auto rowMajor = m.CopyAs(CNumMatrix::kRowMajor);
  auto same = m.CopyAs(CNumMatrix::kColumnMajor);
  a[0] = 100;  // the copies do not share the caller's data
  for (const auto* copy : {rowMajor.get(), same.get()}) {
    EXPECT_EQ(copy->Kind(), CNumMatrix::kLowerTriangular);
    EXPECT_EQ(copy->At(0, 0), 1.0);
    EXPECT_EQ(copy->At(1, 0), 2.0);
    EXPECT_EQ(copy->At(0, 2), 5.0);
    EXPECT_EQ(copy->At(1, 2), 6.0);
  }
  EXPECT_EQ(rowMajor->Data()[1], 3.0);  // (0, 1) sits next to (0, 0) in row order

  // A matrix without storage can be copied as such. Asking for a real order from it throws, as the
  // failure table below shows.
  CNumMatrix empty(2, 3, CNumMatrix::kNoStorage);
  auto emptyCopy = empty.CopyAs(CNumMatrix::kNoStorage);
  EXPECT_EQ(emptyCopy->Data(), nullptr);
  EXPECT_EQ(emptyCopy->Format(), CNumMatrix::kNoStorage);
}

// The size in bytes would be nearly 2^67, which does not fit 64 bits. The constructor turns that
// into a matrix without storage, while GetDataSize reports it by throwing, so callers that
// construct have to check Format or Data.
TEST(NumMatrix, StorageSizeThatOverflowsGivesNoStorage) {
  CNumMatrix huge(0xFFFFFFFFu, 0xFFFFFFFFu, CNumMatrix::kColumnMajor);
  EXPECT_EQ(huge.Format(), CNumMatrix::kNoStorage);
  EXPECT_EQ(huge.Data(), nullptr);
  EXPECT_EQ(ThrownText([&] { (void)huge.GetDataSize(CNumMatrix::kColumnMajor); }),
            "CNumMatrix::GetDataSize: matrix too large.");

  CNumMatrix small(3, 5, CNumMatrix::kRowMajor);
  EXPECT_EQ(small.GetDataSize(CNumMatrix::kRowMajor), 3u * 5u * 8u);
  small.zero();
  for (u32 i = 0; i < 15; ++i) EXPECT_EQ(small.Data()[i], 0.0);
}

// The texts show which check comes first. FactorQR copies the matrix before it works on it, so a
// matrix without storage fails with the text of CopyAs. Wrapping data tests the order itself,
// while allocating storage finds the bad order through GetDataSize.
TEST(NumMatrix, FailuresThrowTheirTexts) {
  double data[6] = {1, 2, 3, 4, 5, 6};
  CNumMatrix wide(2, 3, data, CNumMatrix::kColumnMajor);
  CNumMatrix tall(3, 2, data, CNumMatrix::kColumnMajor);
  // It is square so that the triangular solves get past their shape check and fail on the missing
  // storage.
  CNumMatrix noStorage(2, 2, CNumMatrix::kNoStorage);
  double x[3] = {};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"wrap with order 3", [&] { CNumMatrix m(2, 2, data, 3); }, "CNumMatrix::CNumMatrix: unsupported matrix format."},
      {"storage with order 3", [&] { CNumMatrix m(2, 2, 3); }, "CNumMatrix::GetDataSize: unknown data format."},
      {"size of order 0", [&] { (void)tall.GetDataSize(0); }, "CNumMatrix::GetDataSize: unknown data format."},
      {"factor wide", [&] { wide.FactorQR(); }, "CNumMatrix::FactorQR: You must have m>=n."},
      {"solve unfactored", [&] { tall.solve(x, data); }, "CNumMatrix::solve: No suitable factorization available."},
      {"copy without storage", [&] { noStorage.CopyAs(CNumMatrix::kColumnMajor); }, "CNumMatrix::CopyAs: undefined matrix."},
      {"copy to order 7", [&] { tall.CopyAs(7); }, "CNumMatrix::CopyAs: destination format not supported."},
      {"factor without storage", [&] { noStorage.FactorQR(); }, "CNumMatrix::CopyAs: undefined matrix."},
      {"mul without storage", [&] { noStorage.mul(data, x); }, "CNumMatrix::mul: unsupported format."},
      {"upper not square", [&] { tall.trsv_upper(x, data); }, "CNumMatrix::trsv_upper: A must be square."},
      {"lower not square", [&] { tall.trsv_lower(x, data); }, "CNumMatrix::trsv_lower: A must be square."},
      {"upper without storage", [&] { noStorage.trsv_upper(x, data); },
       "CNumMatrix::trsv_upper: Sorry, format not implemented."},
      {"zero without storage", [&] { noStorage.zero(); }, "CNumMatrix::zero: format not supported."},
  };
  for (const Case& c : cases) EXPECT_EQ(ThrownText(c.call), c.text) << c.name;
}

// The lower solve also prints a message before it throws, which sets it apart from the upper solve
// and is why the output is captured here.
TEST(NumMatrix, LowerSolveOfUnsupportedOrderPrintsAndThrows) {
  CNumMatrix noStorage(2, 2, CNumMatrix::kNoStorage);
  double x[2] = {-7, -7};
  const double b[2] = {1, 2};
  ::testing::internal::CaptureStdout();
  const std::string text = ThrownText([&] { noStorage.trsv_lower(x, b); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CNumMatrix::trsv_lower: unsupported format\n");
  EXPECT_EQ(text, "CNumMatrix::trsv_lower: Sorry, format not implemented.");
}

TEST(NumMatrix, FailedFactorisationLeavesTheMatrixUnfactored) {
  std::vector<double> a = {1, 0, 0, 1, 1, 0};
  CNumMatrix m(3, 2, a.data(), CNumMatrix::kColumnMajor);
  m.FactorQR();
  ASSERT_TRUE(m.IsFactored());
  // A NaN never settles: the factorisation gives up after its passes.
  a[4] = std::nan("");
  EXPECT_EQ(ThrownText([&] { m.FactorQR(); }), "CNumMatrix::FactorQR: QR did not converge.");
  EXPECT_FALSE(m.IsFactored());
  EXPECT_EQ(m.Q(), nullptr);
  EXPECT_EQ(m.R(), nullptr);
  double x[2] = {};
  const double b[3] = {1, 2, 3};
  EXPECT_EQ(ThrownText([&] { m.solve(x, b); }), "CNumMatrix::solve: No suitable factorization available.");
}

// Both columns are (2, 0, 0), so nothing is left of the second once its projection of 2 is
// removed. Q still needs a unit column at right angles to the first. R(1, 1) is exactly 0, so that
// column adds nothing to the product of Q and R, whatever direction was drawn.
TEST(NumMatrix, RepeatedColumnGetsARandomOrthogonalDirection) {
  // The random direction is seeded from the local time in whole seconds; the
  // two factorisations are compared only when they ran in the same second.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<double> a = {2, 0, 0, 2, 0, 0};
    CNumMatrix first(3, 2, a.data(), CNumMatrix::kColumnMajor);
    CNumMatrix second(3, 2, a.data(), CNumMatrix::kColumnMajor);
    const i64 before = SystemTimeTicks() / 10'000'000;
    first.FactorQR();
    second.FactorQR();
    const i64 after = SystemTimeTicks() / 10'000'000;

    const CNumMatrix& q = *first.Q();
    const CNumMatrix& r = *first.R();
    EXPECT_EQ(r.At(0, 0), 2.0);
    EXPECT_EQ(r.At(0, 1), 2.0);
    EXPECT_EQ(r.At(1, 1), 0.0);
    EXPECT_NEAR(Dot(q, 1, 1), 1.0, 1e-14);
    EXPECT_NEAR(Dot(q, 0, 1), 0.0, 1e-14);
    // The two runs may have had different seeds if the second changed in between, so the
    // comparison is tried again. The checks above do not depend on the seed and hold for each
    // attempt.
    if (before != after) continue;
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(q.At(i, 1), second.Q()->At(i, 1));
    return;
  }
  ADD_FAILURE() << "every attempt straddled a second boundary";
}

}  // namespace
}  // namespace Vm::IC
