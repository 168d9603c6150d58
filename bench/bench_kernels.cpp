// CPU matrix kernel benchmark (run by hand). Measures, in the same run, the
// limits the kernels are judged against, then each kernel as a ratio:
//   - single-core AVX-512 FMA peak (independent FMA chains in registers);
//   - all-core read bandwidth (one pinned thread per CPU streaming its share
//     of buffers far larger than the last-level cache: the GEMV's own);
//   - GEMM: one core, the largest row tile against an L2-resident weight block
//     (K = 4096, N = 32): FLOP/s over the FMA peak;
//   - GEMV: every core on its own weight blocks, together far larger than the
//     cache: weight bytes/s over the read bandwidth.
//
// Adding a kernel: write an adapter with the Runner signature (A and W are raw
// operand memory as described at Entry) and add one line to entries().
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernels/gemm_16bit.h"  // brings immintrin.h (decode.h)
#include "kernels/gemm_fp8.h"
#include "kernels/gemm_fp8_ymm.h"
#include "kernels/gemm_16bit_ymm.h"
#include "kernels/gemv_16bit.h"
#include "kernels/gemm_mxfp4.h"
#include "kernels/gemm_nvfp4.h"
#include "kernels/gemm_wna16.h"

#include "bench_alloc.h"
#include "bench_args.h"
#include "bench_threads.h"

