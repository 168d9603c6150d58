// The tile routines on their own: K-major transpose of any block shape
// (partial 16 x 16 sub-tiles included) and the two scale slab modes, for
// every element width, against layouts built element by element here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "moe/tile_layout.h"

namespace orvo {
namespace {

TEST(TileLayout, TransposeIsKMajorForAnyShape) {
  struct Shape {
    int64_t rows, cols;
  };
  for (int bytes : {1, 2}) {
    for (const Shape s : {Shape{32, 64}, Shape{5, 37}, Shape{33, 17}, Shape{16, 1}, Shape{1, 19}}) {
      SCOPED_TRACE(std::to_string(bytes) + " byte elements, " + std::to_string(s.rows) + " x " + std::to_string(s.cols));
      const size_t n = size_t(s.rows * s.cols) * bytes;
      std::vector<uint8_t> src(n), dst(n + 8, 0xEE), want(n);
      for (size_t i = 0; i < n; ++i) src[i] = uint8_t(i * 7 + i / 251);
      for (int64_t r = 0; r < s.rows; ++r)
        for (int64_t k = 0; k < s.cols; ++k)
          std::memcpy(&want[(k * s.rows + r) * bytes], &src[(r * s.cols + k) * bytes], bytes);
      transpose_tile(dst.data(), src.data(), s.rows, s.cols, bytes);
      EXPECT_EQ(std::memcmp(dst.data(), want.data(), n), 0);
      for (size_t i = n; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE) << "wrote past the tile";
    }
  }
  uint8_t untouched[4] = {1, 2, 3, 4};
  transpose_tile(untouched, untouched, 0, 4, 1);
  transpose_tile(untouched, untouched, 4, 0, 2);
  EXPECT_EQ(untouched[0], 1);
}

TEST(TileLayout, ScaleSlabModes) {
  for (int bytes : {1, 2, 4}) {
    for (int p : {0, 1, 2, 5}) {
      for (int cg : {1, 3}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes, row groups " + std::to_string(p) + ", column groups " +
                     std::to_string(cg));
        const int rows = p > 1 ? p : 1;
        std::vector<uint8_t> src(size_t(rows * cg * bytes) + 16);
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(3 * i + 1);
        std::vector<uint8_t> want(size_t(rows * cg * bytes)), dst(want.size() + 4, 0xEE);
        for (int c = 0; c < cg; ++c)
          for (int j = 0; j < rows; ++j)  // block mode: the one source row as it is
            std::memcpy(&want[size_t((c * rows + j) * bytes)], &src[size_t((j * cg + c) * bytes)], bytes);
        copy_scale_slab(dst.data(), src.data(), p, cg, bytes);
        EXPECT_EQ(std::memcmp(dst.data(), want.data(), want.size()), 0);
        for (size_t i = want.size(); i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE) << "wrote past the slab";
      }
    }
  }
}

// The engine's arrays may sit at any address: a source at an odd offset gives
// the bytes of an aligned one (read through unaligned loads, which the
// sanitizer build checks).
TEST(TileLayout, SourcesAtAnyOffset) {
  for (int offset : {1, 2, 3}) {
    SCOPED_TRACE("source offset " + std::to_string(offset));
    std::vector<uint8_t> raw(5 * 37 * 2 + 64);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(5 * i + 2);
    const uint8_t* aligned = raw.data() + (64 - reinterpret_cast<uintptr_t>(raw.data()) % 64);
    std::vector<uint8_t> shifted(raw.size() + 64);
    uint8_t* src = shifted.data() + (64 - reinterpret_cast<uintptr_t>(shifted.data()) % 64) + offset;
    std::memcpy(src, aligned, 5 * 37 * 2);
    std::vector<uint8_t> want(5 * 37 * 2), got(want.size());
    transpose_tile(want.data(), aligned, 5, 37, 2);  // partial sub-tiles: element by element
    transpose_tile(got.data(), src, 5, 37, 2);
    EXPECT_EQ(want, got) << "transpose";
    for (int bytes : {2, 4}) {
      std::vector<uint8_t> want_slab(5 * 3 * 4), got_slab(want_slab.size());
      copy_scale_slab(want_slab.data(), aligned, 5, 3, bytes);  // column mode: one entry at a time
      copy_scale_slab(got_slab.data(), src, 5, 3, bytes);
      EXPECT_EQ(want_slab, got_slab) << bytes << "-byte scales";
    }
  }
}

}  // namespace
}  // namespace orvo
