/*
 * Turns a DDS texture held in memory into a packed image of four bytes a pixel with premultiplied
 * alpha. DecodeMemory reads the header, sorts the pixel format into block-compressed, packed or
 * plain float, checks size and budget, and sends the top level to the matching decoder;
 * DecodeLegacyMasked covers uncompressed files described by bit masks. Float data passes through
 * row functions that share a FloatRows, so the same source feeds both the tone-mapped image and
 * the HDR side channel. Each path notes whether a pixel was translucent, and flat images are
 * premultiplied only then. Output is set as the last step of decoding, so a failed or cancelled
 * decode leaves it alone.
 */
#include "core/decoders/DdsDecoder.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/RowBands.h"
#include "core/decoders/BcBlocks.h"
#include "core/decoders/FloatPixels.h"
#include "core/decoders/PackedImage.h"
#include "platform/formats/ByteOrder.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

using plat::bytes::Le32;

// Four bytes of magic and a 124-byte header; pixel data starts here unless the DX10 extension adds
// its five 32-bit fields, 20 bytes more.
constexpr size_t kHeaderEnd = 128;
constexpr size_t kDx10HeaderEnd = 148;
constexpr uint32_t kFlagFourCc = 0x4;
// Bounds the mip loop of a cube map, since the count comes straight from the file.
constexpr uint32_t kMaxMips = 24;

enum class BcFormat : uint32_t { None, Bc1, Bc2, Bc3, Bc4U, Bc4S, Bc5U, Bc5S, Bc6hU, Bc6hS, Bc7 };

// Describes one of three kinds, tested in this order: block-compressed if bcKind is set, packed if
// packedDxgi is non-zero, otherwise plain floats given by channels and bytesPerChannel. Code that
// fills it must set only one kind, or the size and the decoder chosen no longer agree.
struct DdsFmt {
  uint32_t channels = 0;
  uint32_t bytesPerChannel = 0;
  BcFormat bcKind = BcFormat::None;
  uint32_t packedDxgi = 0;
  uint32_t packedBytes = 0;
  bool packedHdr = false;
};

// Puts the first character in the lowest byte, so the result compares directly with a value read
// by Le32. The string needs at least four characters.
uint32_t FourCc(const char* s) { return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24; }

// Plain float formats only: 2 bytes a channel means half floats, 4 means full floats. On false, f
// is untouched, which lets DecodeMemory try the next kind on the same f.
bool FromDxgiFormat(uint32_t dxgi, DdsFmt& f) {
  switch (dxgi) {
    case 2: f.channels = 4, f.bytesPerChannel = 4; return true;
    case 6: f.channels = 3, f.bytesPerChannel = 4; return true;
    case 10: f.channels = 4, f.bytesPerChannel = 2; return true;
    case 16: f.channels = 2, f.bytesPerChannel = 4; return true;
    case 34: f.channels = 2, f.bytesPerChannel = 2; return true;
    case 41: f.channels = 1, f.bytesPerChannel = 4; return true;
    case 54: f.channels = 1, f.bytesPerChannel = 2; return true;
    default: return false;
  }
}

BcFormat BcFromDxgiFormat(uint32_t dxgi) {
  switch (dxgi) {
    case 70: case 71: case 72: return BcFormat::Bc1;
    case 73: case 74: case 75: return BcFormat::Bc2;
    case 76: case 77: case 78: return BcFormat::Bc3;
    case 79: case 80: return BcFormat::Bc4U;
    case 81: return BcFormat::Bc4S;
    case 82: case 83: return BcFormat::Bc5U;
    case 84: return BcFormat::Bc5S;
    case 94: case 95: return BcFormat::Bc6hU;
    case 96: return BcFormat::Bc6hS;
    case 97: case 98: case 99: return BcFormat::Bc7;
    default: return BcFormat::None;
  }
}

// Accepts the formats whose pixels need unpacking of their own. The byte sizes here must match how
// far UnpackPackedRowLdr advances for the same number, because rows are located by this size and
// read by that one. The two HDR formats, 26 and 67, go to PackedHdrRow instead.
bool PackedFromDxgi(uint32_t dxgi, DdsFmt& f) {
  uint32_t bytes = 0;
  switch (dxgi) {
    case 11: case 13: bytes = 8; break;
    case 23: case 24: case 26: case 27: case 28: case 29: case 31: case 35: case 37: case 67:
    case 87: case 88: case 90: case 91: case 92: case 93: bytes = 4; break;
    case 49: case 51: case 56: case 58: case 85: case 86: case 115: bytes = 2; break;
    case 61: case 63: case 65: bytes = 1; break;
    default: return false;
  }
  f.packedDxgi = dxgi;
  f.packedBytes = bytes;
  f.packedHdr = dxgi == 26 || dxgi == 67;
  return true;
}

