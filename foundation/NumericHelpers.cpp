#include "foundation/NumericHelpers.h"

#include <algorithm>
#include <cmath>

#include "foundation/UniformRandom.h"

namespace Vm::IC {
namespace {

constexpr double kDoubleMax = 1.7976931348623157e308;
constexpr double kDoubleMinNormal = 2.2250738585072014e-308;
constexpr float kFloatEpsilon = 1.1920929e-7f;  // 2^-23
constexpr int kRandomBlock = 64;                // values per draw of 2 x 64 floats

std::size_t Count(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

float VecNorm2f(const float* v, int n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < Count(n); ++i) sum += static_cast<double>(v[i]) * v[i];
  return static_cast<float>(std::sqrt(sum));
}

double VecNorm2N(const double* v, std::size_t n) {
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s1 += std::fabs(v[i]);
    s2 += v[i] * v[i];
  }
  // The plain sum is used unless it overflowed or its squares underflowed;
  // a vector of values below about 1e-154 would otherwise come out as 0.
  if (s2 <= kDoubleMax && s1 >= static_cast<double>(n) * kDoubleMinNormal && s2 >= kDoubleMinNormal) {
    return std::sqrt(s2);
  }
  if (s1 == 0.0) return 0.0;
  // Rescale by the 1-norm.
  double scaled = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = v[i] / s1;
    scaled += t * t;
  }
  return s1 * std::sqrt(scaled);
}

double VecNorm2(const double* v, int n) { return VecNorm2N(v, Count(n)); }

void VecScalef(float* v, int n, float s) {
  for (std::size_t i = 0; i < Count(n); ++i) v[i] *= s;
}

double VecDivideByNormN(double* v, std::size_t n, double norm) {
  if (norm > 0.0) {
    const double inv = 1.0 / norm;
    for (std::size_t i = 0; i < n; ++i) v[i] *= inv;
    return norm;
  }
  // A zero vector has no direction: give it a random one. The random vector
  // is divided once; should its norm be 0 too (an empty vector) it is left.
  VecFillRandomN(v, n);
  const double randomNorm = VecNorm2N(v, n);
  if (randomNorm > 0.0) {
    const double inv = 1.0 / randomNorm;
    for (std::size_t i = 0; i < n; ++i) v[i] *= inv;
  }
  return 0.0;
}

double VecDivideByNorm(double* v, int n, double norm) { return VecDivideByNormN(v, Count(n), norm); }

double VecNormalize(double* v, int n) {
  const double norm = VecNorm2(v, n);
  VecDivideByNorm(v, n, norm);
  return norm;
}

void VecFillRandomN(double* v, std::size_t n) {
  CUniformRandom random;
  float r[2 * kRandomBlock];
  for (std::size_t done = 0; done < n;) {
    const std::size_t count = std::min<std::size_t>(kRandomBlock, n - done);
    random.Fill(r, static_cast<int>(2 * count));
    for (std::size_t k = 0; k < count; ++k) {
      // Two draws per value give more than the 24 bits of one float.
      const float value = r[2 * k] + r[2 * k + 1] * kFloatEpsilon;
      v[done + k] = value;
    }
    done += count;
  }
}

void VecFillRandom(double* v, int n) { VecFillRandomN(v, Count(n)); }

void Cross3(const double a[3], const double b[3], double out[3]) {
  const double x = a[1] * b[2] - a[2] * b[1];
  const double y = a[2] * b[0] - a[0] * b[2];
  const double z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

namespace {

template <class T>
void MatMul3x3(const T A[9], const T B[9], T C[9]) {
  T out[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
    }
  }
  std::copy(out, out + 9, C);
}

}  // namespace

void MatMul3x3f(const float A[9], const float B[9], float C[9]) { MatMul3x3(A, B, C); }
void MatMul3x3d(const double A[9], const double B[9], double C[9]) { MatMul3x3(A, B, C); }