namespace {

constexpr const char* kUsage =
    "usage: bench_kernels [filter] [GEMV GiB]\n"
    "  filter    run only the kernels whose name contains it, e.g. fp8, bf16_ymm or gemm_nvfp4_f32\n"
    "            (default: every kernel, as does \"\")\n"
    "  GEMV GiB  weight blocks of the all-core GEMV figure, 0 skips it (0 to 1024; default: 2)\n";

using bench::allowed_cpus;
using bench::Clock;
using bench::pin_to_cpu;
using bench::run_on_all;
using bench::seconds_since;

// ---------------------------------------------------------------- entries

enum class Act { BF16, FP16, F32 };

// Runs a kernel on M rows (A: M x K activations, row stride K) against one
// weight block W (K x N, row stride N, in the entry's own layout, scales
// included) into C (M x N floats, row stride N).
using Runner = void (*)(const void* A, const void* W, float* C, int64_t M, int64_t N, int64_t K);

// One benchmarked kernel. Weight blocks are filled with bytes 0x3C, which are
// small normal values in every format (BF16, FP16, E4M3, E2M1 nibbles, E8M0,
// float scales), so no subnormal or special path is timed.
struct Entry {
  const char* name;
  Act act;                                  // activation element type
  int gemm_rows;                            // rows of the largest row tile
  double (*block_bytes)(int64_t N, int64_t K);  // bytes of one K x N weight block, scales included
  Runner gemm;                              // rows = gemm_rows for the GEMM figure
  Runner gemv;                              // one row, for the GEMV figure; nullptr: gemm with M = 1
  double gemm_goal, gemv_goal;              // 0: no goal
};

double bytes_16bit(int64_t N, int64_t K) { return 2.0 * double(N) * double(K); }

template <typename TA, typename TW, void (*F)(const TA*, const TW*, float*, const float*, int64_t, int64_t, int64_t,
                                              int64_t, int64_t, int64_t, int64_t)>
void run_driver(const void* A, const void* W, float* C, int64_t M, int64_t N, int64_t K) {
  F(static_cast<const TA*>(A), static_cast<const TW*>(W), C, nullptr, M, N, K, K, N, N, 1);
}

template <typename TA, typename TW,
          void (*F)(const TA*, const TW*, float*, int64_t, int64_t, int64_t, int64_t, int64_t)>
void run_gemv(const void* A, const void* W, float* C, int64_t, int64_t N, int64_t K) {
  F(static_cast<const TA*>(A), static_cast<const TW*>(W), C, N, K, K, N, N);
}

// FP8 blocks: K x N weight bytes, then the scales of every K block of 128
// (one float each in block mode, one row of N floats in column mode).
int64_t fp8_kblocks(int64_t K) { return (K + 127) / 128; }
double bytes_fp8_block(int64_t N, int64_t K) { return double(N * K) + 4.0 * double(fp8_kblocks(K)); }
double bytes_fp8_col(int64_t N, int64_t K) { return double(N * K) + 4.0 * double(fp8_kblocks(K) * N); }

template <typename TA, void (*F)(const TA*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t,
                                 int64_t, int64_t, int64_t)>
void run_fp8(const void* A, const void* W, float* C, int64_t M, int64_t N, int64_t K) {
  const uint8_t* w = static_cast<const uint8_t*>(W);
  F(static_cast<const TA*>(A), w, C, reinterpret_cast<const float*>(w + N * K), M, N, K, K, N, N, fp8_kblocks(K));
}

// 4-bit blocks: K/2 x N code bytes, then the scales: WNA16 K/32 rows of 32
// BF16, NVFP4 K/16 rows of N E4M3 bytes, MXFP4 K/32 rows of N E8M0 bytes
// (column scales) or N/32 x K/32 bytes (block scales).
double bytes_wna16(int64_t N, int64_t K) { return double(N * K / 2) + 2.0 * double(K / 32 * 32); }
double bytes_nvfp4(int64_t N, int64_t K) { return double(N * K / 2) + double(K / 16 * N); }
double bytes_mxfp4_col(int64_t N, int64_t K) { return double(N * K / 2) + double(K / 32 * N); }
double bytes_mxfp4_block(int64_t N, int64_t K) { return double(N * K / 2) + double(N / 32 * (K / 32)); }

template <typename TA, void (*F)(const TA*, const uint8_t*, float*, const orvo::BFloat16*, int, int, int, int, int,
                                 int)>
void run_wna16(const void* A, const void* W, float* C, int64_t M, int64_t N, int64_t K) {
  const uint8_t* w = static_cast<const uint8_t*>(W);
  F(static_cast<const TA*>(A), w, C, reinterpret_cast<const orvo::BFloat16*>(w + N * K / 2), int(M), int(N), int(K),
    int(K), int(N), int(N));
}
template <typename TA, void (*F)(const TA*, const uint8_t*, float*, const uint8_t*, int, int, int, int, int, int,
                                 float)>
void run_nvfp4(const void* A, const void* W, float* C, int64_t M, int64_t N, int64_t K) {
  const uint8_t* w = static_cast<const uint8_t*>(W);
  F(static_cast<const TA*>(A), w, C, w + N * K / 2, int(M), int(N), int(K), int(K), int(N), int(N), 1.0f);
}
// stride N with groupN 1 selects column scales, groupN N block scales.
template <typename TA, bool kColumnScales,
          void (*F)(const TA*, const uint8_t*, float*, const uint8_t*, int, int, int, int, int, int, int, int)>
void run_mxfp4(const void* A, const void* W, float* C, int64_t M, int64_t N, int64_t K) {
  const uint8_t* w = static_cast<const uint8_t*>(W);
  F(static_cast<const TA*>(A), w, C, w + N * K / 2, int(N), kColumnScales ? 1 : int(N), int(M), int(N), int(K),
    int(K), int(N), int(N));
}

std::vector<Entry> entries() {
  using namespace orvo;
  return {
      // 16-bit weights
      {"gemm_bf16_bf16", Act::BF16, 8, bytes_16bit, run_driver<BFloat16, BFloat16, gemm_bf16_bf16>,
       run_gemv<BFloat16, BFloat16, gemv_bf16_bf16>, 0.70, 0.85},
      {"gemm_bf16_f32", Act::F32, 8, bytes_16bit, run_driver<float, BFloat16, gemm_bf16_f32>,
       run_gemv<float, BFloat16, gemv_bf16_f32>, 0.70, 0.85},
      {"gemm_fp16_fp16", Act::FP16, 8, bytes_16bit, run_driver<Float16, Float16, gemm_fp16_fp16>,
       run_gemv<Float16, Float16, gemv_fp16_fp16>, 0.70, 0.85},
      {"gemm_fp16_f32", Act::F32, 8, bytes_16bit, run_driver<float, Float16, gemm_fp16_f32>,
       run_gemv<float, Float16, gemv_fp16_f32>, 0.70, 0.85},
      {"gemm_bf16_bf16_ymm", Act::BF16, 2, bytes_16bit, run_driver<BFloat16, BFloat16, gemm_bf16_bf16_ymm>, nullptr,
       0, 0},
      {"gemm_bf16_f32_ymm", Act::F32, 2, bytes_16bit, run_driver<float, BFloat16, gemm_bf16_f32_ymm>, nullptr, 0, 0},
      {"gemm_fp16_fp16_ymm", Act::FP16, 2, bytes_16bit, run_driver<Float16, Float16, gemm_fp16_fp16_ymm>, nullptr, 0,
       0},
      {"gemm_fp16_f32_ymm", Act::F32, 2, bytes_16bit, run_driver<float, Float16, gemm_fp16_f32_ymm>, nullptr, 0, 0},
      // FP8 weights (the decode path is one row of the GEMM)
      {"gemm_fp8_bf16_blockscale", Act::BF16, 8, bytes_fp8_block, run_fp8<BFloat16, gemm_fp8_bf16_blockscale>, nullptr,
       0.55, 0},
      {"gemm_fp8_fp16_blockscale", Act::FP16, 8, bytes_fp8_block, run_fp8<Float16, gemm_fp8_fp16_blockscale>, nullptr,
       0.55, 0},
      {"gemm_fp8_f32_blockscale", Act::F32, 8, bytes_fp8_block, run_fp8<float, gemm_fp8_f32_blockscale>, nullptr, 0.55,
       0},
      {"gemm_fp8_bf16_colscale", Act::BF16, 8, bytes_fp8_col, run_fp8<BFloat16, gemm_fp8_bf16_colscale>, nullptr, 0.55,
       0},
      {"gemm_fp8_fp16_colscale", Act::FP16, 8, bytes_fp8_col, run_fp8<Float16, gemm_fp8_fp16_colscale>, nullptr, 0.55,
       0},
      {"gemm_fp8_f32_colscale", Act::F32, 8, bytes_fp8_col, run_fp8<float, gemm_fp8_f32_colscale>, nullptr, 0.55, 0},
      {"gemm_fp8_bf16_blockscale_ymm", Act::BF16, 2, bytes_fp8_block, run_fp8<BFloat16, gemm_fp8_bf16_blockscale_ymm>,
       nullptr, 0, 0},
      {"gemm_fp8_fp16_blockscale_ymm", Act::FP16, 2, bytes_fp8_block, run_fp8<Float16, gemm_fp8_fp16_blockscale_ymm>,
       nullptr, 0, 0},
      {"gemm_fp8_f32_blockscale_ymm", Act::F32, 2, bytes_fp8_block, run_fp8<float, gemm_fp8_f32_blockscale_ymm>,
       nullptr, 0, 0},
      {"gemm_fp8_bf16_colscale_ymm", Act::BF16, 2, bytes_fp8_col, run_fp8<BFloat16, gemm_fp8_bf16_colscale_ymm>,
       nullptr, 0, 0},
      {"gemm_fp8_fp16_colscale_ymm", Act::FP16, 2, bytes_fp8_col, run_fp8<Float16, gemm_fp8_fp16_colscale_ymm>,
       nullptr, 0, 0},
      {"gemm_fp8_f32_colscale_ymm", Act::F32, 2, bytes_fp8_col, run_fp8<float, gemm_fp8_f32_colscale_ymm>, nullptr, 0,
       0},
      // 4-bit weights (the decode path is one row of the GEMM)
      {"gemm_wna16_bf16", Act::BF16, 5, bytes_wna16, run_wna16<BFloat16, gemm_wna16_bf16>, nullptr, 0.45, 0},
      {"gemm_wna16_fp16", Act::FP16, 5, bytes_wna16, run_wna16<Float16, gemm_wna16_fp16>, nullptr, 0.45, 0},
      {"gemm_wna16_f32", Act::F32, 5, bytes_wna16, run_wna16<float, gemm_wna16_f32>, nullptr, 0.45, 0},
      {"gemm_nvfp4_bf16", Act::BF16, 5, bytes_nvfp4, run_nvfp4<BFloat16, gemm_nvfp4_bf16>, nullptr, 0.45, 0},
      {"gemm_nvfp4_fp16", Act::FP16, 5, bytes_nvfp4, run_nvfp4<Float16, gemm_nvfp4_fp16>, nullptr, 0.45, 0},
      {"gemm_nvfp4_f32", Act::F32, 5, bytes_nvfp4, run_nvfp4<float, gemm_nvfp4_f32>, nullptr, 0.45, 0},
      {"gemm_mxfp4_bf16_colscale", Act::BF16, 4, bytes_mxfp4_col, run_mxfp4<BFloat16, true, gemm_mxfp4_bf16>, nullptr,
       0.45, 0},
      {"gemm_mxfp4_fp16_colscale", Act::FP16, 4, bytes_mxfp4_col, run_mxfp4<Float16, true, gemm_mxfp4_fp16>, nullptr,
       0.45, 0},
      {"gemm_mxfp4_f32_colscale", Act::F32, 4, bytes_mxfp4_col, run_mxfp4<float, true, gemm_mxfp4_f32>, nullptr, 0.45,
       0},
      {"gemm_mxfp4_bf16_blockscale", Act::BF16, 4, bytes_mxfp4_block, run_mxfp4<BFloat16, false, gemm_mxfp4_bf16>,
       nullptr, 0.45, 0},
      {"gemm_mxfp4_fp16_blockscale", Act::FP16, 4, bytes_mxfp4_block, run_mxfp4<Float16, false, gemm_mxfp4_fp16>,
       nullptr, 0.45, 0},
      {"gemm_mxfp4_f32_blockscale", Act::F32, 4, bytes_mxfp4_block, run_mxfp4<float, false, gemm_mxfp4_f32>, nullptr,
       0.45, 0},
  };
}

// ---------------------------------------------------------------- limits

// One timed run of sixteen independent FMA chains in fixed registers (asm, so
// the compiler can neither spill nor fold them): enough to cover FMA latency x
// ports on any AVX-512 core. GFLOP/s.
double fma_peak_trial() {
  long iters = 2'000'000;
  const auto t0 = Clock::now();
  __asm__ volatile(
      // Zeros everywhere: no subnormal can slow a chain down.
      "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n"
      "vpxord %%zmm0, %%zmm0, %%zmm0\n vmovaps %%zmm0, %%zmm1\n vmovaps %%zmm0, %%zmm2\n vmovaps %%zmm0, %%zmm3\n"
      "vmovaps %%zmm0, %%zmm4\n vmovaps %%zmm0, %%zmm5\n vmovaps %%zmm0, %%zmm6\n vmovaps %%zmm0, %%zmm7\n"
      "vmovaps %%zmm0, %%zmm8\n vmovaps %%zmm0, %%zmm9\n vmovaps %%zmm0, %%zmm10\n vmovaps %%zmm0, %%zmm11\n"
      "vmovaps %%zmm0, %%zmm12\n vmovaps %%zmm0, %%zmm13\n vmovaps %%zmm0, %%zmm14\n vmovaps %%zmm0, %%zmm15\n"
      "1:\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm0\n vfmadd231ps %%zmm30, %%zmm31, %%zmm1\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm2\n vfmadd231ps %%zmm30, %%zmm31, %%zmm3\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm4\n vfmadd231ps %%zmm30, %%zmm31, %%zmm5\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm6\n vfmadd231ps %%zmm30, %%zmm31, %%zmm7\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm8\n vfmadd231ps %%zmm30, %%zmm31, %%zmm9\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm10\n vfmadd231ps %%zmm30, %%zmm31, %%zmm11\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm12\n vfmadd231ps %%zmm30, %%zmm31, %%zmm13\n"
      "vfmadd231ps %%zmm30, %%zmm31, %%zmm14\n vfmadd231ps %%zmm30, %%zmm31, %%zmm15\n"
      "dec %0\n jnz 1b\n"
      : "+r"(iters)
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15", "xmm30", "xmm31", "cc");
  return 2.0 * 16 * 16 * 2e6 / seconds_since(t0) / 1e9;
}

// Eight independent loads in flight per iteration; the integer adds are free.
int64_t read_slice(const uint8_t* p, size_t bytes) {
  __m512i a[8];
  for (auto& x : a) x = _mm512_setzero_si512();
  for (size_t i = 0; i + 512 <= bytes; i += 512)
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) a[j] = _mm512_add_epi64(a[j], _mm512_load_si512(p + i + 64 * j));
  for (int j = 1; j < 8; ++j) a[0] = _mm512_add_epi64(a[0], a[j]);
  return _mm512_reduce_add_epi64(a[0]);
}

// ---------------------------------------------------------------- kernel figures

void fill_activations(void* a, Act act, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    switch (act) {
      case Act::BF16: static_cast<uint16_t*>(a)[i] = 0x3F80; break;  // 1.0
      case Act::FP16: static_cast<uint16_t*>(a)[i] = 0x3C00; break;  // 1.0
      case Act::F32: static_cast<float*>(a)[i] = 1.0f; break;
    }
  }
}