BcFormat BcFromLegacyFourCc(uint32_t cc) {
  if (cc == FourCc("ATI1") || cc == FourCc("BC4U")) return BcFormat::Bc4U;
  if (cc == FourCc("BC4S")) return BcFormat::Bc4S;
  if (cc == FourCc("ATI2") || cc == FourCc("BC5U")) return BcFormat::Bc5U;
  if (cc == FourCc("BC5S")) return BcFormat::Bc5S;
  return BcFormat::None;
}

// Call it only for a real block format: everything outside the three 8-byte kinds, None included,
// gives 16.
uint32_t BlockBytes(BcFormat k) {
  return k == BcFormat::Bc1 || k == BcFormat::Bc4U || k == BcFormat::Bc4S ? 8 : 16;
}

// Bytes of one w x h level.
uint64_t LevelBytes(const DdsFmt& f, uint64_t w, uint64_t h) {
  // Partial blocks at the right and bottom edges are stored whole, so sizes round up: a 5 x 5 BC1
  // level has 2 x 2 blocks and takes 32 bytes.
  if (f.bcKind != BcFormat::None) return ((w + 3) / 4) * ((h + 3) / 4) * BlockBytes(f.bcKind);
  if (f.packedDxgi) return w * h * f.packedBytes;
  return w * h * f.channels * f.bytesPerChannel;
}

// The last clause catches plain floats, which are recognised by having neither of the other kinds
// set.
bool IsFloatKind(const DdsFmt& f) {
  return f.bcKind == BcFormat::Bc6hU || f.bcKind == BcFormat::Bc6hS || f.packedHdr ||
         (f.bcKind == BcFormat::None && !f.packedDxgi);
}

// Rounds to the nearest: 16 of 31 gives (4080 + 15) / 31 = 132. Needs v <= max and max > 0.
uint8_t Scale(uint32_t v, uint32_t max) { return uint8_t((v * 255 + max / 2) / max); }

// ---- float rows ----------------------------------------------------------------------

// Rows of RGBA floats of one level: float formats, packed float formats and BC6H.
struct FloatRows {
  // Borrowed from the caller's file bytes, so those must stay alive for as long as rows are asked
  // for.
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  DdsFmt fmt;
  const float* halves = nullptr;
  std::vector<float> row;    // one row (float and packed formats)
  std::vector<float> bands;  // four rows (BC6H)
  // Number of the block row now held in bands. It is wider than the 32-bit band number so that -1
  // can never equal a real one.
  int64_t cachedBand = -1;
};

// Row function for plain floats. The returned pointer is the shared row buffer, overwritten by the
// next call.
const float* DdsRow(void* context, uint32_t y) {
  auto* c = static_cast<FloatRows*>(context);
  const uint32_t ch = c->fmt.channels, bpc = c->fmt.bytesPerChannel;
  const uint8_t* src = c->data + uint64_t(y) * c->width * ch * bpc;
  float* dst = c->row.data();
  for (uint32_t x = 0; x < c->width; ++x, dst += 4) {
    // Channels the format lacks keep these defaults, so a one-channel texture comes out red on
    // black and opaque.
    dst[0] = dst[1] = dst[2] = 0.0f;
    dst[3] = 1.0f;
    for (uint32_t k = 0; k < ch; ++k, src += bpc) {
      if (bpc == 2) {
        dst[k] = c->halves[uint32_t(src[0]) | uint32_t(src[1]) << 8];
      } else {
        // Copied rather than read through a float pointer, because the source bytes need not be
        // aligned.
        std::memcpy(&dst[k], src, 4);
      }
    }
  }
  return c->row.data();
}

// Decodes an unsigned float with a 5-bit exponent of bias 15 and no sign bit. With 6 mantissa
// bits, exponent 15 and mantissa 32 give (1 + 32/64) x 1 = 1.5.
float SmallFloat(uint32_t mantissa, uint32_t exponent, uint32_t mantissaBits, float largest) {
  const float scale = float(1u << mantissaBits);
  // Infinity becomes the format's largest finite value and NaN becomes 0, so the tone mapper gets
  // only finite numbers from here.
  if (exponent == 31) return mantissa == 0 ? largest : 0.0f;
  // Exponent 0 holds zero and the denormals, which have no implied leading 1 and use the fixed
  // scale 2^-14.
  if (exponent == 0) return float(mantissa) / scale * std::ldexp(1.0f, -14);
  return (1.0f + float(mantissa) / scale) * std::ldexp(1.0f, int(exponent) - 15);
}

