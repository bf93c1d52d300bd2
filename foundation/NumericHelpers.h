#pragma once
// Vector functions and small fixed-size numerics shared by the geometric
// transform, the spline, colour conversion and the sensor colour matrices.
#include <cstddef>

#include "foundation/Types.h"

namespace Vm::IC {

// sqrt of the sum of squares, accumulated in double precision.
float VecNorm2f(const float* v, int n);
// 2-norm that neither overflows nor underflows for extreme values.
double VecNorm2(const double* v, int n);
void VecScalef(float* v, int n, float s);
// norm > 0: v *= 1 / norm and returns norm. Otherwise v becomes a random unit
// vector and the result is 0.
double VecDivideByNorm(double* v, int n, double norm);
// Divides v by its 2-norm (random unit vector for a zero vector); returns the norm.
double VecNormalize(double* v, int n);
// Values in [0, 1) from a generator seeded from the local time, so two calls
// in the same second fill the same values.
void VecFillRandom(double* v, int n);

// The same with size_t counts, for vectors that may exceed int (matrix columns).
double VecNorm2N(const double* v, std::size_t n);
double VecDivideByNormN(double* v, std::size_t n, double norm);
void VecFillRandomN(double* v, std::size_t n);

void Cross3(const double a[3], const double b[3], double out[3]);
// C = A B, row-major 3 x 3. All of A and B is read before C is written, so C
// may be A or B.
void MatMul3x3f(const float A[9], const float B[9], float C[9]);
void MatMul3x3d(const double A[9], const double B[9], double C[9]);

// M column by column (a11, a21, a12, a22). x is always written; returns -1 when
// the system is numerically singular, else 0.
int Solve2x2(const double M[4], double x[2], const double b[2]);

// Real roots of c0 + c1 t + ... + c[degree] t^degree for degree 1 to 3; the
// result is the number of roots written, -1 for an unsupported degree.
int PolyRoots(int degree, const double c[], double roots[]);

// Positive inside the rectangle (distance to the nearest side), negative
// outside (distance to the rectangle), 0 on a side. The bounds may come in
// either order.
double SignedDistanceToRect(double x, double y, double xa, double xb, double ya, double yb);

// Rectangle positions and sizes scaled in single precision. A rectangle's
// fields are read as signed 32-bit numbers, so that one grown past 0 scales
// to a position before 0 rather than to one near 2^31.
//
// A size no view can take: the result of CeilScaled for one that is
// negative, not a number or beyond kLargestScaled.
inline constexpr u32 kNoScaledSize = 0xFFFFFFFFu;
// The largest single-precision value below 2^31.
inline constexpr f32 kLargestScaled = 2147483520.0f;
// floor(v x s), held to [-kLargestScaled, kLargestScaled]; not a number gives 0.
i32 FloorScaled(u32 v, f32 s);
// ceil(v x s), or kNoScaledSize.
u32 CeilScaled(u32 v, f32 s);

}  // namespace Vm::IC
