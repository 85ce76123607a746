/*
 * Builds small synthetic bitmaps, passes them to the orientation, box downscale and decimation
 * routines, and compares the results pixel by pixel. A test fills a padded record with Make, sets
 * the record fields it cares about, calls one routine and reads back through At, which follows the
 * stride of whichever record it is given. The first two routines change the record in place but
 * must put new pixels in a new buffer, because copies of a record share the old one; decimation
 * returns a separate record. Refusals differ as well: the in-place routines leave the record as it
 * was, while decimation returns an empty one.
 */
#include "core/PixelOps.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pellcore::ImageData;

// The member order is the byte order in the buffer, since pixels are copied to and from it with
// memcpy. The struct has to stay four bytes without gaps.
struct Px {
  uint8_t b, g, r, a;
  bool operator==(const Px&) const = default;
};

// The test library finds this through the namespace of Px and uses it in failure messages. The int
// casts matter because a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(" << int(p.b) << "," << int(p.g) << "," << int(p.r) << "," << int(p.a) << ")";
}

// An image with the given row padding, every pixel from fn(x, y).
template <typename Fn>
ImageData Make(uint32_t w, uint32_t h, Fn fn, uint32_t padding = 0) {
  ImageData d;
  d.width = w;
  d.height = h;
  // Padding is counted in bytes, not pixels: a width of 3 with padding 12 gives a stride of 24.
  d.stride = w * 4 + padding;
  d.pixels = pellcore::AllocateSharedBytes(size_t(d.stride) * h);
  // Filling everything first leaves 0xEE in the row padding, so a routine that steps by width * 4
  // instead of the stride picks up visibly wrong values.
  std::memset(d.pixels.get(), 0xEE, size_t(d.stride) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      Px p = fn(x, y);
      std::memcpy(d.pixels.get() + size_t(y) * d.stride + x * 4, &p, 4);
    }
  return d;
}

// Works for padded sources and tightly packed results alike. There is no bounds check, so the
// tests assert the width and height before they read.
Px At(const ImageData& d, uint32_t x, uint32_t y) {
  Px p;
  std::memcpy(&p, d.pixels.get() + size_t(y) * d.stride + size_t(x) * 4, 4);
  return p;
}

// 3 x 2 source, pixels named a b c / d e f by the blue channel.
Px Named(uint32_t x, uint32_t y) {
  // Position (2, 1) gives 'a' + 3 + 2 = 'f'. Green and red carry the coordinates a second time. On
  // images wider than three pixels the names repeat or wrap, so those tests look only at sizes and
  // pointers.
  return Px{uint8_t('a' + y * 3 + x), uint8_t(10 * x), uint8_t(20 * y), 255};
}