const float* PackedHdrRow(void* context, uint32_t y) {
  auto* c = static_cast<FloatRows*>(context);
  const uint8_t* src = c->data + uint64_t(y) * c->width * 4;
  float* dst = c->row.data();
  for (uint32_t x = 0; x < c->width; ++x, src += 4, dst += 4) {
    const uint32_t v = Le32(src);
    if (c->fmt.packedDxgi == 67) {
      // Three 9-bit mantissas share the exponent in the top 5 bits. Subtracting 24 removes the
      // bias of 15 and the 9 fraction bits together: exponent 16 with mantissa 256 gives 256 x
      // 2^-8 = 1.0.
      const float scale = std::ldexp(1.0f, int(v >> 27) - 24);
      dst[0] = float(v & 511) * scale;
      dst[1] = float(v >> 9 & 511) * scale;
      dst[2] = float(v >> 18 & 511) * scale;
    } else {
      // Two 11-bit floats and one 10-bit float, mantissa in the low bits of each. The last
      // argument is the largest finite value: (1 + 63/64) x 2^15 = 65024 for 6 mantissa bits, (1 +
      // 31/32) x 2^15 = 64512 for 5.
      dst[0] = SmallFloat(v & 63, v >> 6 & 31, 6, 65024.0f);
      dst[1] = SmallFloat(v >> 11 & 63, v >> 17 & 31, 6, 65024.0f);
      dst[2] = SmallFloat(v >> 22 & 31, v >> 27 & 31, 5, 64512.0f);
    }
    dst[3] = 1.0f;
  }
  return c->row.data();
}

// A block covers four rows, so a whole band of four is decoded at once and kept. Asking for rows
// in order decodes each band once; jumping between bands stays correct but decodes again.
const float* Bc6hRow(void* context, uint32_t y) {
  auto* c = static_cast<FloatRows*>(context);
  const uint32_t band = y / 4;
  if (int64_t(band) != c->cachedBand) {
    const uint32_t blocksX = (c->width + 3) / 4;
    const uint8_t* blocks = c->data + uint64_t(band) * blocksX * 16;
    float rgb[48];
    for (uint32_t bx = 0; bx < blocksX; ++bx) {
      bcn::DecodeBc6h(blocks + size_t(bx) * 16, rgb, c->fmt.bcKind == BcFormat::Bc6hS);
      for (uint32_t py = 0; py < 4; ++py)
        for (uint32_t px = 0; px < 4 && bx * 4 + px < c->width; ++px) {
          // Bands are width pixels wide, not a multiple of four, so columns of the last block
          // beyond the width are dropped by the loop condition; writing them would spill into the
          // next row.
          float* d = c->bands.data() + (size_t(py) * c->width + bx * 4 + px) * 4;
          const float* s = rgb + (py * 4 + px) * 3;
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
          d[3] = 1.0f;
        }
    }
    c->cachedBand = band;
  }
  return c->bands.data() + size_t(y % 4) * c->width * 4;
}

// Must agree with PrepareRows: Bc6hRow uses the bands buffer and the other two use row, and only
// the one for the format is allocated.
hdr::SideRowFn RowFnFor(const DdsFmt& f) {
  if (f.bcKind == BcFormat::Bc6hU || f.bcKind == BcFormat::Bc6hS) return Bc6hRow;
  if (f.packedHdr) return PackedHdrRow;
  return DdsRow;
}

// Must succeed before a row function is called. It stores the data pointer without copying and
// gives false if the buffer can't be allocated, so no exception from the allocation reaches the
// decoder's caller.
bool PrepareRows(FloatRows& rows, const uint8_t* data, uint32_t w, const DdsFmt& f) {
  rows.data = data;
  rows.width = w;
  rows.fmt = f;
  rows.halves = hdr::HalfToFloatTable();
  rows.cachedBand = -1;
  try {
    if (f.bcKind == BcFormat::Bc6hU || f.bcKind == BcFormat::Bc6hS)
      rows.bands.assign(size_t(w) * 16, 0.0f);
    else
      rows.row.assign(size_t(w) * 4, 0.0f);
  } catch (...) {
    return false;
  }
  return true;
}

