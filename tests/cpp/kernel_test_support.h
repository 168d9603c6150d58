#pragma once
// Shared by the kernel tests: byte-addressed operands that end at a guard page
// (any start address, odd ones included), random and special data per element
// type, the checks of the written region, and the 4-bit table of shapes and
// the pieces of its activation-type comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "kernel_reference.h"
#include "kernels/element_types.h"

namespace ktest {

using orvo::BFloat16;
using orvo::Float16;

// A rows x cols matrix of T with row stride `ld` elements. `lead` elements of
// fill sit before it; its last used byte sits `tail` bytes before a guard page,
// so a read or write past it faults (tail 1 makes 2- and 4-byte operands start
// at an odd address, still faulting on the next element). Elements are copied
// in and out with memcpy because the start need not be aligned for T.
template <typename T>
class Operand {
 public:
  Operand(int64_t rows, int64_t cols, int64_t ld, int64_t lead, size_t tail, T fill)
      : ld_(ld),
        lead_(lead),
        count_(size_t(lead + (rows > 0 && cols > 0 ? (rows - 1) * ld + cols : 0))),
        buf_(count_ * sizeof(T), tail) {
    for (size_t i = 0; i < count_; ++i) put(i, fill);
  }
  // Element-aligned: the last element ends at the guard page.
  Operand(int64_t rows, int64_t cols, int64_t ld, int64_t lead, T fill) : Operand(rows, cols, ld, lead, 0, fill) {}
  T* data() { return reinterpret_cast<T*>(buf_.data() + lead_ * int64_t(sizeof(T))); }
  T* ptr(int64_t r, int64_t c) { return data() + r * ld_ + c; }
  T get(int64_t r, int64_t c) const { return raw(size_t(lead_ + r * ld_ + c)); }
  void set(int64_t r, int64_t c, T v) { put(size_t(lead_ + r * ld_ + c), v); }
  size_t count() const { return count_; }
  T raw(size_t i) const {
    T v;
    std::memcpy(&v, buf_.data() + i * sizeof(T), sizeof(T));
    return v;
  }
  int64_t lead() const { return lead_; }
  int64_t ld() const { return ld_; }

