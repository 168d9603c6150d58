#pragma once
// Element decoders: widen every narrow format the CPU kernels read to float32.
// Every CPU path uses this one set, so all kernels agree bit for bit on every
// code. Each decoder is exact (every code of these formats is a float32) and
// branch-free per lane; special codes are fixed up under lane masks.
//
// Forms per format:
//   scalar:   one code -> float (decode_scalar.h, shared with the GPU road)
//   16 lanes: from memory (any byte address, reads exactly 16 codes) -> __m512,
//             or from a register: 16 packed 16-bit codes (__m256i) for BF16 and
//             FP16, codes zero-extended to 32-bit lanes (__m512i) for the rest
//   8 lanes:  `*_ymm` from memory (8 codes) -> __m256, for the 256-bit kernels;
//             E4M3 also from a __m256i of zero-extended codes
// All arithmetic assumes the default floating-point mode (no FTZ/DAZ).
// GCC 12 reports its own _mm512_undefined_* placeholders as uninitialised in
// every inlined intrinsic; the warning says nothing about our code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <cstring>

#include "kernels/decode_scalar.h"
#include "kernels/element_types.h"

namespace orvo {

// ---------------------------------------------------------------- BF16
// The 16 bits are the upper half of the float32 pattern.

inline float bf16_to_f32(BFloat16 v) { return bf16_bits_to_f32(v.bits); }

// 16 codes in a register.
inline __m512 bf16_to_f32(__m256i codes) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(codes), 16));
}

inline __m512 bf16_to_f32(const BFloat16* p) {
  return bf16_to_f32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline __m256 bf16_to_f32_ymm(const BFloat16* p) {
  const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(codes), 16));
}

// 32 consecutive values (64 bytes) split by parity: `even` gets values 0,2,..,30,
// `odd` values 1,3,..,31. Two logic ops per 32 values instead of two widening
// shuffles and two shifts; the caller restores column order when it stores.
inline void bf16_to_f32_even_odd(const BFloat16* p, __m512& even, __m512& odd) {
  const __m512i pairs = _mm512_loadu_si512(p);
  even = _mm512_castsi512_ps(_mm512_slli_epi32(pairs, 16));
  odd = _mm512_castsi512_ps(_mm512_and_si512(pairs, _mm512_set1_epi32(int32_t(0xFFFF0000u))));
}

// ---------------------------------------------------------------- FP16
// IEEE half to single by the F16C conversion: exact, subnormals included.

inline float fp16_to_f32(Float16 v) { return _cvtsh_ss(v.bits); }

// 16 codes in a register.
inline __m512 fp16_to_f32(__m256i codes) { return _mm512_cvtph_ps(codes); }

inline __m512 fp16_to_f32(const Float16* p) {
  return fp16_to_f32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline __m256 fp16_to_f32_ymm(const Float16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// ---------------------------------------------------------------- FP8 E4M3
// s.eeee.mmm, bias 7, subnormals at e = 0, S.1111.111 is NaN, no infinities.

// Lanes hold one code each, zero-extended to 32 bits.
inline __m512 fp8_e4m3_to_f32(__m512i codes) {
  using namespace decode_detail;
  const __m512i mag = _mm512_and_si512(codes, _mm512_set1_epi32(0x7F));
  // Exponent and mantissa move to bits 20..26 and the bias grows by 120.
  __m512 v = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_slli_epi32(mag, 20), _mm512_set1_epi32(int32_t(kE4M3Rebias))));
  // Exponent 0 read that way is 2^-7 * (1 + m/8); 2x - 2^-6 is the subnormal m * 2^-9, exactly.
  const __mmask16 subnormal = _mm512_testn_epi32_mask(codes, _mm512_set1_epi32(0x78));
  v = _mm512_mask_fmsub_ps(v, subnormal, _mm512_set1_ps(2.0f), _mm512_set1_ps(0x1p-6f));
  const __mmask16 nan = _mm512_cmpeq_epi32_mask(mag, _mm512_set1_epi32(0x7F));
  v = _mm512_mask_mov_ps(v, nan, _mm512_castsi512_ps(_mm512_set1_epi32(int32_t(kQuietNaN))));
  // v | (code << 24 & sign bit): the sign joins last, so 0x80 becomes -0.0.
  return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(v), _mm512_slli_epi32(codes, 24),
                                                       _mm512_set1_epi32(int32_t(0x80000000u)), 0xF8));
}