// Tone-maps a float level into dst (stride bytes a row); false when cancelled.
bool TonemapLevel(FloatRows& rows, uint32_t h, uint8_t* dst, size_t stride, bool& translucent,
                  const CancelToken* token) {
  const hdr::SideRowFn fn = RowFnFor(rows.fmt);
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 64 == 0 && IsStale(token)) return false;
    // A false result from the tone mapper marks the row as not fully opaque. The flag is only ever
    // raised, so callers can carry one flag through several levels.
    if (!TonemapFloatRow(fn(&rows, y), rows.width, 4, dst + y * stride)) translucent = true;
  }
  return true;
}

// ---- block and packed rows ------------------------------------------------------------

void DecodeBlock(BcFormat kind, const uint8_t* block, uint8_t* rgba) {
  switch (kind) {
    case BcFormat::Bc1: bcn::DecodeBc1(block, rgba, true); break;
    case BcFormat::Bc2: bcn::DecodeBc2(block, rgba); break;
    case BcFormat::Bc3: bcn::DecodeBc3(block, rgba); break;
    case BcFormat::Bc4U:
    case BcFormat::Bc4S:
      // Writes the single channel into every fourth byte, the red slots; the loop then copies it
      // to green and blue for an opaque grey.
      bcn::DecodeBc4(block, rgba, 4, kind == BcFormat::Bc4S);
      for (int i = 0; i < 16; ++i) {
        rgba[i * 4 + 1] = rgba[i * 4 + 2] = rgba[i * 4];
        rgba[i * 4 + 3] = 255;
      }
      break;
    case BcFormat::Bc5U:
    case BcFormat::Bc5S: bcn::DecodeBc5(block, rgba, kind == BcFormat::Bc5S); break;
    // BC7 lands here, and so would None and BC6H, which ScatterBcn turns away first.
    default: bcn::DecodeBc7(block, rgba); break;
  }
}

// Block rows [begin, end) to BGRA at the offset; false when cancelled.
bool ScatterBlockRows(BcFormat kind, const uint8_t* data, uint32_t w, uint32_t h, uint8_t* dst, size_t stride,
                      uint32_t xOff, uint32_t yOff, uint32_t begin, uint32_t end, bool& translucent,
                      const CancelToken* token) {
  const uint32_t blocksX = (w + 3) / 4, bytes = BlockBytes(kind);
  uint8_t rgba[64];
  for (uint32_t by = begin; by < end; ++by) {
    // Counted from begin, so the first block row of a call is always checked, then every
    // sixteenth.
    if ((by - begin) % 16 == 0 && IsStale(token)) return false;
    for (uint32_t bx = 0; bx < blocksX; ++bx) {
      DecodeBlock(kind, data + (uint64_t(by) * blocksX + bx) * bytes, rgba);
      // Clips the padding of edge blocks: with h = 6, block row 1 writes only its first two rows.
      // The column loop does the same for the width.
      for (uint32_t py = 0; py < 4 && by * 4 + py < h; ++py) {
        uint8_t* row = dst + size_t(yOff + by * 4 + py) * stride + size_t(xOff + bx * 4) * 4;
        for (uint32_t px = 0; px < 4 && bx * 4 + px < w; ++px) {
          const uint8_t* s = rgba + (py * 4 + px) * 4;
          uint8_t* d = row + px * 4;
          // Blocks decode to R, G, B, A while the image is B, G, R, A, so red and blue change
          // places.
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
          d[3] = s[3];
          translucent |= s[3] != 255;
        }
      }
    }
  }
  return true;
}

// Large textures decode in row bands of blocks, one thread each; the token (whose pin
// only the calling thread engages) is asked before and after the bands.
bool ScatterBcn(BcFormat kind, const uint8_t* data, uint32_t w, uint32_t h, uint8_t* dst, size_t stride,
                uint32_t xOff, uint32_t yOff, bool& translucent, const CancelToken* token) {
  // BC6H yields floats and has to be tone-mapped, so it can't be handled here.
  if (kind == BcFormat::None || kind == BcFormat::Bc6hU || kind == BcFormat::Bc6hS) return false;
  const uint32_t blocksY = (h + 3) / 4;
  if (uint64_t(w) * h < color::kRowBandMinPixels)
    return ScatterBlockRows(kind, data, w, h, dst, stride, xOff, yOff, 0, blocksY, translucent, token);
  if (IsStale(token)) return false;
  std::atomic<bool> seen{false};
  // The unit is a row of blocks, four pixel rows high, hence w * 4 pixels each. Bands write to
  // separate image rows and need no lock among themselves.
  color::RunRowBands(w * 4, blocksY, [&](uint32_t begin, uint32_t end) {
    // Each band collects its own flag and touches the shared atomic at most once, instead of all
    // threads writing one bool for every pixel.
    bool bandSeen = false;
    ScatterBlockRows(kind, data, w, h, dst, stride, xOff, yOff, begin, end, bandSeen, nullptr);
    if (bandSeen) seen = true;
  });
  translucent |= seen.load();
  return !IsStale(token);
}