TEST(ApplyExifOrientation, AllEightOnThreeByTwo) {
  // Orientation 6, for instance, turns the 3 x 2 source clockwise: the left column read from the
  // bottom up, d then a, becomes the top row, giving "da/eb/fc" at 2 x 3.
  struct Case {
    uint32_t orientation;
    uint32_t w, h;
    const char* rows;  // output rows, top to bottom, separated by '/'
  } cases[] = {
      {1, 3, 2, "abc/def"}, {2, 3, 2, "cba/fed"}, {3, 3, 2, "fed/cba"}, {4, 3, 2, "def/abc"},
      {5, 2, 3, "ad/be/cf"}, {6, 2, 3, "da/eb/fc"}, {7, 2, 3, "fc/eb/da"}, {8, 2, 3, "cf/be/ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    ImageData img = Make(3, 2, Named, /*padding=*/12);
    img.orientation = c.orientation;
    img.originalWidth = 300;
    img.originalHeight = 200;
    img.animated = true;
    img.hdrSide = pellcore::AllocateSharedBytes(8);
    img.hdrSideWidth = 1;
    img.hdrSideHeight = 1;
    ImageData cached = img;  // shares the source pixels
    pellcore::ApplyExifOrientationPixels(img);

    ASSERT_EQ(img.width, c.w);
    ASSERT_EQ(img.height, c.h);
    EXPECT_EQ(img.orientation, 1u);
    // Orientations 5 to 8 exchange the axes, so the recorded original size has to swap along with
    // the pixel size, from 300 x 200 to 200 x 300.
    bool swapped = c.orientation >= 5;
    EXPECT_EQ(img.originalWidth, swapped ? 200u : 300u);
    EXPECT_EQ(img.originalHeight, swapped ? 300u : 200u);
    EXPECT_TRUE(img.animated);
    EXPECT_EQ(img.hdrSide, cached.hdrSide);
    EXPECT_EQ(img.hdrSideWidth, 1u);
    // Orientation 1 has nothing to move, so the buffer and its padded stride stay. The others need
    // a fresh, tightly packed buffer, because turning in place would corrupt the copy held in
    // cached.
    if (c.orientation == 1) {
      EXPECT_EQ(img.pixels, cached.pixels);
      EXPECT_EQ(img.stride, 24u);
    } else {
      EXPECT_EQ(img.stride, c.w * 4);
      EXPECT_NE(img.pixels, cached.pixels);
    }
    std::string got;
    for (uint32_t y = 0; y < img.height; ++y) {
      if (y) got += '/';
      for (uint32_t x = 0; x < img.width; ++x) {
        Px p = At(img, x, y);
        got += char(p.b);
        // The whole pixel moves together.
        uint32_t sx = (p.b - 'a') % 3, sy = (p.b - 'a') / 3;
        // The blue name tells where the pixel came from: 'e' is index 4, so column 4 % 3 = 1 and
        // row 4 / 3 = 1. Comparing all four channels with that source pixel catches reordered or
        // mixed bytes.
        EXPECT_EQ(p, Named(sx, sy)) << "at " << x << "," << y;
      }
    }
    EXPECT_EQ(got, c.rows);
    // The copy that shared the old buffer still sees the old pixels.
    EXPECT_EQ(cached.width, 3u);
    EXPECT_EQ(At(cached, 0, 1), Named(0, 1));
    EXPECT_EQ(At(cached, 2, 0), Named(2, 0));
  }
}

TEST(ApplyExifOrientation, OutOfRangeOrientationOnlyResets) {
  // Values outside 1 to 8 count as upright: the field becomes 1 and the buffer is kept. The
  // largest value would also expose a narrowing or signed comparison.
  for (uint32_t o : {0u, 9u, 255u, 0xFFFFFFFFu}) {
    ImageData img = Make(3, 2, Named);
    img.orientation = o;
    auto before = img.pixels;
    pellcore::ApplyExifOrientationPixels(img);
    EXPECT_EQ(img.orientation, 1u) << o;
    EXPECT_EQ(img.pixels, before) << o;
    EXPECT_EQ(img.width, 3u);
  }
}

TEST(ApplyExifOrientation, LeftUnchangedWhenRefused) {
  // No pixels: nothing happens at all.
  ImageData none;
  // A refused turn keeps the 6, unlike an out-of-range value, which is reset to 1. The field
  // therefore still says that the pixels have not been turned.
  none.orientation = 6;
  none.width = 3;
  none.height = 2;
  pellcore::ApplyExifOrientationPixels(none);
  EXPECT_EQ(none.orientation, 6u);
  EXPECT_EQ(none.width, 3u);

  // A size the buffer rule refuses; the buffer is never read.
  struct Case {
    // The third case has both sides within 65,536, but 65,536 * 8,193 is 536,936,448 pixels, just
    // over the limit of 2^29 = 536,870,912.
    uint32_t w, h;
  } cases[] = {{65537, 1}, {1, 65537}, {65536, 8193}, {0, 5}};
  for (const Case& c : cases) {
    ImageData img;
    img.pixels = pellcore::AllocateSharedBytes(4);
    img.width = c.w;
    img.height = c.h;
    img.stride = 4;
    img.orientation = 6;
    // A marker value: if the original sizes were swapped before the refusal, the 7 would move to
    // originalHeight.
    img.originalWidth = 7;
    auto before = img.pixels;
    pellcore::ApplyExifOrientationPixels(img);
    EXPECT_EQ(img.orientation, 6u) << c.w << "x" << c.h;
    EXPECT_EQ(img.pixels, before);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.originalWidth, 7u);
  }
}

TEST(DownscaleToBox, AveragesBlocks) {
  // 1000 x 10 into 100 gives 100 x 1; each output pixel is one 10 x 10 block.
  ImageData img = Make(1000, 10, [](uint32_t x, uint32_t y) {
    // Blue is constant within a block and equals the output column. Green averages 4.5 + 4.5 = 9
    // and red 4.5 * 20 = 90, so the expected values are exact and do not depend on rounding.
    return Px{uint8_t(x / 10), uint8_t(x % 10 + y), uint8_t(y * 20), 255};
  }, 8);
  img.originalWidth = 4000;
  img.originalHeight = 40;
  img.orientation = 6;
  img.animated = true;
  pellcore::DownscaleToBox(img, 100);
  ASSERT_EQ(img.width, 100u);
  ASSERT_EQ(img.height, 1u);
  // 100 * 4 bytes: the eight bytes of source padding are not carried over.
  EXPECT_EQ(img.stride, 400u);
  for (uint32_t c = 0; c < 100; ++c) EXPECT_EQ(At(img, c, 0), (Px{uint8_t(c), 9, 90, 255})) << c;
  // The original size goes on describing the full picture rather than the reduced bitmap, and the
  // orientation is kept because no turn has been made.
  EXPECT_EQ(img.originalWidth, 4000u);
  EXPECT_EQ(img.originalHeight, 40u);
  EXPECT_EQ(img.orientation, 6u);
  EXPECT_TRUE(img.animated);
}

