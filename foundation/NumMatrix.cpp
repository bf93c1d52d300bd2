/*
 * Stores a dense matrix in either element order and solves linear systems with it. FactorQR works
 * on a column-major copy and leaves Q and R as matrices of their own, marked by kind; solve uses
 * the matrix's own kind directly or goes through those factors, so a general matrix needs FactorQR
 * first. The factors are a snapshot: elements changed later do not reach them until FactorQR runs
 * again.
 */
#include "foundation/NumMatrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/NumericHelpers.h"

namespace Vm::IC {
namespace {

bool HasOrder(u32 format) { return format == CNumMatrix::kColumnMajor || format == CNumMatrix::kRowMajor; }

}  // namespace

// Both products are checked, since the counts can fit while the byte size does not: 3 x 2 gives
// 48, but 2^31 x 2^31 would need 2^65 bytes and yields false.
bool CNumMatrix::StorageBytes(u32 rows, u32 cols, std::size_t& bytes) {
  std::size_t count = 0;
  return !__builtin_mul_overflow(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), &count) &&
         !__builtin_mul_overflow(count, sizeof(double), &bytes);
}

CNumMatrix::CNumMatrix(u32 rows, u32 cols, double* data, u32 format)
    : rows_(rows), cols_(cols), format_(format), flags_(kCallerData), data_(data) {
  if (!HasOrder(format)) throw "CNumMatrix::CNumMatrix: unsupported matrix format.";
}

CNumMatrix::CNumMatrix(u32 rows, u32 cols, u32 format) : rows_(rows), cols_(cols), format_(format) {
  if (format == kNoStorage) return;
  if (!HasOrder(format)) throw "CNumMatrix::GetDataSize: unknown data format.";
  std::size_t bytes = 0;
  if (StorageBytes(rows, cols, bytes)) data_ = new (std::nothrow) double[bytes / sizeof(double)];
  // Dropping the format along with the storage makes mul, zero and the triangular solves throw on
  // their order check instead of following a null pointer.
  if (!data_) format_ = kNoStorage;
}

CNumMatrix::~CNumMatrix() {
  ReleaseFactors();
  if (!(flags_ & kCallerData)) delete[] data_;
}

std::size_t CNumMatrix::GetDataSize(u32 format) const {
  if (!HasOrder(format)) throw "CNumMatrix::GetDataSize: unknown data format.";
  std::size_t bytes = 0;
  if (!StorageBytes(rows_, cols_, bytes)) throw "CNumMatrix::GetDataSize: matrix too large.";
  return bytes;
}

std::unique_ptr<CNumMatrix> CNumMatrix::CopyAs(u32 format) const {
  // Comes before the checks below, so a matrix without storage can still be copied. Factors are
  // not carried over on either path.
  if (format == format_) {
    auto copy = std::make_unique<CNumMatrix>(rows_, cols_, format_);
    copy->kind_ = kind_;
    if (data_ && copy->data_) std::memcpy(copy->data_, data_, GetDataSize(format_));
    return copy;
  }
  if (!data_ || format_ == kNoStorage) throw "CNumMatrix::CopyAs: undefined matrix.";
  if (!HasOrder(format_)) throw "CNumMatrix::CopyAs: source format not supported.";
  if (!HasOrder(format)) throw "CNumMatrix::CopyAs: destination format not supported.";
  auto copy = std::make_unique<CNumMatrix>(rows_, cols_, format);
  copy->kind_ = kind_;
  if (copy->data_) {
    for (u32 j = 0; j < cols_; ++j) {
      for (u32 i = 0; i < rows_; ++i) copy->At(i, j) = At(i, j);
    }
  }
  return copy;
}

void CNumMatrix::ReleaseFactors() {
  q_.reset();
  r_.reset();
  third_.reset();
  factored_ = 0;
}