int Solve2x2(const double M[4], double x[2], const double b[2]) {
  const double p = M[0] * M[3];
  const double q = M[2] * M[1];
  const double det = p - q;
  const double x0 = (M[3] * b[0] - M[2] * b[1]) / det;
  const double x1 = (M[0] * b[1] - M[1] * b[0]) / det;
  x[0] = x0;
  x[1] = x1;
  // Singular relative to the size of the products, not in absolute terms.
  return std::fabs(det) <= (std::fabs(p) + std::fabs(q)) * 1.1102230246251565e-14 ? -1 : 0;
}

int PolyRoots(int degree, const double c[], double roots[]) {
  switch (degree) {
    case 1:
      roots[0] = -c[0] / c[1];
      return 1;
    case 2: {
      const double D = c[1] * c[1] - 4.0 * c[0] * c[2];
      if (D < 0.0) return 0;
      // The sign choice avoids cancellation between c1 and sqrt(D).
      const double q = c[1] < 0.0 ? -0.5 * (c[1] - std::sqrt(D)) : -0.5 * (c[1] + std::sqrt(D));
      roots[0] = q / c[2];
      // q = 0 only when c0 = c1 = 0: the double root 0, where c0 / q is 0 / 0.
      roots[1] = q != 0.0 ? c[0] / q : roots[0];
      return 2;
    }
    case 3: {
      const double a = c[2] / c[3];
      const double b = c[1] / c[3];
      const double cc = c[0] / c[3];
      const double Q = (a * a - 3.0 * b) / 9.0;
      const double R = (2.0 * a * a * a - 9.0 * a * b + 27.0 * cc) / 54.0;
      const double Q3 = Q * Q * Q;
      if (Q3 > R * R) {
        // Rounding can put R / sqrt(Q^3) a hair outside acos's domain.
        const double cosine = std::clamp(R / std::sqrt(Q3), -1.0, 1.0);
        const double th = std::acos(cosine) / 3.0;
        const double s = -2.0 * std::sqrt(Q);
        roots[0] = s * std::cos(th) - a / 3.0;
        roots[1] = s * std::cos(th + 2.094395102393193) - a / 3.0;
        roots[2] = s * std::cos(th - 2.094395102393193) - a / 3.0;
        return 3;
      }
      double A = std::cbrt(std::sqrt(R * R - Q3) + std::fabs(R));
      if (R > 0.0) A = -A;
      roots[0] = A + (A == 0.0 ? 0.0 : Q / A) - a / 3.0;
      return 1;
    }
    default:
      return -1;
  }
}

double SignedDistanceToRect(double x, double y, double xa, double xb, double ya, double yb) {
  const double xmin = std::min(xa, xb);
  const double xmax = std::max(xa, xb);
  const double ymin = std::min(ya, yb);
  const double ymax = std::max(ya, yb);
  const double dx = x < xmin ? xmin - x : (x > xmax ? x - xmax : 0.0);
  const double dy = y < ymin ? ymin - y : (y > ymax ? y - ymax : 0.0);
  if (dx > 0.0 && dy > 0.0) return -std::sqrt(dx * dx + dy * dy);
  if (dx > 0.0) return -dx;
  if (dy > 0.0) return -dy;
  if (x > xmin && x < xmax && y > ymin && y < ymax) {
    return std::min(std::min(x - xmin, xmax - x), std::min(y - ymin, ymax - y));
  }
  return 0.0;
}

i32 FloorScaled(u32 v, f32 s) {
  const f32 r = std::floor(static_cast<f32>(static_cast<i32>(v)) * s);
  if (std::isnan(r)) return 0;
  return static_cast<i32>(std::clamp(r, -kLargestScaled, kLargestScaled));
}

u32 CeilScaled(u32 v, f32 s) {
  const f32 r = std::ceil(static_cast<f32>(static_cast<i32>(v)) * s);
  return r >= 0.0f && r <= kLargestScaled ? static_cast<u32>(r) : kNoScaledSize;
}

}  // namespace Vm::IC
