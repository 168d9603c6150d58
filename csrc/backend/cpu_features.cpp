/*
 * Reads the CPUID leaves and XCR0 of the running CPU into CpuidWords, turns those words into the
 * list of needed features that are absent, and lets require_cpu_features throw an error naming
 * them. The decision works on plain words, so it can be given any set of words, not only those
 * read from the CPU.
 */
#include "backend/cpu_features.h"

#include <cpuid.h>

#include <stdexcept>

namespace orvo {
namespace {

constexpr uint32_t kLeaf1Fma = 1u << 12;
constexpr uint32_t kLeaf1OsXsave = 1u << 27;
constexpr uint32_t kLeaf1F16c = 1u << 29;
constexpr uint32_t kLeaf7Avx512F = 1u << 16;
constexpr uint32_t kLeaf7Avx512Dq = 1u << 17;
constexpr uint32_t kLeaf7Avx512Bw = 1u << 30;
constexpr uint32_t kLeaf7Avx512Vl = 1u << 31;
// XCR0: SSE (1) and AVX (2) state, opmask (5), upper halves of zmm0-15 (6), zmm16-31 (7).
constexpr uint64_t kXcr0Avx512State = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);

}  // namespace

std::vector<std::string> missing_cpu_features(const CpuidWords& w) {
  // Without leaf 7 its word counts as zero, so all four AVX-512 features are reported missing.
  const uint32_t leaf7 = w.max_leaf >= 7 ? w.leaf7_ebx : 0;
  const uint64_t xcr0 = (w.leaf1_ecx & kLeaf1OsXsave) ? w.xcr0 : 0;
  std::vector<std::string> missing;
  auto need = [&](bool present, const char* name) {
    if (!present) missing.emplace_back(name);
  };
  need(leaf7 & kLeaf7Avx512F, "AVX512F");
  need(leaf7 & kLeaf7Avx512Bw, "AVX512BW");
  need(leaf7 & kLeaf7Avx512Dq, "AVX512DQ");
  need(leaf7 & kLeaf7Avx512Vl, "AVX512VL");
  need(w.leaf1_ecx & kLeaf1Fma, "FMA");
  need(w.leaf1_ecx & kLeaf1F16c, "F16C");
  // All five state bits must be set: an OS that saves only SSE and AVX state (bits 1 and 2) still
  // fails this check.
  need((xcr0 & kXcr0Avx512State) == kXcr0Avx512State, "OS support for the AVX-512 register state (XCR0)");
  return missing;
}

CpuidWords read_cpuid_words() {
  CpuidWords w{};
  unsigned a = 0, b = 0, c = 0, d = 0;
  w.max_leaf = __get_cpuid_max(0, nullptr);
  if (w.max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) w.leaf1_ecx = c;
  if (w.max_leaf >= 7) {
    // Subleaf 0 of leaf 7 holds the AVX-512 flags; the max_leaf guard keeps a leaf the CPU lacks
    // from being read.
    __cpuid_count(7, 0, a, b, c, d);
    w.leaf7_ebx = b;
  }
  // XGETBV is an invalid instruction unless the OS has set CR4.OSXSAVE. The
  // instruction is spelled in assembly: its intrinsic needs -mxsave.
  if (w.leaf1_ecx & kLeaf1OsXsave) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    w.xcr0 = (uint64_t(hi) << 32) | lo;
  }
  return w;
}

void require_cpu_features() {
  // A function-local static is initialised once, even with concurrent callers, so the CPU is
  // examined once per process.
  static const std::vector<std::string> missing = missing_cpu_features(read_cpuid_words());
  if (missing.empty()) return;
  std::string names;
  // Joins the names with ", ", for example "FMA, F16C".
  for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
  throw std::runtime_error(
      "this CPU cannot run the _orvo_moe_C kernels, which need AVX-512 F, BW, DQ and VL, FMA and F16C with the "
      "AVX-512 register state enabled by the OS; missing: " + names);
}

}  // namespace orvo