// Unpacks one row to B, G, R, A. Each case must advance s by exactly one pixel. Formats without
// alpha leave a at 255, and two-channel formats leave blue at 0.
void UnpackPackedRowLdr(uint32_t dxgi, const uint8_t* s, uint32_t w, uint8_t* d, bool& translucent) {
  for (uint32_t x = 0; x < w; ++x, d += 4) {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    switch (dxgi) {
      // Little-endian 16-bit channels are cut to their high byte, so 0x80FF gives 0x80. The signed
      // 16-bit cases go through SignedToByte and are rounded.
      case 11: r = s[1], g = s[3], b = s[5], a = s[7], s += 8; break;
      case 13:
        r = bcn::SignedToByte(int16_t(s[0] | s[1] << 8), 16), g = bcn::SignedToByte(int16_t(s[2] | s[3] << 8), 16);
        b = bcn::SignedToByte(int16_t(s[4] | s[5] << 8), 16), a = bcn::SignedToByte(int16_t(s[6] | s[7] << 8), 16);
        s += 8;
        break;
      case 23:
      case 24: {
        const uint32_t v = Le32(s);
        // Three 10-bit channels from the low end, then 2 bits of alpha, which scale to 0, 85, 170
        // or 255.
        r = Scale(v & 1023, 1023), g = Scale(v >> 10 & 1023, 1023), b = Scale(v >> 20 & 1023, 1023);
        a = Scale(v >> 30, 3);
        s += 4;
        break;
      }
      case 27: case 28: case 29: r = s[0], g = s[1], b = s[2], a = s[3], s += 4; break;
      case 31:
        r = bcn::SignedToByte(int8_t(s[0]), 8), g = bcn::SignedToByte(int8_t(s[1]), 8);
        b = bcn::SignedToByte(int8_t(s[2]), 8), a = bcn::SignedToByte(int8_t(s[3]), 8);
        s += 4;
        break;
      case 35: r = s[1], g = s[3], s += 4; break;
      case 37:
        r = bcn::SignedToByte(int16_t(s[0] | s[1] << 8), 16), g = bcn::SignedToByte(int16_t(s[2] | s[3] << 8), 16);
        s += 4;
        break;
      case 49: r = s[0], g = s[1], s += 2; break;
      case 51: r = bcn::SignedToByte(int8_t(s[0]), 8), g = bcn::SignedToByte(int8_t(s[1]), 8), s += 2; break;
      case 56: r = g = b = s[1], s += 2; break;
      case 58: r = g = b = bcn::SignedToByte(int16_t(s[0] | s[1] << 8), 16), s += 2; break;
      case 61: r = g = b = s[0], s += 1; break;
      case 63: r = g = b = bcn::SignedToByte(int8_t(s[0]), 8), s += 1; break;
      // Shown as opaque grey, the same as 61, so the value stays visible instead of becoming
      // transparency.
      case 65: r = g = b = s[0], s += 1; break;
      case 85: {
        const uint32_t v = uint32_t(s[0] | s[1] << 8);
        b = Scale(v & 31, 31), g = Scale(v >> 5 & 63, 63), r = Scale(v >> 11 & 31, 31);
        s += 2;
        break;
      }
      case 86: {
        const uint32_t v = uint32_t(s[0] | s[1] << 8);
        // Five bits a channel, with the top bit as alpha: fully opaque or fully transparent.
        b = Scale(v & 31, 31), g = Scale(v >> 5 & 31, 31), r = Scale(v >> 10 & 31, 31), a = v & 0x8000 ? 255 : 0;
        s += 2;
        break;
      }
      case 87: case 90: case 91: b = s[0], g = s[1], r = s[2], a = s[3], s += 4; break;
      // Same byte order as the case above, but the fourth byte is skipped and the pixel stays
      // opaque.
      case 88: case 92: case 93: b = s[0], g = s[1], r = s[2], s += 4; break;
      case 115: {
        const uint32_t v = uint32_t(s[0] | s[1] << 8);
        // Multiplying by 17 repeats the four bits in both halves of the byte: 8 gives 136 and 15
        // gives 255.
        b = uint8_t((v & 15) * 17), g = uint8_t((v >> 4 & 15) * 17), r = uint8_t((v >> 8 & 15) * 17);
        a = uint8_t((v >> 12) * 17);
        s += 2;
        break;
      }
      default: s += 4; break;
    }
    d[0] = b;
    d[1] = g;
    d[2] = r;
    d[3] = a;
    translucent |= a != 255;
  }
}

