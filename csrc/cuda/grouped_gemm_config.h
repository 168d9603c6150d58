#pragma once
// The tile configurations of the grouped GEMM kernels, one per band of SM
// versions, and which SM versions the module's device images serve. Plain
// constants: the runner's host logic (dispatch, tile count, launch shape)
// reads them on both the module and the test side, and the CUTLASS
// translation units pin their kernels to them.

namespace orvo {

template <int Band, int TileM, int TileN, int InstructionK, int Stages>
struct GroupedGemmConfig {
  static constexpr int kBand = Band;  // the first SM version of the band
  static constexpr int kTileM = TileM, kTileN = TileN, kTileK = 32;
  static constexpr int kWarpM = 64, kWarpN = 64, kWarpK = 32;
  static constexpr int kInstructionM = 16, kInstructionN = 8, kInstructionK = InstructionK;
  static constexpr int kStages = Stages;
  // One warp per warp tile; K is not split across warps.
  static constexpr int kThreads = 32 * (TileM / kWarpM) * (TileN / kWarpN);
  // The kernel's shared storage: the staged 16-bit A and B tiles plus the
  // 16 bytes of the device-side tile scheduler.
  static constexpr int kSharedBytes = Stages * (TileM + TileN) * kTileK * 2 + 16;
};

using GemmSm75 = GroupedGemmConfig<75, 128, 128, 8, 3>;
using GemmSm80 = GroupedGemmConfig<80, 128, 256, 16, 5>;
using GemmSm86 = GroupedGemmConfig<86, 128, 128, 16, 4>;
using GemmSm90 = GroupedGemmConfig<90, 256, 128, 16, 5>;
using GemmSm120 = GroupedGemmConfig<120, 128, 256, 16, 4>;

static_assert(GemmSm75::kSharedBytes == 49168 && GemmSm75::kThreads == 128);
static_assert(GemmSm80::kSharedBytes == 122896 && GemmSm80::kThreads == 256);
static_assert(GemmSm86::kSharedBytes == 65552 && GemmSm86::kThreads == 128);
static_assert(GemmSm90::kSharedBytes == 122896 && GemmSm90::kThreads == 256);
static_assert(GemmSm120::kSharedBytes == 98320 && GemmSm120::kThreads == 256);

// The band (first SM version) whose configuration serves `sm`; 0 below 75.
constexpr int grouped_gemm_band(int sm) {
  return sm >= 120 ? 120 : sm >= 90 ? 90 : sm >= 86 ? 86 : sm >= 80 ? 80 : sm >= 75 ? 75 : 0;
}

// Whether one of the module's images (7.5, 8.0, 8.9, 9.0, 10.0, 12.0) runs on
// a device of version `sm`: a device loads the image of its own major version
// with the highest minor not above its own, so majors 11 and 13+ have none.
constexpr bool has_device_image(int sm) {
  const int major = sm / 10;
  return (major == 7 && sm % 10 >= 5) || major == 8 || major == 9 || major == 10 || major == 12;
}

}  // namespace orvo