inline __m512 fp8_e4m3_to_f32(const uint8_t* p) {
  return fp8_e4m3_to_f32(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

inline __m256 fp8_e4m3_to_f32(__m256i codes) {
  using namespace decode_detail;
  const __m256i mag = _mm256_and_si256(codes, _mm256_set1_epi32(0x7F));
  __m256 v = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(mag, 20), _mm256_set1_epi32(int32_t(kE4M3Rebias))));
  const __mmask8 subnormal = _mm256_testn_epi32_mask(codes, _mm256_set1_epi32(0x78));
  v = _mm256_mask_fmsub_ps(v, subnormal, _mm256_set1_ps(2.0f), _mm256_set1_ps(0x1p-6f));
  const __mmask8 nan = _mm256_cmpeq_epi32_mask(mag, _mm256_set1_epi32(0x7F));
  v = _mm256_mask_mov_ps(v, nan, _mm256_castsi256_ps(_mm256_set1_epi32(int32_t(kQuietNaN))));
  return _mm256_castsi256_ps(_mm256_ternarylogic_epi32(_mm256_castps_si256(v), _mm256_slli_epi32(codes, 24),
                                                       _mm256_set1_epi32(int32_t(0x80000000u)), 0xF8));
}

inline __m256 fp8_e4m3_to_f32_ymm(const uint8_t* p) {
  return fp8_e4m3_to_f32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// ---------------------------------------------------------------- E8M0
// Unsigned power-of-two scale: 2^(code - 127); 0 is 2^-127, 255 is NaN.

// Lanes hold one code each, zero-extended to 32 bits.
inline __m512 e8m0_to_f32(__m512i codes) {
  using namespace decode_detail;
  __m512i v = _mm512_slli_epi32(codes, 23);
  v = _mm512_mask_mov_epi32(v, _mm512_testn_epi32_mask(codes, codes), _mm512_set1_epi32(int32_t(kE8M0CodeZero)));
  v = _mm512_mask_mov_epi32(v, _mm512_cmpeq_epi32_mask(codes, _mm512_set1_epi32(0xFF)),
                            _mm512_set1_epi32(int32_t(kQuietNaN)));
  return _mm512_castsi512_ps(v);
}

inline __m512 e8m0_to_f32(const uint8_t* p) {
  return e8m0_to_f32(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// ---------------------------------------------------------------- FP4 E2M1
// Code c (s.ee.m) has value e2m1_lut[c], the scalar decoder's value; one
// table is exactly one 512-bit register, so a lookup is a single lane permute.

alignas(64) inline constexpr float e2m1_lut[16] = {
    e2m1_to_f32(0),  e2m1_to_f32(1),  e2m1_to_f32(2),  e2m1_to_f32(3),   //
    e2m1_to_f32(4),  e2m1_to_f32(5),  e2m1_to_f32(6),  e2m1_to_f32(7),   //
    e2m1_to_f32(8),  e2m1_to_f32(9),  e2m1_to_f32(10), e2m1_to_f32(11),  //
    e2m1_to_f32(12), e2m1_to_f32(13), e2m1_to_f32(14), e2m1_to_f32(15),
};
static_assert(sizeof(e2m1_lut) == 64, "e2m1_lut must fill one 512-bit register");
static_assert(e2m1_lut[7] == 6.0f && e2m1_lut[9] == -0.5f, "e2m1_lut follows s.ee.m");

inline __m512 e2m1_lut_vector() { return _mm512_load_ps(e2m1_lut); }

// Lanes hold 4-bit codes (only the low four bits of each lane are read).
// `lut` is e2m1_lut_vector(), possibly pre-multiplied by a scale.
inline __m512 e2m1_lookup(__m512 lut, __m512i codes) { return _mm512_permutexvar_ps(codes, lut); }

}  // namespace orvo