TEST(DownscaleToBox, AverageTruncates) {
  // 2 x 1 into 1: (1 + 2) / 2 truncates to 1 in every channel.
  ImageData img = Make(2, 1, [](uint32_t x, uint32_t) {
    return x == 0 ? Px{1, 1, 1, 1} : Px{2, 2, 2, 2};
  });
  pellcore::DownscaleToBox(img, 1);
  ASSERT_EQ(img.width, 1u);
  ASSERT_EQ(img.height, 1u);
  // The mean is 1.5, so rounding to nearest would give 2 here.
  EXPECT_EQ(At(img, 0, 0), (Px{1, 1, 1, 1}));
}

TEST(DownscaleToBox, UnevenCells) {
  // 301 x 200 into 100 gives 100 x 66. One lit source column shows which output column
  // covers it and how wide that cell is (255 / width); one lit row does the same for rows.
  struct Case {
    // The expected cells start at floor(i * source / target). Column 99 starts at 297 and runs to
    // 300, four columns, so 255 / 4 = 63; column 98 covers 294 to 296, so 255 / 3 = 85. Row 32
    // covers 96 to 99 in the same way.
    bool column;     // a lit column (blue) or a lit row (green)
    uint32_t k;      // its source index
    uint32_t cell;   // the output column or row that covers it
    uint8_t value;   // 255 / cell extent
  } cases[] = {
      {true, 0, 0, 85},   {true, 2, 0, 85},   {true, 3, 1, 85},   {true, 296, 98, 85},
      {true, 297, 99, 63}, {true, 300, 99, 63},
      {false, 0, 0, 85},  {false, 99, 32, 63}, {false, 100, 33, 85}, {false, 199, 65, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.column ? "column " : "row ") + std::to_string(c.k));
    // The lit line crosses the whole cell in the other direction, so that extent cancels out of
    // the average and only the cell's width, or its height for a row, is left in the result.
    ImageData img = Make(301, 200, [&](uint32_t x, uint32_t y) {
      bool lit = c.column ? x == c.k : y == c.k;
      return Px{uint8_t(c.column && lit ? 255 : 0), uint8_t(!c.column && lit ? 255 : 0), 0, 255};
    });
    pellcore::DownscaleToBox(img, 100);
    ASSERT_EQ(img.width, 100u);
    ASSERT_EQ(img.height, 66u);
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) {
        Px p = At(img, x, y);
        // Every other cell must be exactly zero, which shows that neighbouring cells do not
        // overlap and that no source line is counted twice.
        uint8_t want = (c.column ? x : y) == c.cell ? c.value : 0;
        ASSERT_EQ(c.column ? p.b : p.g, want) << "at " << x << "," << y;
        // Constant alpha must come back as 255, so the divisor has to match the number of pixels
        // summed, even in the wider cells.
        ASSERT_EQ(p.a, 255);
      }
  }
}

TEST(DownscaleToBox, NeverEnlargesAndRefusesOversize) {
  struct Case {
    // The box is compared with the longer side, so 50 x 100 already fits a box of 100. A box of 0
    // also leaves the image alone.
    uint32_t w, h, box;
  } cases[] = {{100, 100, 100}, {50, 100, 100}, {100, 50, 200}, {30, 20, 0}};
  for (const Case& c : cases) {
    ImageData img = Make(c.w, c.h, Named);
    auto before = img.pixels;
    pellcore::DownscaleToBox(img, c.box);
    EXPECT_EQ(img.pixels, before) << c.w << "x" << c.h << " box " << c.box;
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
  }
  // A target above 65,536 per side is refused before the source is read.
  ImageData wide;
  wide.pixels = pellcore::AllocateSharedBytes(4);
  wide.width = 200000;
  wide.height = 1;
  wide.stride = 800000;
  auto before = wide.pixels;
  pellcore::DownscaleToBox(wide, 100000);
  EXPECT_EQ(wide.pixels, before);
  EXPECT_EQ(wide.width, 200000u);
  // No pixels: nothing happens.
  ImageData none;
  none.width = 500;
  none.height = 500;
  pellcore::DownscaleToBox(none, 10);
  EXPECT_EQ(none.width, 500u);
}

