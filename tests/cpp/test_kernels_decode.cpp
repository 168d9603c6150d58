// Element decoders: every code of every format against the independent
// reference, every vector form against the scalar form bit for bit, the values
// the formats are defined by, and vector loads that stop at their last code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "guarded_buffer.h"
#include "kernel_reference.h"
#include "kernels/decode.h"

using namespace orvo;
using kref::bits;
using kref::same;

namespace {

std::vector<float> to_vec(__m512 v) {
  std::vector<float> out(16);
  _mm512_storeu_ps(out.data(), v);
  return out;
}
std::vector<float> to_vec(__m256 v) {
  std::vector<float> out(8);
  _mm256_storeu_ps(out.data(), v);
  return out;
}

// Scalar decode of all 65,536 codes against the reference, and every vector
// form over the same codes (taken 16 or 8 at a time, at every lane position)
// against the scalar result bit for bit.
template <typename T, typename Scalar, typename V16, typename V8, typename Ref>
void check_all_16bit_codes(Scalar scalar, V16 vec16, V8 vec8, Ref ref) {
  std::vector<T> codes(65536 + 16);
  for (size_t i = 0; i < codes.size(); ++i) codes[i].bits = uint16_t(i);
  std::vector<float> dec(65536);
  for (uint32_t c = 0; c < 65536; ++c) {
    dec[c] = scalar(codes[c]);
    ASSERT_TRUE(same(dec[c], ref(uint16_t(c)))) << std::hex << "code 0x" << c;
  }
  // Starting points 0, 7, 16+7, ...: every code lands in several lane positions.
  for (uint32_t start : {0u, 7u}) {
    for (uint32_t c = start; c + 16 <= 65536; c += 16) {
      const auto v16 = to_vec(vec16(&codes[c]));
      for (int i = 0; i < 16; ++i) ASSERT_EQ(bits(v16[i]), bits(dec[c + i])) << std::hex << "code 0x" << c + i;
      const auto v8 = to_vec(vec8(&codes[c]));
      for (int i = 0; i < 8; ++i) ASSERT_EQ(bits(v8[i]), bits(dec[c + i])) << std::hex << "code 0x" << c + i;
    }
  }
}

TEST(DecodeBf16, AllCodesScalarVectorAndReference) {
  check_all_16bit_codes<BFloat16>([](BFloat16 v) { return bf16_to_f32(v); },
                                  [](const BFloat16* p) { return bf16_to_f32(p); },
                                  [](const BFloat16* p) { return bf16_to_f32_ymm(p); }, kref::bf16);
}

TEST(DecodeBf16, EvenOddSplitMatchesScalar) {
  std::vector<BFloat16> codes(65536);
  for (uint32_t i = 0; i < 65536; ++i) codes[i].bits = uint16_t(i * 40503u);  // a permutation of all codes
  for (uint32_t c = 0; c < 65536; c += 32) {
    __m512 even, odd;
    bf16_to_f32_even_odd(&codes[c], even, odd);
    const auto e = to_vec(even), o = to_vec(odd);
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(bits(e[i]), bits(bf16_to_f32(codes[c + 2 * i])));
      ASSERT_EQ(bits(o[i]), bits(bf16_to_f32(codes[c + 2 * i + 1])));
    }
  }
}

TEST(DecodeFp16, AllCodesScalarVectorAndReference) {
  check_all_16bit_codes<Float16>([](Float16 v) { return fp16_to_f32(v); },
                                 [](const Float16* p) { return fp16_to_f32(p); },
                                 [](const Float16* p) { return fp16_to_f32_ymm(p); }, kref::fp16);
}

TEST(DecodeE4m3, AllCodesScalarVectorAndReference) {
  std::vector<uint8_t> codes(512);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i);
  for (int c = 0; c < 256; ++c) {
    const float s = fp8_e4m3_to_f32(uint8_t(c));
    ASSERT_TRUE(same(s, kref::e4m3(uint8_t(c)))) << std::hex << "code 0x" << c;
  }
  for (int start = 0; start < 256; ++start) {  // every code in every lane position
    const auto v16 = to_vec(fp8_e4m3_to_f32(&codes[start]));
    const auto v8 = to_vec(fp8_e4m3_to_f32_ymm(&codes[start]));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(bits(v16[i]), bits(fp8_e4m3_to_f32(codes[start + i])));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(bits(v8[i]), bits(fp8_e4m3_to_f32(codes[start + i])));
  }
}

TEST(DecodeE8m0, AllCodesScalarVectorAndReference) {
  std::vector<uint8_t> codes(512);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i);
  for (int c = 0; c < 256; ++c) ASSERT_TRUE(same(e8m0_to_f32(uint8_t(c)), kref::e8m0(uint8_t(c)))) << c;
  for (int start = 0; start < 256; ++start) {
    const auto v = to_vec(e8m0_to_f32(&codes[start]));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(bits(v[i]), bits(e8m0_to_f32(codes[start + i])));
  }
}

TEST(DecodeE2m1, TableLookupAndReference) {
  for (int c = 0; c < 16; ++c) {
    ASSERT_EQ(bits(e2m1_lut[c]), bits(kref::e2m1(uint8_t(c)))) << c;
    ASSERT_EQ(bits(e2m1_to_f32(uint8_t(c))), bits(e2m1_lut[c]));
  }
  // The lookup reads only the low four bits of each lane.
  const __m512i codes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int high : {0, 0x10, 0x7FFFFFF0, -16}) {
    const auto v = to_vec(e2m1_lookup(e2m1_lut_vector(), _mm512_or_si512(codes, _mm512_set1_epi32(high))));
    for (int c = 0; c < 16; ++c) ASSERT_EQ(bits(v[c]), bits(e2m1_lut[c])) << c << " high " << high;
  }
}