void CNumMatrix::FactorQR() {
  const u32 m = rows_;
  const u32 n = cols_;
  if (n > m) throw "CNumMatrix::FactorQR: You must have m>=n.";
  ReleaseFactors();

  // The factors are built aside and installed only when the whole
  // factorisation succeeded, so a throw leaves the matrix unfactored.
  std::unique_ptr<CNumMatrix> q = CopyAs(kColumnMajor);
  auto r = std::make_unique<CNumMatrix>(n, n, kColumnMajor);
  // R must start at 0 because the passes below add to it. If R got no storage, its format is 0 and
  // this call throws.
  r->zero();
  if (!q->data_) throw "CNumMatrix::FactorQR: Could not allocate matrix factors.";
  q->kind_ = kOrthogonal;
  r->kind_ = kUpperTriangular;

  // Columns with a norm outside [lo, hi] are rescaled first so that the
  // squares in the norm and the dot products neither underflow nor overflow.
  const double lo = std::sqrt(1.0020841800044864e-292);
  const double hi = std::sqrt(3.991680619069439e292);
  constexpr int kMaxPasses = 10;
  constexpr int kLastGoodPass = 7;

  for (u32 j = 0; j < n; ++j) {
    double* col = q->data_ + static_cast<std::size_t>(j) * m;
    double norm = VecNorm2N(col, m);
    double newNorm = norm;
    double scale = 1.0;
    int settledAt = -1;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      if (norm < lo || norm > hi) {
        // A column of norm 0 makes scale 0 and gets a random unit direction, so Q keeps
        // orthonormal columns while R's diagonal entry becomes 0.
        scale *= norm;
        VecDivideByNormN(col, m, norm);
        norm = 1.0;
      }
      for (u32 i = 0; i < j; ++i) {
        const double* qi = q->data_ + static_cast<std::size_t>(i) * m;
        double d = 0.0;
        for (u32 k = 0; k < m; ++k) d += qi[k] * col[k];
        // d is measured on the rescaled column; R holds it at the column's
        // own scale (0 once a vanished column was replaced by a random one).
        r->At(i, j) += scale * d;
        for (u32 k = 0; k < m; ++k) col[k] -= d * qi[k];
      }
      newNorm = VecNorm2N(col, m);
      // Little cancellation: the column is orthogonal to the earlier ones.
      if (newNorm >= 0.5 * norm) {
        settledAt = pass;
        break;
      }
      // More than half the length was lost, as from 5 to 1, so rounding error weighs more in what
      // is left. The next pass measures against the shortened column and adds its dot products to
      // R.
      norm = newNorm;
    }
    // Settling in passes 0 to 7 is accepted; passes 8 and 9 count as failure, just like never
    // settling.
    if (settledAt < 0 || settledAt > kLastGoodPass) throw "CNumMatrix::FactorQR: QR did not converge.";
    VecDivideByNormN(col, m, newNorm);
    // For a single column (3, 4) pass 0 settles with norm 5, giving Q = (0.6, 0.8) and R = 5.
    r->At(j, j) = scale * newNorm;
  }

  q_ = std::move(q);
  r_ = std::move(r);
  factored_ = 1;
}

void CNumMatrix::mul(const double* x, double* y) const {
  if (!HasOrder(format_)) throw "CNumMatrix::mul: unsupported format.";
  for (u32 j = 0; j < cols_; ++j) {
    double sum = 0.0;
    for (u32 i = 0; i < rows_; ++i) sum += At(i, j) * x[i];
    // Later columns read x again, so y must not overlap it.
    y[j] = sum;
  }
}

void CNumMatrix::solve(double* x, const double* b) const {
  switch (kind_) {
    case kOrthogonal:
    case kOrthogonalRows:
      mul(b, x);
      return;
    case kUpperTriangular:
      trsv_upper(x, b);
      return;
    case kLowerTriangular:
      trsv_lower(x, b);
      return;
    default:
      break;
  }
  if (!factored_) throw "CNumMatrix::solve: No suitable factorization available.";
  // The least-squares solution satisfies R x = transpose(Q) b. For A = (3, 4) and b = (5, 10) the
  // product is 11 and x = 11 / 5 = 2.2. x holds first the product, then the result, but b must be
  // separate storage.
  q_->mul(b, x);
  r_->trsv_upper(x, x);
}

void CNumMatrix::trsv_upper(double* x, const double* b) const {
  if (rows_ != cols_) throw "CNumMatrix::trsv_upper: A must be square.";
  if (!HasOrder(format_)) throw "CNumMatrix::trsv_upper: Sorry, format not implemented.";
  // Each row needs the unknowns after it, so the last row goes first. Rows (2, 1), (0, 4) with b =
  // (4, 8) give x[1] = 2, then x[0] = (4 - 2) / 2 = 1.
  for (u32 i = rows_; i-- > 0;) {
    double sum = 0.0;
    for (u32 k = i + 1; k < cols_; ++k) sum += At(i, k) * x[k];
    x[i] = (b[i] - sum) / At(i, i);
  }
}

void CNumMatrix::trsv_lower(double* x, const double* b) const {
  if (rows_ != cols_) throw "CNumMatrix::trsv_lower: A must be square.";
  if (!HasOrder(format_)) {
    // Returning here would leave x unwritten while the caller goes on with it.
    std::fputs("CNumMatrix::trsv_lower: unsupported format\n", stdout);
    throw "CNumMatrix::trsv_lower: Sorry, format not implemented.";
  }
  for (u32 i = 0; i < rows_; ++i) {
    double sum = 0.0;
    for (u32 k = 0; k < i; ++k) sum += At(i, k) * x[k];
    x[i] = (b[i] - sum) / At(i, i);
  }
}

void CNumMatrix::zero() {
  if (!HasOrder(format_)) throw "CNumMatrix::zero: format not supported.";
  std::size_t bytes = GetDataSize(format_);
  if (bytes) std::memset(data_, 0, bytes);
}

}  // namespace Vm::IC
