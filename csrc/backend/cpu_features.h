#pragma once
// The instruction sets the AVX-512 kernels are compiled for: AVX-512 F, BW,
// DQ and VL, FMA and F16C, and an operating system that saves the AVX-512
// register state. The first layer or embedding table checks them before it
// builds anything, so a CPU without them gets an error that names what is
// missing instead of an illegal instruction. Everything up to that check is
// compiled for plain x86-64.
#include <cstdint>
#include <string>
#include <vector>

namespace orvo {

// The CPUID and XCR0 words the decision reads.
struct CpuidWords {
  uint32_t max_leaf;   // CPUID.0:EAX, the highest standard leaf
  uint32_t leaf1_ecx;  // CPUID.1:ECX: FMA, OSXSAVE, F16C
  uint32_t leaf7_ebx;  // CPUID.(7, 0):EBX: AVX512F, AVX512DQ, AVX512BW, AVX512VL
  uint64_t xcr0;       // XGETBV(0): the register state the OS saves
};

// The needed features `w` lacks, in a fixed order; empty when the kernels can
// run. Leaf 7 counts only when max_leaf reaches it, XCR0 only when OSXSAVE is
// set (without it the OS has enabled no extended state).
std::vector<std::string> missing_cpu_features(const CpuidWords& w);

// The words of the CPU running the caller (XGETBV only where OSXSAVE allows it).
CpuidWords read_cpuid_words();

// Throws std::runtime_error naming the missing features when this CPU cannot
// run the kernels. The CPU is examined once per process.
void require_cpu_features();

}  // namespace orvo