// A large image whose rows all share a few pages of memory: every row is the same, so a
// 1.6 GB bitmap costs 2 MiB of RAM.
ImageData RepeatedRows(uint32_t w, uint32_t h, const std::vector<Px>& row) {
  const size_t stride = size_t(w) * 4;
  const size_t rowsPerChunk = 8;
  // Chunks are mapped at multiples of this size, so it has to be a multiple of the page size. A
  // width of 65,536 gives 262,144 * 8 = 2 MiB.
  const size_t chunk = stride * rowsPerChunk;
  // Rounded up so that the last rows are backed too: 6,143 rows need 768 chunks, one row more than
  // the image uses.
  const size_t chunks = (h + rowsPerChunk - 1) / rowsPerChunk;
  const size_t total = chunk * chunks;
  int fd = memfd_create("rows", 0);
  if (fd < 0 || ftruncate(fd, off_t(chunk)) != 0) return {};
  void* map = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return {};
  // Copies stride bytes from row, which must therefore hold at least w pixels.
  for (size_t r = 0; r < rowsPerChunk; ++r) std::memcpy(static_cast<uint8_t*>(map) + r * stride, row.data(), stride);
  munmap(map, chunk);
  // Reserves one continuous address range without access or swap. The fixed mappings below then
  // replace only addresses that belong to this function.
  void* base = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return {};
  for (size_t i = 0; i < chunks; ++i) {
    void* at = static_cast<uint8_t*>(base) + i * chunk;
    // Mapped read-only, so a routine that wrote into its source would fault instead of changing
    // every row that shares the page.
    if (mmap(at, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      // Unmapping the full range removes the chunks placed so far together with the rest of the
      // reservation.
      munmap(base, total);
      close(fd);
      return {};
    }
  }
  // The mappings keep the memory alive after the descriptor is closed.
  close(fd);
  ImageData d;
  // The deleter carries the length because munmap needs it and the record cannot supply it: height
  // * stride may be smaller than the rounded-up total.
  d.pixels = pellcore::SharedBytes(static_cast<uint8_t*>(base), [total](uint8_t* p) { munmap(p, total); });
  d.width = w;
  d.height = h;
  d.stride = uint32_t(stride);
  return d;
}

TEST(DownscaleToBox, CellSumsBeyondThirtyTwoBits) {
  // 65,536 x 6,143 into 16 gives 16 x 1: each cell is 4096 x 6143 pixels, so a channel of
  // 255 sums to about 6.4e9.
  std::vector<Px> row(65536);
  // Green falls by 10 per output column, from 255 to 105, so each cell has its own value. The full
  // sum for 255 is 6,416,240,640; kept in 32 bits it would wrap to 2,121,273,344 and average 84.
  for (uint32_t x = 0; x < 65536; ++x) row[x] = Px{255, uint8_t(255 - (x / 4096) * 10), 128, 255};
  ImageData img = RepeatedRows(65536, 6143, row);
  ASSERT_TRUE(img.pixels) << "cannot map the test image";
  pellcore::DownscaleToBox(img, 16);
  ASSERT_EQ(img.width, 16u);
  ASSERT_EQ(img.height, 1u);
  for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(At(img, c, 0), (Px{255, uint8_t(255 - c * 10), 128, 255})) << c;
}

// Left half fully transparent (all zero, premultiplied), right half opaque white.
Px HalfTransparent(uint32_t x, uint32_t) { return x < 400 ? Px{0, 0, 0, 0} : Px{255, 255, 255, 255}; }

TEST(PixelReductions, TransparentStaysZero) {
  ImageData img = Make(800, 300, HalfTransparent);
  // Has to come before the downscale, which replaces the pixels of img. Both reductions use cells
  // 10 columns wide, so the seam at column 400 falls exactly between output columns 39 and 40 and
  // no cell mixes the halves.
  ImageData decimated = pellcore::MakeDecimatedBase(img, 80);
  pellcore::DownscaleToBox(img, 80);
  for (const ImageData* d : {&img, &decimated}) {
    ASSERT_EQ(d->width, 80u);
    ASSERT_EQ(d->height, 30u);
    for (uint32_t y = 0; y < d->height; ++y)
      for (uint32_t x = 0; x < d->width; ++x) {
        Px want = x < 40 ? Px{0, 0, 0, 0} : Px{255, 255, 255, 255};
        ASSERT_EQ(At(*d, x, y), want) << "at " << x << "," << y;
      }
  }
}

TEST(MakeDecimatedBase, TwoByTwoMean) {
  // The box equals the image size, so there is no scaling and each output pixel is the mean of
  // itself and its right, lower and diagonal neighbours. The single red 254 makes sums of 1019,
  // 1018 or 1016, which all shift down to 254.
  const Px src[2][2] = {{Px{10, 0, 255, 255}, Px{20, 1, 255, 255}},
                        {Px{30, 2, 255, 255}, Px{41, 3, 254, 255}}};
  ImageData img = Make(2, 2, [&](uint32_t x, uint32_t y) { return src[y][x]; }, 4);
  ImageData out = pellcore::MakeDecimatedBase(img, 2);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 2u);
  EXPECT_EQ(out.stride, 8u);
  EXPECT_EQ(At(out, 0, 0), (Px{25, 1, 254, 255}));  // (10+20+30+41)>>2, (0+1+2+3)>>2
  EXPECT_EQ(At(out, 1, 0), (Px{30, 2, 254, 255}));  // right edge repeats column 1
  EXPECT_EQ(At(out, 0, 1), (Px{35, 2, 254, 255}));  // bottom edge repeats row 1
  // In the corner both neighbours are clamped, so the pixel is averaged with itself and comes out
  // unchanged.
  EXPECT_EQ(At(out, 1, 1), src[1][1]);
  // The source is not touched.
  EXPECT_EQ(At(img, 0, 0), src[0][0]);
}