// One level (w x h, its bytes at data) into dst at stride; false when cancelled or when the
// format is not one of the three kinds.
bool DecodeLevelLdrOrTonemapped(const DdsFmt& f, const uint8_t* data, uint32_t w, uint32_t h, uint8_t* dst,
                                size_t stride, uint32_t xOff, uint32_t yOff, bool& translucent,
                                const CancelToken* token) {
  if (f.bcKind != BcFormat::None && f.bcKind != BcFormat::Bc6hU && f.bcKind != BcFormat::Bc6hS)
    return ScatterBcn(f.bcKind, data, w, h, dst, stride, xOff, yOff, translucent, token);
  // The block path takes the offsets separately, while the row paths below start from this
  // address, the level's top left pixel. The stride is that of the whole canvas, so a cube face
  // leaves its neighbours alone.
  uint8_t* at = dst + size_t(yOff) * stride + size_t(xOff) * 4;
  if (f.packedDxgi && !f.packedHdr) {
    for (uint32_t y = 0; y < h; ++y) {
      if (y % 64 == 0 && IsStale(token)) return false;
      UnpackPackedRowLdr(f.packedDxgi, data + uint64_t(y) * w * f.packedBytes, w, at + y * stride, translucent);
    }
    return true;
  }
  FloatRows rows;
  // Failure to get the row buffer also ends in false, so a caller must ask the token if it needs
  // to know about cancellation.
  if (!PrepareRows(rows, data, w, f)) return false;
  return TonemapLevel(rows, h, at, stride, translucent, token);
}

// Works in place. libyuv's ARGB is B, G, R, A in memory, which matches the pixels written here.
void Premultiply(uint8_t* px, uint32_t w, uint32_t h) {
  libyuv::ARGBAttenuate(px, int(w * 4), px, int(w * 4), int(w), int(h));
}

// The six faces of a cube map as a 4 x 3 cross.
bool DecodeCubeCross(const DdsFmt& f, const uint8_t* pixels, uint64_t dataSize, uint32_t w, uint32_t h,
                     uint32_t mips, ImageData& out, double& conversionMs, const CancelToken* token) {
  // Keeps w * 4 and h * 3 below 2^30, so neither the canvas size nor the byte stride cw * 4 wraps
  // in 32 bits.
  if (h >= 357913942u || w >= 268435456u || mips == 0) return false;
  uint64_t faceBytes = 0;
  uint64_t lw = w, lh = h;
  // Each face is stored with its whole mip chain before the next face, so this sum is the distance
  // between faces. An 8 x 8 BC1 face with 4 levels takes 32 + 8 + 8 + 8 = 56 bytes. Sides stop
  // shrinking at 1.
  for (uint32_t m = 0; m < mips; ++m) {
    faceBytes += LevelBytes(f, lw, lh);
    lw = std::max<uint64_t>(1, lw / 2);
    lh = std::max<uint64_t>(1, lh / 2);
  }
  // Dividing the available size avoids overflow from multiplying the face size by six.
  if (faceBytes == 0 || faceBytes > dataSize / 6) return false;
  const uint32_t cw = w * 4, ch = h * 3;
  const uint64_t bytes = SafeCalcImageBuffer(cw, ch);
  if (bytes == 0 || !plat::limits::WithinBudget(cw, ch, 4)) return false;
  SharedBytes canvas = AllocateSharedBytes(size_t(bytes));
  if (!canvas) return false;
  std::memset(canvas.get(), 0, size_t(bytes));
  // Column and row of each face in file order, +X, -X, +Y, -Y, +Z, -Z. With 256-pixel faces, the
  // first starts at x = 512, y = 256.
  static constexpr uint32_t kCell[6][2] = {{2, 1}, {0, 1}, {1, 0}, {1, 2}, {1, 1}, {3, 1}};
  const double t0 = QpcNowMs();
  bool translucent = false;
  for (uint32_t face = 0; face < 6; ++face) {
    if (IsStale(token)) return false;
    // Only the top level of each face is decoded; its smaller levels are just stepped over.
    if (!DecodeLevelLdrOrTonemapped(f, pixels + face * faceBytes, w, h, canvas.get(), size_t(cw) * 4,
                                    kCell[face][0] * w, kCell[face][1] * h, translucent, token))
      return false;
  }
  // The empty cells are transparent.
  Premultiply(canvas.get(), cw, ch);
  conversionMs = QpcNowMs() - t0;
  SetPackedImage(out, std::move(canvas), cw, ch, cw, ch);
  return true;
}

}  // namespace

