// The decode-once path of the FP8 and 4-bit drivers (many rows, each column
// tile decoded once into float32) against the same driver run one row at a
// time (the tile bodies as they are): every output equal bit for bit (NaN for
// NaN), nothing written outside the output, over every code and special
// scale, both sides of the row and K bounds that choose the path, and
// misaligned operands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel_reference.h"
#include "kernel_test_support.h"
#include "kernels/decoded_once.h"
#include "kernels/gemm_fp8.h"
#include "kernels/gemm_mxfp4.h"
#include "kernels/gemm_nvfp4.h"
#include "kernels/gemm_wna16.h"

using namespace orvo;

namespace {

constexpr int64_t kN = 64;  // two column tiles

// Bytes at an odd offset into their storage, so that no byte operand is aligned.
struct Bytes {
  explicit Bytes(size_t n) : store(n + 1) {}
  uint8_t* data() { return store.data() + 1; }
  std::vector<uint8_t> store;
};

// A driver over fixed weights: rows of A (row stride lda elements, given as
// bytes) times the block into C (row stride ldc).
using Driver = std::function<void(const uint8_t* A, float* C, int M, int64_t lda, int64_t ldc)>;

struct Case {
  std::string name;
  size_t act_bytes;
  void (*fill)(uint8_t* a, size_t count, std::mt19937& rng);  // activations of the driver's type
  Driver run;
};

// `count` activations of type TA at any byte address.
template <typename TA>
void random_activations(uint8_t* a, size_t count, std::mt19937& rng) {
  for (size_t i = 0; i < count; ++i) {
    const TA v = ktest::random_value<TA>(rng);
    std::memcpy(a + i * sizeof(TA), &v, sizeof(TA));
  }
}

// FP8 scales of every class: normal, zero, subnormal, at and above 2^120
// (the two-step product), infinite, NaN.
float special_scale(std::mt19937& rng) {
  static const float kinds[] = {0.0f, -0.0f, 1e-40f, 0x1p120f, -0x1p126f, INFINITY, NAN, 3.0f};
  return rng() % 3 == 0 ? kinds[rng() % 8] : std::ldexp(float(int(rng() % 200) - 100) / 64.0f, int(rng() % 20) - 10);
}

// One table row per driver, its weights (random bytes: every code, NaN codes
// included) and scales made for K.
std::vector<Case> cases(int64_t K, std::mt19937& rng, std::vector<std::shared_ptr<Bytes>>& keep) {
  auto bytes = [&](size_t n) {
    auto b = std::make_shared<Bytes>(n);
    for (size_t i = 0; i < n; ++i) b->data()[i] = uint8_t(rng());
    keep.push_back(b);
    return b->data();
  };
  std::vector<Case> out;
  // FP8: K x N codes; block scales (one per K block) or column scales (a row
  // of N per K block).
  const int64_t kblocks = (K + 127) / 128;
  uint8_t* w8 = bytes(size_t(K * kN));
  // Float scales are read as floats, so they stay 4-byte aligned.
  auto scales = [&](size_t n) {
    auto s = std::make_shared<Bytes>(n * 4 + 3);
    keep.push_back(s);
    float* f = reinterpret_cast<float*>(s->data() + 3);
    for (size_t i = 0; i < n; ++i) f[i] = special_scale(rng);
    return static_cast<const float*>(f);
  };
  const float* sb = scales(size_t(kblocks));
  const float* sc = scales(size_t(kblocks * kN));
#define ORVO_FP8_CASE(fn, TA, s)                                                                        \
  out.push_back({#fn, sizeof(TA), random_activations<TA>,                                                   \
                 [=](const uint8_t* A, float* C, int M, int64_t lda, int64_t ldc) {                          \
                   fn(reinterpret_cast<const TA*>(A), w8, C, s, M, kN, K, lda, kN, ldc, kblocks);            \
                 }});
  ORVO_FP8_CASE(gemm_fp8_bf16_blockscale, BFloat16, sb)
  ORVO_FP8_CASE(gemm_fp8_fp16_blockscale, Float16, sb)
  ORVO_FP8_CASE(gemm_fp8_f32_blockscale, float, sb)
  ORVO_FP8_CASE(gemm_fp8_bf16_colscale, BFloat16, sc)
  ORVO_FP8_CASE(gemm_fp8_fp16_colscale, Float16, sc)
  ORVO_FP8_CASE(gemm_fp8_f32_colscale, float, sc)
#undef ORVO_FP8_CASE
  // 4-bit: K/2 x N code bytes. WNA16 serves one column tile with 32 BF16
  // scales per group of 32; NVFP4 one E4M3 per column per 16 and a global
  // scale; MXFP4 one E8M0 per column per 32 (column scales) or per tile and
  // group (block scales, groupN = N). Scale bytes are random: NaN and zero
  // scales included.
  uint8_t* w4 = bytes(size_t(K / 2 * kN));
  const auto* s_wna = reinterpret_cast<const BFloat16*>(bytes(size_t(K / 32 * 32 * 2)));
  const uint8_t* s_nv = bytes(size_t(K / 16 * kN));
  const uint8_t* s_mx = bytes(size_t(K / 32 * kN));
#define ORVO_4BIT_CASES(act, TA)                                                                        \
  out.push_back({"gemm_wna16_" #act, sizeof(TA), random_activations<TA>,                                    \
                 [=](const uint8_t* A, float* C, int M, int64_t lda, int64_t ldc) {                          \
                   gemm_wna16_##act(reinterpret_cast<const TA*>(A), w4, C, s_wna, M, 32, int(K), int(lda),   \
                                    int(kN), int(ldc));                                                      \
                 }});                                                                                        \
  out.push_back({"gemm_nvfp4_" #act, sizeof(TA), random_activations<TA>,                                    \
                 [=](const uint8_t* A, float* C, int M, int64_t lda, int64_t ldc) {                          \
                   gemm_nvfp4_##act(reinterpret_cast<const TA*>(A), w4, C, s_nv, M, int(kN), int(K),         \
                                    int(lda), int(kN), int(ldc), -0.37f);                                    \
                 }});                                                                                        \
  for (int group_n : {1, int(kN)})                                                                          \
    out.push_back({"gemm_mxfp4_" #act "_groupN" + std::to_string(group_n), sizeof(TA),                      \
                   random_activations<TA>, [=](const uint8_t* A, float* C, int M, int64_t lda, int64_t ldc) { \
                     gemm_mxfp4_##act(reinterpret_cast<const TA*>(A), w4, C, s_mx, int(kN), group_n, M,     \
                                      int(kN), int(K), int(lda), int(kN), int(ldc));                        \
                   }});
  ORVO_4BIT_CASES(bf16, BFloat16)
  ORVO_4BIT_CASES(fp16, Float16)
  ORVO_4BIT_CASES(f32, float)
