// The CPU check before the first layer: which needed features a CPU lacks,
// decided from fabricated CPUID and XCR0 words, and the words read on this
// machine against the flags the kernel reports.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/cpu_features.h"

namespace {

using orvo::CpuidWords;

constexpr uint32_t kFma = 1u << 12, kOsXsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
constexpr uint32_t kAvx2 = 1u << 5, kF = 1u << 16, kDq = 1u << 17, kBw = 1u << 30, kVl = 1u << 31;
constexpr uint32_t kLeaf1 = kFma | kOsXsave | kAvx | kF16c;
constexpr uint32_t kLeaf7 = kAvx2 | kF | kDq | kBw | kVl;
constexpr uint64_t kXcr0 = 0xE7;  // x87, SSE, AVX, opmask, zmm0-15 upper halves, zmm16-31
const std::string kOs = "OS support for the AVX-512 register state (XCR0)";
const std::vector<std::string> kAvx512 = {"AVX512F", "AVX512BW", "AVX512DQ", "AVX512VL"};

struct Case {
  const char* name;
  CpuidWords words;
  std::vector<std::string> missing;
};

TEST(CpuFeatures, MissingFeaturesFromCpuidAndXcr0) {
  std::vector<std::string> avx512_and_os = kAvx512;
  avx512_and_os.push_back(kOs);
  std::vector<std::string> everything = kAvx512;
  everything.insert(everything.end(), {"FMA", "F16C", kOs});
  const std::vector<Case> cases = {
      {"AVX-512 server", {0x1b, kLeaf1, kLeaf7, kXcr0}, {}},
      {"with PKRU and AMX state", {0x24, kLeaf1, kLeaf7, kXcr0 | 0x60200}, {}},
      {"AVX2 only (qemu -cpu max)", {0xd, kLeaf1, kAvx2, 0x207}, avx512_and_os},
      {"no AVX-512 F", {0x1b, kLeaf1, kLeaf7 & ~kF, kXcr0}, {"AVX512F"}},
      {"no AVX-512 BW", {0x1b, kLeaf1, kLeaf7 & ~kBw, kXcr0}, {"AVX512BW"}},
      {"no AVX-512 DQ", {0x1b, kLeaf1, kLeaf7 & ~kDq, kXcr0}, {"AVX512DQ"}},
      {"no AVX-512 VL", {0x1b, kLeaf1, kLeaf7 & ~kVl, kXcr0}, {"AVX512VL"}},
      {"no FMA", {0x1b, kLeaf1 & ~kFma, kLeaf7, kXcr0}, {"FMA"}},
      {"no F16C", {0x1b, kLeaf1 & ~kF16c, kLeaf7, kXcr0}, {"F16C"}},
      {"OS saves no opmask or zmm", {0x1b, kLeaf1, kLeaf7, 0x7}, {kOs}},
      {"OS saves no zmm16-31", {0x1b, kLeaf1, kLeaf7, kXcr0 & ~0x80u}, {kOs}},
      {"OS saves no ymm", {0x1b, kLeaf1, kLeaf7, kXcr0 & ~0x4u}, {kOs}},
      // Without OSXSAVE XGETBV cannot run; a stale word must not count.
      {"no OSXSAVE", {0x1b, kLeaf1 & ~kOsXsave, kLeaf7, kXcr0}, {kOs}},
      // Below leaf 7, CPUID answers with another leaf's data.
      {"max leaf 6", {6, kLeaf1, kLeaf7, kXcr0}, kAvx512},
      {"nothing (plain x86-64)", {0xd, 0, 0, 0}, everything},
  };
  for (const Case& c : cases) EXPECT_EQ(orvo::missing_cpu_features(c.words), c.missing) << c.name;
}

// The kernel's view of the same CPU: the first "flags" line of /proc/cpuinfo.
std::set<std::string> cpuinfo_flags() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

TEST(CpuFeatures, WordsReadHereAgreeWithTheKernel) {
  const std::set<std::string> flags = cpuinfo_flags();
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const std::vector<std::string> missing = orvo::missing_cpu_features(orvo::read_cpuid_words());
  const std::set<std::string> missing_set(missing.begin(), missing.end());
  const std::vector<std::pair<std::string, std::string>> names = {
      {"AVX512F", "avx512f"}, {"AVX512BW", "avx512bw"}, {"AVX512DQ", "avx512dq"},
      {"AVX512VL", "avx512vl"}, {"FMA", "fma"}, {"F16C", "f16c"}};
  // The kernel reports the CPUID bits, less those whose register state it leaves off.
  for (const auto& [ours, kernel] : names) EXPECT_EQ(missing_set.count(ours) == 0, flags.count(kernel) == 1) << ours;
  if (flags.count("avx512f")) {
    EXPECT_EQ(missing_set.count(kOs), 0u);
    EXPECT_NO_THROW(orvo::require_cpu_features());
  }
}

}  // namespace