// The requested size and scale mode are ignored: the result is the top level at full size, or the
// cross for a cube map. Depth and array size are not read, so a volume or an array shows its first
// image.
bool DdsDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t, uint32_t, ScaleMode, ImageData& out,
                              const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size < kHeaderEnd || std::memcmp(data, "DDS ", 4) != 0 || Le32(data + 4) != 124) return false;
  if (!(Le32(data + 80) & kFlagFourCc)) return false;
  const uint32_t cc = Le32(data + 84);
  DdsFmt f;
  bool cube = false;
  size_t offset = kHeaderEnd;
  // These codes stand in the FourCC field as plain numbers. The first three have 2-byte channels
  // and the last three 4-byte ones, so 113 means four half floats and 116 four full floats.
  if (cc >= 111 && cc <= 116) {
    static constexpr uint32_t kChannels[] = {1, 2, 4, 1, 2, 4};
    f.channels = kChannels[cc - 111];
    f.bytesPerChannel = cc <= 113 ? 2 : 4;
  } else if (cc == FourCc("DX10")) {
    if (size < kDx10HeaderEnd) return false;
    const uint32_t dxgi = Le32(data + 128), dimension = Le32(data + 132);
    if (dimension == 1 || dimension > 4) return false;
    cube = (Le32(data + 136) & 0x4) != 0;
    offset = kDx10HeaderEnd;
    // Tries the three kinds in turn and stops at the first match. A failed attempt leaves its
    // fields at their defaults, so f ends up describing a single kind.
    if (!FromDxgiFormat(dxgi, f) && (f.bcKind = BcFromDxgiFormat(dxgi)) == BcFormat::None && !PackedFromDxgi(dxgi, f))
      return false;
  } else if ((f.bcKind = BcFromLegacyFourCc(cc)) == BcFormat::None) {
    return false;
  }
  // Without the DX10 header, a cube needs its own flag and all six face flags; a file with only
  // some faces is treated as a flat image.
  if (cc != FourCc("DX10")) cube = (Le32(data + 112) & 0xFE00) == 0xFE00;
  const uint32_t h = Le32(data + 12), w = Le32(data + 16);
  // Checked before anything is allocated, as both sides come from the file. Later size arithmetic
  // relies on it.
  if (w == 0 || h == 0 || SafeCalcImageBuffer(w, h) == 0 || !plat::limits::WithinBudget(w, h, 4)) return false;
  if (IsStale(token)) return false;
  const uint8_t* pixels = data + offset;
  const uint64_t avail = size - offset;
  if (cube) {
    // A count of 0 means the file has just the top level.
    const uint32_t mips = std::min(std::max<uint32_t>(Le32(data + 28), 1), kMaxMips);
    if (DecodeCubeCross(f, pixels, avail, w, h, mips, out, conversionMs, token)) return true;
    // A cross that fails for another reason, such as too little data for six faces or a canvas
    // over budget, falls through and the first face is shown as a flat image. Cancellation must
    // not take that path. A successful cross returns above, without a side channel.
    if (IsStale(token)) return false;
  }
  // The decoders below don't check the source length themselves, so this test is what keeps their
  // reads inside the file.
  if (LevelBytes(f, w, h) > avail) return false;
  const uint64_t bytes = SafeCalcImageBuffer(w, h);
  SharedBytes px = AllocateSharedBytes(size_t(bytes));
  if (!px) return false;
  const double t0 = QpcNowMs();
  bool translucent = false;
  const bool floats = IsFloatKind(f);
  // Declared outside the branch because the side channel reads the same rows again after tone
  // mapping.
  FloatRows rows;
  if (floats) {
    if (!PrepareRows(rows, pixels, w, f) || !TonemapLevel(rows, h, px.get(), size_t(w) * 4, translucent, token))
      return false;
  } else if (!DecodeLevelLdrOrTonemapped(f, pixels, w, h, px.get(), size_t(w) * 4, 0, 0, translucent, token)) {
    return false;
  }
  if (translucent) Premultiply(px.get(), w, h);
  // Taken before the side channel is built, so that time is not included.
  conversionMs = QpcNowMs() - t0;
  SetPackedImage(out, std::move(px), w, h, w, h);
  if (floats && hdr::GateEnabled()) {
    // Starts the second pass with no band marked as cached. The result of building the side
    // channel is not checked, so the decoded image is returned either way.
    rows.cachedBand = -1;
    hdr::BuildSideChannel(out, w, h, 4, RowFnFor(f), &rows, nullptr, hdr::MaxDisplayBoost(), true, "hdr-dds",
                          token);
  }
  return true;
}