#undef ORVO_4BIT_CASES
  return out;
}

TEST(KernelsDecodedOnce, ManyRowsEqualOneRowAtATime) {
  std::mt19937 rng(7);
  const uint32_t kSentinel = 0x7FA5A5A5u;
  // Rows below, at and above the bound; K below and at its bound, and one
  // above it (the tiles as they are, for comparison's sake).
  for (int64_t K : {int64_t{160}, int64_t{2048}, kDecodeOnceMaxK, kDecodeOnceMaxK + 128}) {
    std::vector<std::shared_ptr<Bytes>> keep;
    for (const Case& c : cases(K, rng, keep)) {
      for (int M : {int(kDecodeOnceMinRows) - 1, int(kDecodeOnceMinRows), 27}) {
        SCOPED_TRACE(c.name + " M=" + std::to_string(M) + " K=" + std::to_string(K));
        const int64_t lda = K + 3, ldc = kN + 5;
        Bytes A(size_t(M * lda) * c.act_bytes);
        c.fill(A.data(), size_t(M * lda), rng);
        std::vector<float> many(size_t(M * ldc)), one(many.size());
        for (auto* v : {&many, &one})
          for (float& x : *v) std::memcpy(&x, &kSentinel, 4);
        c.run(A.data(), many.data(), M, lda, ldc);
        for (int r = 0; r < M; ++r) c.run(A.data() + size_t(r * lda) * c.act_bytes, one.data() + r * ldc, 1, lda, ldc);
        int bad = 0;
        for (size_t i = 0; i < many.size() && bad < 5; ++i)
          if (!kref::same(many[i], one[i]) || (kref::bits(one[i]) == kSentinel) != (kref::bits(many[i]) == kSentinel)) {
            ADD_FAILURE() << "element " << i << ": " << many[i] << " vs " << one[i];
            ++bad;
          }
      }
    }
  }
}

}  // namespace