size_t act_bytes(Act act) { return act == Act::F32 ? 4 : 2; }

// 64-byte aligned like the weight store's NUMA buffers, so no vector load of
// an aligned block straddles two cache lines.
template <typename T>
struct AlignedBuf {
  explicit AlignedBuf(size_t bytes) : p(static_cast<T*>(bench::alloc_or_exit("bench_kernels", 4096, bytes))) {}
  ~AlignedBuf() { std::free(p); }
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;
  T* p;
};

// One core, `gemm_rows` rows, L2-resident weight block: the best GFLOP/s and
// the best FMA peak, measured in alternating short runs so that both see the
// same mix of clock speeds and neighbours.
struct GemmFigure {
  double gflops = 0, peak = 0;
};
GemmFigure gemm_figure(const Entry& e, int64_t N, int64_t K) {
  const int64_t M = e.gemm_rows;
  const size_t wbytes = size_t(e.block_bytes(N, K));
  AlignedBuf<uint8_t> W(wbytes), A(size_t(M * K) * act_bytes(e.act));
  AlignedBuf<float> C(size_t(M * N) * sizeof(float));
  std::memset(W.p, 0x3C, wbytes);
  fill_activations(A.p, e.act, size_t(M * K));
  for (int i = 0; i < 20; ++i) e.gemm(A.p, W.p, C.p, M, N, K);  // warm caches and clocks
  const double flop_per_call = 2.0 * double(M * N * K);
  const long calls = std::max<long>(1, long(2e8 / flop_per_call));  // a few ms per run
  GemmFigure f;
  for (int rep = 0; rep < 40; ++rep) {
    f.peak = std::max(f.peak, fma_peak_trial());
    const auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) e.gemm(A.p, W.p, C.p, M, N, K);
    f.gflops = std::max(f.gflops, flop_per_call * double(calls) / seconds_since(t0) / 1e9);
  }
  return f;
}

