#pragma once
// Dense double-precision matrix with a QR factorisation for least-squares
// solves. Failures are thrown as plain C strings naming the class and method.
#include <cstddef>
#include <memory>

#include "foundation/Types.h"

namespace Vm::IC {

class CNumMatrix {
 public:
  // Storage order.
  static constexpr u32 kNoStorage = 0;
  static constexpr u32 kColumnMajor = 1;  // (i, j) at i + j * rows
  static constexpr u32 kRowMajor = 2;     // (i, j) at i * cols + j

  // What the matrix is known to be; solve() picks its method from it.
  static constexpr u32 kGeneral = 0;
  static constexpr u32 kOrthogonal = 1;
  static constexpr u32 kOrthogonalRows = 2;
  static constexpr u32 kUpperTriangular = 3;
  static constexpr u32 kLowerTriangular = 4;

  // flags bit 0: the data belong to the caller.
  static constexpr u32 kCallerData = 1;

  // Wraps caller data (not released); format must be 1 or 2.
  CNumMatrix(u32 rows, u32 cols, double* data, u32 format);
  // Takes uncleared storage from the heap; format 0 gives no storage. When the
  // storage cannot be had (or its size does not fit in memory) the matrix is
  // left without storage (format 0).
  CNumMatrix(u32 rows, u32 cols, u32 format);
  ~CNumMatrix();

  CNumMatrix(const CNumMatrix&) = delete;
  CNumMatrix& operator=(const CNumMatrix&) = delete;

  // A copy in the given storage order with the same kind. When the copy's
  // storage cannot be had it comes back without storage.
  std::unique_ptr<CNumMatrix> CopyAs(u32 format) const;
  // Bytes of storage for this size in the given order.
  std::size_t GetDataSize(u32 format) const;

  // Modified Gram-Schmidt with re-orthogonalisation; needs rows >= cols. On a
  // throw the matrix is left unfactored.
  void FactorQR();
  void ReleaseFactors();

  // y = transpose(A) x; x has rows entries, y cols entries.
  void mul(const double* x, double* y) const;
  // Least-squares solution of A x = b (through the factors for a general matrix).
  void solve(double* x, const double* b) const;
  // Triangular solves of a square matrix; x may be b.
  void trsv_upper(double* x, const double* b) const;
  void trsv_lower(double* x, const double* b) const;
  void zero();

  u32 Rows() const { return rows_; }
  u32 Cols() const { return cols_; }
  u32 Format() const { return format_; }
  u32 Kind() const { return kind_; }
  void SetKind(u32 kind) { kind_ = kind; }
  double* Data() { return data_; }
  const double* Data() const { return data_; }
  bool IsFactored() const { return factored_ != 0; }
  const CNumMatrix* Q() const { return q_.get(); }
  const CNumMatrix* R() const { return r_.get(); }

  // Element (i, j) of a matrix with storage in order 1 or 2.
  double& At(u32 i, u32 j) { return data_[Index(i, j)]; }
  double At(u32 i, u32 j) const { return data_[Index(i, j)]; }

 private:
  std::size_t Index(u32 i, u32 j) const {
    return format_ == kColumnMajor ? i + static_cast<std::size_t>(j) * rows_
                                   : static_cast<std::size_t>(i) * cols_ + j;
  }
  // rows x cols x 8 in size_t; false when it does not fit.
  static bool StorageBytes(u32 rows, u32 cols, std::size_t& bytes);

  u32 rows_;
  u32 cols_;
  u32 format_;
  u32 kind_ = kGeneral;
  u32 flags_ = 0;
  double* data_ = nullptr;
  u32 factored_ = 0;
  std::unique_ptr<CNumMatrix> q_;      // m x n, column-major, orthonormal columns
  std::unique_ptr<CNumMatrix> r_;      // n x n, column-major, upper triangular
  std::unique_ptr<CNumMatrix> third_;  // never built; released with the others
};

}  // namespace Vm::IC
