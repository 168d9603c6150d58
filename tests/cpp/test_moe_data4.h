#pragma once
// The engine's arrays of one 4-bit layer (WNA16, NVFP4, MXFP4) with the
// decoded weight of every element, shared by the layer tests of the CPU and
// the GPU road.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "test_moe_util.h"

namespace moe_test {

enum class Given { kNone, kBoth, kW13Only, kW2Only };  // which global-scale arrays the engine passes

// The engine's arrays of one 4-bit layer, in its source layouts.
template <class W, class T>
struct Data4 {
  MOEConfigV2 cfg;
  Given given;
  std::vector<uint8_t> w13, w2;  // [rows][K / 2] packed codes, element 2j in the low nibble of byte j
  std::vector<uint8_t> s13, s2;  // scale entries (2 bytes for WNA16), [row groups][column groups]
  std::vector<float> g13, g2;    // global scales [expert][n_mats] and [expert]

  static constexpr bool kNV = std::is_same_v<W, NVFP4WeightTraits>;
  static constexpr bool kWNA = std::is_same_v<W, WNA16WeightTraits>;
  int n_mats() const { return cfg.has_gate_proj ? 2 : 1; }
  int group_n() const { return kNV ? 1 : cfg.groupN; }
  int group_k() const { return kNV ? 16 : cfg.groupK; }

  Data4(const MOEConfigV2& c, Given g, uint32_t seed) : cfg(c), given(g) {
    std::mt19937 rng(seed);
    const size_t e = size_t(c.expert_num), h = size_t(c.hidden_size), i = size_t(c.intermediate_size);
    w13.resize(e * n_mats() * i * h / 2);
    w2.resize(e * h * i / 2);
    for (uint8_t& b : w13) b = uint8_t(rng());
    for (uint8_t& b : w2) b = uint8_t(rng());
    fill_scales(s13, e * n_mats() * i / group_n() * (h / group_k()), rng);
    fill_scales(s2, e * h / group_n() * (i / group_k()), rng);
    std::uniform_real_distribution<float> gs(0.5f, 1.5f);
    g13.resize(e * n_mats());
    g2.resize(e);
    for (float& v : g13) v = gs(rng);
    for (float& v : g2) v = gs(rng);
  }

  void fill_scales(std::vector<uint8_t>& s, size_t entries, std::mt19937& rng) {
    s.resize(entries * W::kScaleBytes);
    for (size_t j = 0; j < entries; ++j) {
      if constexpr (kWNA) {
        const uint16_t b = narrow<BFloat16>(std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng)).bits;
        std::memcpy(&s[2 * j], &b, 2);
      } else if constexpr (kNV) {
        s[j] = uint8_t((rng() & 0x80u) | ((5u + rng() % 5u) << 3) | (rng() & 7u));  // +-2^-2 .. 2^2, normal codes
      } else {
        s[j] = uint8_t(122u + rng() % 8u);  // 2^-5 .. 2^2
      }
    }
  }

  uint64_t addr(const std::vector<uint8_t>& v) const { return reinterpret_cast<uint64_t>(v.data()); }
  uint64_t g13_addr() const {
    return given == Given::kBoth || given == Given::kW13Only ? reinterpret_cast<uint64_t>(g13.data()) : 0;
  }
  uint64_t g2_addr() const {
    return given == Given::kBoth || given == Given::kW2Only ? reinterpret_cast<uint64_t>(g2.data()) : 0;
  }

  // Weight of row n, column k of matrix m (0 gate, 1 up, 2 down) of expert
  // e: the element's value times its decoded scale, one float product.
  float weight(int m, int e, int64_t n, int64_t k) const {
    const auto [down, row, cols] = source_row(cfg, m, e, n);
    const uint8_t byte = (down ? w2 : w13)[size_t(row * (cols / 2) + k / 2)];
    const unsigned code = k % 2 == 0 ? byte & 15u : byte >> 4;
    const std::vector<uint8_t>& s = down ? s2 : s13;
    const int64_t entry = (row / group_n()) * (cols / group_k()) + k / group_k();
    if constexpr (kWNA) {
      uint16_t b;
      std::memcpy(&b, &s[size_t(2 * entry)], 2);
      return float(int(code) - 8) * bf16_value(b);
    } else if constexpr (kNV) {
      return e2m1_lut[code] * fp8_e4m3_to_f32(s[size_t(entry)]);
    } else {
      return e2m1_lut[code] * e8m0_to_f32(s[size_t(entry)]);
    }
  }

  // The factor on matrix m's finished sums: 1 unless NVFP4 was given it.
  float global(int m, int e) const {
    if (!kNV) return 1.0f;
    if (m == 2) return g2_addr() ? g2[size_t(e)] : 1.0f;
    if (!g13_addr()) return 1.0f;
    return g13[size_t(e) * n_mats() + (m == 0 ? 0 : n_mats() - 1)];
  }
};

template <class W, class T>
std::unique_ptr<MOE_V2<W, T>> build4(const Data4<W, T>& d) {
  return std::make_unique<MOE_V2<W, T>>(d.cfg, d.addr(d.w13), d.addr(d.w2), d.addr(d.s13), d.addr(d.s2),
                                        d.g13_addr(), d.g2_addr());
}

}  // namespace moe_test