// All cores, one row, each core on its own weight blocks: the best GB/s of
// weights, and the best all-core read bandwidth over the very same buffers
// (a plain streaming read), the two measured in alternating passes.
struct GemvFigure {
  double gbps = 0, bw = 0;
};
GemvFigure gemv_figure(const Entry& e, const std::vector<int>& cpus, size_t total_bytes, int64_t N, int64_t K) {
  const size_t block = size_t(e.block_bytes(N, K));
  const size_t n = cpus.size();
  const size_t blocks = std::max<size_t>(1, total_bytes / n / block);
  const size_t bytes = blocks * block;
  struct PerThread {
    std::unique_ptr<AlignedBuf<uint8_t>> W, A;
    std::unique_ptr<AlignedBuf<float>> C;
    int64_t sink = 0;
  };
  std::vector<PerThread> t(n);
  auto setup = [&](int i) {
    PerThread& p = t[size_t(i)];
    if (p.W) return;
    p.W = std::make_unique<AlignedBuf<uint8_t>>(bytes);
    std::memset(p.W->p, 0x3C, bytes);  // first touch on the thread's own core
    p.A = std::make_unique<AlignedBuf<uint8_t>>(size_t(K) * act_bytes(e.act));
    fill_activations(p.A->p, e.act, size_t(K));
    p.C = std::make_unique<AlignedBuf<float>>(size_t(N) * 64 * sizeof(float));
  };
  auto kernel = [&](int i) {
    PerThread& p = t[size_t(i)];
    for (size_t b = 0; b < blocks; ++b) {
      float* c = p.C->p + (b % 64) * size_t(N);
      const uint8_t* w = p.W->p + b * block;
      if (e.gemv)
        e.gemv(p.A->p, w, c, 1, N, K);
      else
        e.gemm(p.A->p, w, c, 1, N, K);
    }
  };
  auto read = [&](int i) { t[size_t(i)].sink += read_slice(t[size_t(i)].W->p, bytes & ~size_t(511)); };
  GemvFigure f;
  for (int rep = 0; rep < 5; ++rep) {
    f.bw = std::max(f.bw, double((bytes & ~size_t(511)) * n) / run_on_all(cpus, setup, read) / 1e9);
    f.gbps = std::max(f.gbps, double(bytes * n) / run_on_all(cpus, setup, kernel) / 1e9);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, kUsage, 2);
  const std::string filter = args.text(0, "");
  const double gemv_gib = args.real(1, "GEMV GiB", 2.0, 0.0, 1024.0);
  std::vector<Entry> chosen;
  std::string names;
  for (const Entry& e : entries()) {
    if (std::string(e.name).find(filter) != std::string::npos) chosen.push_back(e);
    names += std::string(names.empty() ? "" : ", ") + e.name;
  }
  if (chosen.empty()) args.refuse("no kernel name contains '" + filter + "'; the kernels: " + names);
  const size_t big = size_t(gemv_gib * double(1ull << 30));
  const std::vector<int> cpus = allowed_cpus();
  const int64_t K = 4096, N = 32;

  pin_to_cpu(cpus[0]);
  double peak = 0;
  for (int i = 0; i < 20; ++i) peak = std::max(peak, fma_peak_trial());
  std::printf("single-core AVX-512 FMA peak: %.1f GFLOP/s (best of runs; each GEMM is divided by the best\n"
              "  peak of runs interleaved with its own)\n", peak);
  if (big)
    std::printf("all-core read bandwidth: a streaming read by %zu pinned threads over each GEMV's own buffers,\n"
                "  best of passes interleaved with the GEMV's\n", cpus.size());
  std::printf("GEMM: 1 core, largest row tile, K=%lld N=%lld (block in L2); GEMV: all cores, %g GiB of blocks\n",
              (long long)K, (long long)N, gemv_gib);
  std::printf("%-30s %4s %8s %7s %5s %8s %8s %7s %5s\n", "kernel", "rows", "GFLOP/s", "/peak", "goal", "GB/s", "read",
              "/read", "goal");
  auto goal = [](double x) {
    char b[16];
    std::snprintf(b, sizeof b, x > 0 ? "%.2f" : "-", x);
    return std::string(b);
  };
  for (const Entry& e : chosen) {
    pin_to_cpu(cpus[0]);
    const GemmFigure g = gemm_figure(e, N, K);
    std::printf("%-30s %4d %8.1f %7.3f %5s", e.name, e.gemm_rows, g.gflops, g.gflops / g.peak, goal(e.gemm_goal).c_str());
    if (big) {
      const GemvFigure v = gemv_figure(e, cpus, big, N, K);
      std::printf(" %8.1f %8.1f %7.3f %5s", v.gbps, v.bw, v.gbps / v.bw, goal(e.gemv_goal).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