// The values the formats are defined by, as exact float32 bit patterns; each
// E4M3 and E8M0 case also through a vector lane.
TEST(DecodeValues, DefiningCodes) {
  struct Case16 {
    uint16_t code;
    uint32_t expect;
  };
  for (const Case16& c : {Case16{0x3F80, 0x3F800000}, Case16{0x8000, 0x80000000}, Case16{0x7F80, 0x7F800000},
                          Case16{0x7FC1, 0x7FC10000}})
    EXPECT_EQ(bits(bf16_to_f32(BFloat16{c.code})), c.expect) << std::hex << c.code;
  struct CaseF {
    uint16_t code;
    float expect;
  };
  for (const CaseF& c : {CaseF{0x3C00, 1.0f}, CaseF{0x0001, 0x1p-24f}, CaseF{0xFC00, -INFINITY}})
    EXPECT_EQ(bits(fp16_to_f32(Float16{c.code})), bits(c.expect)) << std::hex << c.code;

  struct Case8 {
    uint8_t code;
    float expect;
  };
  auto lane = [](auto decode, uint8_t code) {
    uint8_t buf[16] = {};
    buf[5] = code;
    return to_vec(decode(buf))[5];
  };
  for (const Case8& c : {Case8{0x38, 1.0f}, Case8{0x08, 0x1p-6f}, Case8{0x07, 0.013671875f}, Case8{0x01, 0x1p-9f},
                         Case8{0x00, 0.0f}, Case8{0x80, -0.0f}, Case8{0x7E, 448.0f}, Case8{0xFE, -448.0f},
                         Case8{0x7F, NAN}, Case8{0xFF, NAN}}) {
    EXPECT_TRUE(same(fp8_e4m3_to_f32(c.code), c.expect)) << std::hex << int(c.code);
    EXPECT_TRUE(same(lane([](const uint8_t* p) { return fp8_e4m3_to_f32(p); }, c.code), c.expect));
  }
  for (const Case8& c : {Case8{7, 6.0f}, Case8{15, -6.0f}, Case8{1, 0.5f}, Case8{8, -0.0f}})
    EXPECT_EQ(bits(e2m1_lut[c.code]), bits(c.expect)) << int(c.code);
  for (const Case8& c : {Case8{127, 1.0f}, Case8{128, 2.0f}, Case8{254, 0x1p127f}, Case8{0, 0x1p-127f},
                         Case8{255, NAN}}) {
    EXPECT_TRUE(same(e8m0_to_f32(c.code), c.expect)) << int(c.code);
    EXPECT_TRUE(same(lane([](const uint8_t* p) { return e8m0_to_f32(p); }, c.code), c.expect)) << int(c.code);
  }
  EXPECT_EQ(bits(e8m0_to_f32(uint8_t(0))), 0x00400000u);
}

// A vector decode reads exactly its codes: 32 bytes (16-bit formats, 16 bytes
// for 8 lanes) or 16 bytes (E4M3, 8 for 8 lanes). Loads that end at a guard
// page catch one byte too many; loads from odd byte addresses give the codes
// found there.
TEST(DecodeVectorLoads, ExactExtentFromAnyByteAddress) {
  GuardedBuffer<uint8_t> buf(128);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 37 + 11);
  const uint8_t* base = buf.data();
  const size_t n = buf.size();
  auto code16 = [&](size_t at) {
    uint16_t c;
    std::memcpy(&c, base + at, 2);
    return c;
  };
  // Last-byte starts, then odd starts.
  for (size_t at16 : {n - 32, size_t(1), size_t(33)}) {
    const auto b = to_vec(bf16_to_f32(reinterpret_cast<const BFloat16*>(base + at16)));
    const auto h = to_vec(fp16_to_f32(reinterpret_cast<const Float16*>(base + at16)));
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(bits(b[i]), bits(bf16_to_f32(BFloat16{code16(at16 + 2 * i)})));
      EXPECT_EQ(bits(h[i]), bits(fp16_to_f32(Float16{code16(at16 + 2 * i)})));
    }
  }
  for (size_t at8 : {n - 16, size_t(3)}) {
    const auto b = to_vec(bf16_to_f32_ymm(reinterpret_cast<const BFloat16*>(base + at8)));
    const auto h = to_vec(fp16_to_f32_ymm(reinterpret_cast<const Float16*>(base + at8)));
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(bits(b[i]), bits(bf16_to_f32(BFloat16{code16(at8 + 2 * i)})));
      EXPECT_EQ(bits(h[i]), bits(fp16_to_f32(Float16{code16(at8 + 2 * i)})));
    }
  }
  for (size_t at : {n - 16, size_t(5)}) {
    const auto f = to_vec(fp8_e4m3_to_f32(base + at));
    const auto e = to_vec(e8m0_to_f32(base + at));
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(bits(f[i]), bits(fp8_e4m3_to_f32(base[at + i])));
      EXPECT_EQ(bits(e[i]), bits(e8m0_to_f32(base[at + i])));
    }
  }
  for (size_t at : {n - 8, size_t(7)}) {
    const auto f = to_vec(fp8_e4m3_to_f32_ymm(base + at));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(f[i]), bits(fp8_e4m3_to_f32(base[at + i])));
  }
}

}  // namespace
