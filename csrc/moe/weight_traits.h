#pragma once
// What each weight format fixes about storage: width of a stored weight, the
// scale element and its width, whether global scales are read. The layer
// template and its validation are written once against these constants.
#include <cstdint>

#include "kernels/element_types.h"

namespace orvo {

enum class WeightFormat { BF16, FP16, FP8, WNA16, NVFP4, MXFP4 };

// kWeightNibbles: 4-bit units per stored weight (4 = 2 bytes, 2 = 1 byte,
// 1 = two weights per byte).
struct BF16WeightTraits {
  static constexpr WeightFormat kFormat = WeightFormat::BF16;
  static constexpr const char* kName = "BF16";
  static constexpr int kWeightNibbles = 4;
  static constexpr int kScaleBytes = 0;
  static constexpr bool kReadsGlobalScale = false;
};

struct FP16WeightTraits {
  static constexpr WeightFormat kFormat = WeightFormat::FP16;
  static constexpr const char* kName = "FP16";
  static constexpr int kWeightNibbles = 4;
  static constexpr int kScaleBytes = 0;
  static constexpr bool kReadsGlobalScale = false;
};

struct FP8WeightTraits {  // E4M3 weights, float32 scales
  static constexpr WeightFormat kFormat = WeightFormat::FP8;
  static constexpr const char* kName = "FP8";
  static constexpr int kWeightNibbles = 2;
  static constexpr int kScaleBytes = 4;
  static constexpr bool kReadsGlobalScale = false;
};

struct WNA16WeightTraits {  // 4-bit integers, bfloat16 group scales
  static constexpr WeightFormat kFormat = WeightFormat::WNA16;
  static constexpr const char* kName = "WNA16";
  static constexpr int kWeightNibbles = 1;
  static constexpr int kScaleBytes = 2;
  static constexpr bool kReadsGlobalScale = false;
};

struct NVFP4WeightTraits {  // E2M1 weights, E4M3 block scales, float32 global scale
  static constexpr WeightFormat kFormat = WeightFormat::NVFP4;
  static constexpr const char* kName = "NVFP4";
  static constexpr int kWeightNibbles = 1;
  static constexpr int kScaleBytes = 1;
  static constexpr bool kReadsGlobalScale = true;
};

struct MXFP4WeightTraits {  // E2M1 weights, E8M0 scales
  static constexpr WeightFormat kFormat = WeightFormat::MXFP4;
  static constexpr const char* kName = "MXFP4";
  static constexpr int kWeightNibbles = 1;
  static constexpr int kScaleBytes = 1;
  static constexpr bool kReadsGlobalScale = false;
};

constexpr bool format_has_scales(WeightFormat f) { return f != WeightFormat::BF16 && f != WeightFormat::FP16; }

// Bytes of one (expert, block) tile of `rows` x `cols` weights.
template <class W>
constexpr uint64_t tile_bytes(int64_t rows, int64_t cols) {
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * W::kWeightNibbles / 2;
}

// Scale entries of one tile: one per (groupN rows x groupK columns), at least
// one row and one column of them.
inline int64_t scale_entries_per_tile(int32_t rows, int32_t cols, int32_t group_n, int32_t group_k) {
  const int32_t per_rows = rows / group_n;
  const int32_t per_cols = cols / group_k;
  return static_cast<int64_t>(per_rows > 1 ? per_rows : 1) * (per_cols > 1 ? per_cols : 1);
}

}  // namespace orvo