TEST(MakeDecimatedBase, SizesAndRecordFields) {
  struct Case {
    uint32_t w, h, box, wantW, wantH;
  } cases[] = {
      {50, 25, 100, 100, 50},  // enlarges
      {1000, 10, 100, 100, 1},
      {301, 200, 100, 100, 66},
      {100, 100, 100, 100, 100},
      {1, 1, 7, 7, 7},
  };
  for (const Case& c : cases) {
    ImageData img = Make(c.w, c.h, Named);
    img.orientation = 8;
    img.animated = true;
    img.hdrSide = pellcore::AllocateSharedBytes(8);
    img.hdrSideWidth = 1;
    img.hdrSideHeight = 1;
    // Zero stands for an original width that is not known, and the bitmap's own width is then
    // used. Each side falls back separately: the 50-wide case keeps its 500 but takes the height
    // 25 from the bitmap.
    img.originalWidth = c.w == 50 ? 500 : 0;
    ImageData out = pellcore::MakeDecimatedBase(img, c.box);
    EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h;
    EXPECT_EQ(out.stride, c.wantW * 4);
    EXPECT_EQ(out.orientation, 8u);
    EXPECT_EQ(out.originalWidth, c.w == 50 ? 500u : c.w);
    EXPECT_EQ(out.originalHeight, c.h);
    // The reduced copy is a single still picture: the orientation travels with it, while the
    // animation flag and the HDR side data do not.
    EXPECT_FALSE(out.animated);
    EXPECT_EQ(out.hdrSide, nullptr);
    EXPECT_EQ(out.hdrSideWidth, 0u);
  }
}

TEST(MakeDecimatedBase, EmptyOnRefusal) {
  auto expectEmpty = [](const ImageData& d, const char* what) {
    EXPECT_EQ(d.pixels, nullptr) << what;
    EXPECT_EQ(d.width, 0u) << what;
    EXPECT_EQ(d.height, 0u) << what;
    EXPECT_EQ(d.orientation, 1u) << what;
  };
  ImageData img = Make(4, 4, Named);
  // Set to 3 so that an empty result which had copied the source record would show 3 instead of
  // the default 1.
  img.orientation = 3;
  expectEmpty(pellcore::MakeDecimatedBase(img, 0), "box 0");
  ImageData none;
  none.width = 4;
  none.height = 4;
  expectEmpty(pellcore::MakeDecimatedBase(none, 10), "no pixels");
  ImageData zero = img;
  zero.width = 0;
  expectEmpty(pellcore::MakeDecimatedBase(zero, 10), "width 0");
  // Enlarging a thin strip past the side limit.
  ImageData strip = Make(1, 4, Named);
  // The longer side becomes the box, so the 1 x 4 strip would turn into 17,500 x 70,000.
  expectEmpty(pellcore::MakeDecimatedBase(strip, 70000), "side above 65536");
  expectEmpty(pellcore::MakeDecimatedBase(strip, 0xFFFFFFFFu), "huge box");
  // 2^29 + pixels.
  ImageData square = Make(2, 2, Named);
  // Each side is far below 65,536, but 23,171 squared is 536,895,241, which is above 2^29.
  expectEmpty(pellcore::MakeDecimatedBase(square, 23171), "too many pixels");
}

}  // namespace