// Handles the files DecodeMemory refuses for lack of a FourCC: 8 to 32 bits a pixel with channels
// given as masks, grey values, or alpha alone. Rows are taken as tightly packed; the header's
// pitch is not read.
bool DdsDecoder::DecodeLegacyMasked(const uint8_t* data, size_t size, ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size < kHeaderEnd || std::memcmp(data, "DDS ", 4) != 0 || Le32(data + 4) != 124) return false;
  const uint32_t flags = Le32(data + 80);
  if (flags & (kFlagFourCc | 0x200 | 0x80000)) return false;
  const uint32_t bitCount = Le32(data + 88);
  if (bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) return false;
  const uint32_t masks[4] = {Le32(data + 92), Le32(data + 96), Le32(data + 100), Le32(data + 104)};
  const bool alphaOnly = !masks[0] && !masks[1] && !masks[2] && (flags & 0x2);
  const bool luminance = (flags & 0x20000) != 0;
  // Colour needs at least a red mask; green or blue may be absent and then read as 0.
  if (!luminance && !masks[0] && !alphaOnly) return false;
  const uint32_t h = Le32(data + 12), w = Le32(data + 16);
  if (w == 0 || h == 0 || SafeCalcImageBuffer(w, h) == 0 || !plat::limits::WithinBudget(w, h, 4)) return false;
  const uint32_t bpp = bitCount / 8;
  if (uint64_t(w) * h * bpp > size - kHeaderEnd) return false;
  if (IsStale(token)) return false;
  SharedBytes px = AllocateSharedBytes(size_t(SafeCalcImageBuffer(w, h)));
  if (!px) return false;
  uint32_t shift[4], max[4];
  for (int k = 0; k < 4; ++k) {
    // Counting trailing zeros is undefined for 0, hence the test. Mask 0xF800 gives shift 11 and
    // max 31.
    shift[k] = masks[k] ? uint32_t(__builtin_ctz(masks[k])) : 0;
    max[k] = masks[k] >> shift[k];
  }
  auto channel = [&](uint32_t pixel, int k) -> uint8_t {
    if (!masks[k]) return 0;
    // 64 bits, because a wide mask times 255 would overflow 32. The masked value can't exceed max,
    // so the result stays within 255 even if the mask has gaps: 0x8000 under 0xF800 is 16 of 31,
    // giving 132.
    const uint64_t v = (pixel & masks[k]) >> shift[k];
    return uint8_t((v * 255 + max[k] / 2) / max[k]);
  };
  const double t0 = QpcNowMs();
  bool translucent = false;
  const uint8_t* src = data + kHeaderEnd;
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 64 == 0 && IsStale(token)) return false;
    uint8_t* d = px.get() + size_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x, src += bpp, d += 4) {
      uint32_t v = 0;
      // Builds the little-endian pixel byte by byte, so a 24-bit pixel never reads past its third
      // byte, even at the end of the data.
      for (uint32_t i = 0; i < bpp; ++i) v |= uint32_t(src[i]) << (8 * i);
      // Alpha alone is drawn as opaque grey and does not count as translucent.
      if (alphaOnly) {
        d[0] = d[1] = d[2] = channel(v, 3);
        d[3] = 255;
        continue;
      }
      if (luminance) {
        d[0] = d[1] = d[2] = channel(v, 0);
      } else {
        d[0] = channel(v, 2);
        d[1] = channel(v, 1);
        d[2] = channel(v, 0);
      }
      d[3] = masks[3] ? channel(v, 3) : 255;
      translucent |= d[3] != 255;
    }
  }
  if (translucent) Premultiply(px.get(), w, h);
  conversionMs = QpcNowMs() - t0;
  SetPackedImage(out, std::move(px), w, h, w, h);
  return true;
}

}  // namespace pellcore