 private:
  void put(size_t i, T v) { std::memcpy(buf_.data() + i * sizeof(T), &v, sizeof(T)); }
  int64_t ld_, lead_;
  size_t count_;
  GuardedBuffer<uint8_t> buf_;
};

constexpr uint32_t kSentinelBits = 0x7FA5A5A5u;  // a NaN no kernel produces
inline float sentinel() {
  float f;
  std::memcpy(&f, &kSentinelBits, 4);
  return f;
}

// An output operand of M rows x `cols` floats at stride ldc, sentinel-filled.
inline Operand<float> fresh_output(int64_t M, int64_t cols, int64_t ldc, size_t tail = 0) {
  return Operand<float>(M, cols, ldc, 5, tail, sentinel());
}

// Inside the M x cols region C equals `expect` (row-major, cols per row), bit
// for bit (any NaN matches any NaN); everywhere else the sentinel survived.
inline ::testing::AssertionResult region_matches(const Operand<float>& C, int64_t M, int64_t cols,
                                                 const std::vector<float>& expect) {
  for (size_t i = 0; i < C.count(); ++i) {
    const float v = C.raw(i);
    const int64_t off = int64_t(i) - C.lead(), r = off / C.ld(), n = off % C.ld();
    if (off < 0 || r >= M || n >= cols) {
      if (kref::bits(v) != kSentinelBits) return ::testing::AssertionFailure() << "wrote outside the region at " << off;
      continue;
    }
    const float e = expect[size_t(r * cols + n)];
    if (!kref::same(v, e))
      return ::testing::AssertionFailure() << "C[" << r << "][" << n << "] = " << v << " (0x" << std::hex
                                           << kref::bits(v) << ") expected " << e << " (0x" << kref::bits(e) << ")";
  }
  return ::testing::AssertionSuccess();
}

// C[r][n] of `x` and `y` have the same bits for r < M, n < N: NaN payloads
// included, so two paths that should agree exactly cannot hide a difference in one.
inline ::testing::AssertionResult same_bits(const Operand<float>& x, const Operand<float>& y, int64_t M, int64_t N) {
  for (int64_t r = 0; r < M; ++r)
    for (int64_t n = 0; n < N; ++n)
      if (kref::bits(x.get(r, n)) != kref::bits(y.get(r, n)))
        return ::testing::AssertionFailure() << "C[" << r << "][" << n << "]: 0x" << std::hex << kref::bits(x.get(r, n))
                                             << " vs 0x" << kref::bits(y.get(r, n));
  return ::testing::AssertionSuccess();
}

// Nothing at all was written.
inline ::testing::AssertionResult untouched(const Operand<float>& C) {
  for (size_t i = 0; i < C.count(); ++i)
    if (kref::bits(C.raw(i)) != kSentinelBits) return ::testing::AssertionFailure() << "wrote element " << i;
  return ::testing::AssertionSuccess();
}

// Rows r0 .. r1 - 1 of a row-major result of `cols` columns.
inline std::vector<float> rows_of(const std::vector<float>& v, int64_t r0, int64_t r1, int64_t cols) {
  return std::vector<float>(v.begin() + r0 * cols, v.begin() + r1 * cols);
}

// ---------------------------------------------------------------- data

// Finite values of moderate range (sums of a few hundred products stay
// finite); FP16 includes subnormals, float32 carries full mantissas.
template <typename T>
T random_value(std::mt19937& rng);
template <>
inline BFloat16 random_value<BFloat16>(std::mt19937& rng) {
  const uint32_t r = rng();
  return BFloat16{uint16_t((r & 0x8000u) | ((116u + (r >> 16) % 16u) << 7) | (r & 0x7Fu))};
}
template <>
inline Float16 random_value<Float16>(std::mt19937& rng) {
  const uint32_t r = rng();
  return Float16{uint16_t((r & 0x8000u) | (((r >> 16) % 19u) << 10) | (r & 0x3FFu))};
}
template <>
inline float random_value<float>(std::mt19937& rng) {
  const uint32_t r = rng();
  const uint32_t u = (r & 0x80000000u) | ((118u + (r >> 23) % 14u) << 23) | (rng() & 0x7FFFFFu);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

enum class Special { PosInf, NegInf, NaN };
template <typename T>
T special(Special s);
template <>
inline BFloat16 special<BFloat16>(Special s) {
  return BFloat16{s == Special::PosInf ? uint16_t(0x7F80) : s == Special::NegInf ? uint16_t(0xFF80) : uint16_t(0x7FC1)};
}
template <>
inline Float16 special<Float16>(Special s) {
  return Float16{s == Special::PosInf ? uint16_t(0x7C00) : s == Special::NegInf ? uint16_t(0xFC00) : uint16_t(0x7E01)};
}
template <>
inline float special<float>(Special s) {
  return s == Special::PosInf ? INFINITY : s == Special::NegInf ? -INFINITY : NAN;
}

// A value that BF16, FP16 and float32 all hold exactly: +-(1 + m/8) * 2^e.
struct CommonValue {
  bool negative;
  int m;  // 0..7
  int e;  // -6..3
};
inline CommonValue random_common(std::mt19937& rng) {
  const uint32_t r = rng();
  return {bool(r & 1), int((r >> 1) % 8), int((r >> 4) % 10) - 6};
}
template <typename T>
T as(CommonValue v);
template <>
inline float as<float>(CommonValue v) {
  const float f = std::ldexp(1.0f + v.m / 8.0f, v.e);
  return v.negative ? -f : f;
}
template <>
inline BFloat16 as<BFloat16>(CommonValue v) {
  return BFloat16{uint16_t((v.negative ? 0x8000u : 0u) | uint32_t(v.e + 127) << 7 | uint32_t(v.m) << 4)};
}
template <>
inline Float16 as<Float16>(CommonValue v) {
  return Float16{uint16_t((v.negative ? 0x8000u : 0u) | uint32_t(v.e + 15) << 10 | uint32_t(v.m) << 7)};
}

// Row by row, element (r, k) of the three activation operands gets one common
// value, so the float, BF16 and FP16 paths see the same numbers.
inline void fill_common(std::mt19937& rng, int64_t M, int64_t K, Operand<float>& f, Operand<BFloat16>& b,
                        Operand<Float16>& h) {
  for (int64_t r = 0; r < M; ++r)
    for (int64_t k = 0; k < K; ++k) {
      const CommonValue v = random_common(rng);
      f.set(r, k, as<float>(v));
      b.set(r, k, as<BFloat16>(v));
      h.set(r, k, as<Float16>(v));
    }
}

// The rows x cols region of `from` copied into `to`.
template <typename T>
void copy_region(const Operand<T>& from, Operand<T>& to, int64_t rows, int64_t cols) {
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) to.set(r, c, from.get(r, c));
}

// ---------------------------------------------------------------- shapes

struct Shape {
  int M, N, K;
};

// Strides, placement and data of one case, chosen by its index in the table:
// padded or tight strides, tails that make the operands start at odd addresses,
// and every fifth case with infinities and NaNs in the data and special scale
// codes.
struct Variant {
  int lda_pad, ldw_pad, ldc_pad;
  size_t tail;
  bool specials;
};
inline Variant variant_of(int i) {
  static constexpr int pads[3][3] = {{0, 0, 0}, {3, 1, 5}, {17, 32, 32}};
  const auto& p = pads[i % 3];
  return {p[0], p[1], p[2], size_t(i % 2), i % 5 == 4};
}

// M over the row counts that exercise every chunk remainder; N over one to
// three column tiles; K from the format's list (multiples of its group, and 0).
inline std::vector<Shape> shape_table(const std::vector<int>& ks, const std::vector<int>& ns) {
  std::vector<Shape> out;
  int i = 0;
  for (int M : {1, 2, 4, 5, 7, 8, 9, 17})
    for (int K : ks) out.push_back({M, ns[size_t(i++) % ns.size()], K});
  return out;
}

}  // namespace ktest
