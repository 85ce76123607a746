/*
 * Turns one frame's compressed image data into finished pixel rows, holding just two filtered
 * rows, one converted row and a fixed inflate window. DecodePngRows picks the frame's chunks, has
 * palette and transparency read into a Converter, then checks each chunk's CRC and inflates it
 * piece by piece. RowAssembler cuts the inflated bytes into rows, undoes each filter against the
 * row above, converts the pixels and calls the sink. Rows must therefore be processed strictly in
 * stream order. A failure part way leaves the rows already delivered in place, and the result
 * tells why decoding ended.
 */
#include "platform/imageio/PngRows.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/formats/ByteOrder.h"
#include "platform/imageio/ImageLimits.h"

namespace plat::imageio {
namespace {

using formats::PngChunk;
using formats::PngLayout;

using bytes::Be16;
using bytes::Be32;

constexpr size_t kOutWindow = 64 * 1024;
constexpr size_t kInPiece = 256 * 1024;

// False when the chunk is whole and its CRC does not match; a chunk the file cuts short has
// no CRC to check and keeps what is there.
bool CrcHolds(const PngChunk& c) {
  // A whole chunk is 4 bytes of length, 4 of type, the payload and 4 of CRC, and the CRC covers
  // type and payload but not the length. A 13-byte payload gives wholeLen 25: 17 bytes are summed
  // from offset 4 and compared with the value at offset 21.
  if (!c.whole || c.wholeLen < 12) return true;
  const uint32_t claimed = Be32(c.whole);
  if (c.wholeLen != uint64_t(claimed) + 12) return true;
  return crc32_gzip_refl(0, c.whole + 4, uint64_t(claimed) + 4) == Be32(c.whole + 8 + claimed);
}

bool IsType(const PngChunk& c, const char* t) { return c.whole && c.wholeLen >= 8 && std::memcmp(c.whole + 4, t, 4) == 0; }

// The pixel conversion: palette and transparency as libpng's expansion makes them.
struct Converter {
  int depth = 8, colorType = 0;
  bool trns = false;
  uint16_t trnsGray = 0, trnsR = 0, trnsG = 0, trnsB = 0;
  uint8_t pal[256][4] = {};  // R, G, B, A; entries past the palette are opaque black

  uint32_t Sample(const uint8_t* raw, uint32_t x) const {
    if (depth == 8) return raw[x];
    if (depth == 16) return Be16(raw + size_t(x) * 2);
    // Samples below 8 bits are packed from the high bit down and never cross a byte, since 1, 2
    // and 4 divide 8. At depth 2, sample 5 starts at bit 10: byte 1, shifted right by 4, masked
    // with 3.
    const uint32_t bit = x * uint32_t(depth);
    return (raw[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
  }
  // A sample below 8 bits widened to 8 by repeating its bits.
  uint8_t Widen8(uint32_t v) const { return uint8_t(depth == 1 ? v * 255 : depth == 2 ? v * 85 : depth == 4 ? v * 17 : v); }
  // Rounds a 16-bit sample to value / 257 without dividing: the value is 257 * hi + (lo - hi), so
  // lo - hi alone decides a correction of -1, 0 or 1. 0x00FF becomes 1, 0xFF00 becomes 254 and
  // 0x0080 becomes 0.
  static uint8_t Round8(const uint8_t* p) {
    const int32_t hi = p[0];
    return uint8_t(hi + (((int32_t(p[1]) - hi + 128) * 65535) >> 24));
  }

  void ToBgra8(const uint8_t* raw, uint32_t w, uint8_t* d) const {
    switch (colorType) {
      case 0:
        for (uint32_t x = 0; x < w; ++x, d += 4) {
          const uint32_t v = Sample(raw, x);
          const uint8_t g = depth == 16 ? Round8(raw + size_t(x) * 2) : Widen8(v);
          d[0] = d[1] = d[2] = g;
          d[3] = trns && v == trnsGray ? 0 : 255;
        }
        break;
      case 2:
        if (depth == 8) {
          for (uint32_t x = 0; x < w; ++x, raw += 3, d += 4) {
            d[0] = raw[2];
            d[1] = raw[1];
            d[2] = raw[0];
            d[3] = trns && raw[0] == trnsR && raw[1] == trnsG && raw[2] == trnsB ? 0 : 255;
          }
        } else {
          for (uint32_t x = 0; x < w; ++x, raw += 6, d += 4) {
            d[0] = Round8(raw + 4);
            d[1] = Round8(raw + 2);
            d[2] = Round8(raw);
            d[3] = trns && Be16(raw) == trnsR && Be16(raw + 2) == trnsG && Be16(raw + 4) == trnsB ? 0 : 255;
          }
        }
        break;
      case 3:
        for (uint32_t x = 0; x < w; ++x, d += 4) {
          const uint8_t* e = pal[Sample(raw, x)];
          d[0] = e[2];
          d[1] = e[1];
          d[2] = e[0];
          d[3] = e[3];
        }
        break;
      case 4:
        for (uint32_t x = 0; x < w; ++x, d += 4) {
          if (depth == 8) {
            d[0] = d[1] = d[2] = raw[x * 2];
            d[3] = raw[x * 2 + 1];
          } else {
            d[0] = d[1] = d[2] = Round8(raw + size_t(x) * 4);
            d[3] = Round8(raw + size_t(x) * 4 + 2);
          }
        }
        break;
      case 6:
        if (depth == 8) {
          for (uint32_t x = 0; x < w; ++x, raw += 4, d += 4) {
            d[0] = raw[2];
            d[1] = raw[1];
            d[2] = raw[0];
            d[3] = raw[3];
          }
        } else {
          for (uint32_t x = 0; x < w; ++x, raw += 8, d += 4) {
            d[0] = Round8(raw + 4);
            d[1] = Round8(raw + 2);
            d[2] = Round8(raw);
            d[3] = Round8(raw + 6);
          }
        }
        break;
    }
  }

  void ToRgba16(const uint8_t* raw, uint32_t w, uint8_t* out) const {
    uint16_t* d = reinterpret_cast<uint16_t*>(out);
    // Multiplying by 257 repeats the byte, so full scale stays full scale: a 4-bit 10 widens to
    // 0xAA and then to 0xAAAA.
    auto wide = [&](uint32_t v) -> uint16_t { return depth == 16 ? uint16_t(v) : uint16_t(Widen8(v) * 257); };
    const int channels = colorType == 0 ? 1 : colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    for (uint32_t x = 0; x < w; ++x, d += 4) {
      if (colorType == 3) {
        const uint8_t* e = pal[Sample(raw, x)];
        for (int c = 0; c < 4; ++c) d[c] = uint16_t(e[c] * 257);
        continue;
      }
      uint32_t s[4];
      for (int c = 0; c < channels; ++c) s[c] = Sample(raw, x * uint32_t(channels) + uint32_t(c));
      switch (colorType) {
        case 0:
          d[0] = d[1] = d[2] = wide(s[0]);
          d[3] = trns && s[0] == trnsGray ? 0 : 65535;
          break;
        case 2:
          for (int c = 0; c < 3; ++c) d[c] = wide(s[c]);
          d[3] = trns && s[0] == trnsR && s[1] == trnsG && s[2] == trnsB ? 0 : 65535;
          break;
        case 4:
          d[0] = d[1] = d[2] = wide(s[0]);
          d[3] = wide(s[1]);
          break;
        default:
          for (int c = 0; c < 4; ++c) d[c] = wide(s[c]);
      }
    }
  }
};

// Palette and transparency from the chunks before the image data. False when a palette
// image has no usable palette (libpng refuses those too).
bool ReadColourChunks(const PngLayout& l, Converter& cv) {
  cv.depth = l.depth;
  cv.colorType = l.colorType;
  bool havePalette = false, haveTrns = false;
  int paletteLen = 0;
  for (auto& e : cv.pal) e[3] = 255;
  for (const PngChunk& c : l.header) {
    if (IsType(c, "PLTE")) {
      if (l.colorType != 3) continue;  // a suggested palette only
      if (havePalette || !CrcHolds(c) || c.len == 0 || c.len % 3 != 0 || c.len / 3 > 256) return false;
      havePalette = true;
      // Entries the bit depth cannot address are dropped: at depth 2, a 15-byte chunk holds five
      // colours and four are kept. The tRNS length is checked against this reduced count.
      paletteLen = int(std::min<uint32_t>(c.len / 3, 1u << l.depth));
      for (int i = 0; i < paletteLen; ++i) std::memcpy(cv.pal[i], c.payload + i * 3, 3);
    } else if (IsType(c, "tRNS") && !haveTrns && CrcHolds(c)) {
      // A damaged or misplaced transparency chunk is ignored, as libpng does.
      if (l.colorType == 3 && havePalette && c.len >= 1 && int(c.len) <= paletteLen) {
        // Palette alpha goes into the table itself, so trns stays false; that flag is for the
        // single-colour match of grey and RGB images.
        for (uint32_t i = 0; i < c.len; ++i) cv.pal[i][3] = c.payload[i];
        haveTrns = true;
      } else if (l.colorType == 0 && c.len == 2) {
        // libpng keeps only the bits a sample has.
        cv.trnsGray = uint16_t(Be16(c.payload) & ((1u << l.depth) - 1));
        cv.trns = haveTrns = true;
      } else if (l.colorType == 2 && c.len == 6) {
        cv.trnsR = Be16(c.payload);
        cv.trnsG = Be16(c.payload + 2);
        cv.trnsB = Be16(c.payload + 4);
        cv.trns = haveTrns = true;
      }
    }
  }
  return l.colorType != 3 || havePalette;
}

template <size_t B>
void SubN(uint8_t* r, size_t n) {
  for (size_t i = B; i < n; ++i) r[i] = uint8_t(r[i] + r[i - B]);
}
template <size_t B>
void AvgN(uint8_t* r, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < B && i < n; ++i) r[i] = uint8_t(r[i] + (p[i] >> 1));
  for (size_t i = B; i < n; ++i) r[i] = uint8_t(r[i] + ((unsigned(r[i - B]) + p[i]) >> 1));
}
// With p = a + b - c, the distances |p - a|, |p - b| and |p - c| reduce to the forms used here.
// For a = 10, b = 20, c = 12 they are 8, 2 and 6, so b wins. On a tie a goes before b and b before
// c, an order the format fixes.
inline uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}
template <size_t B>
void PaethN(uint8_t* r, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < B && i < n; ++i) r[i] = uint8_t(r[i] + p[i]);
  for (size_t i = B; i < n; i += B)
    for (size_t k = 0; k < B && i + k < n; ++k) r[i + k] = uint8_t(r[i + k] + Paeth(r[i + k - B], p[i + k], p[i + k - B]));
}

template <size_t B>
bool UnfilterN(uint8_t type, uint8_t* r, const uint8_t* p, size_t n) {
  switch (type) {
    case 0: return true;
    case 1: SubN<B>(r, n); return true;
    case 2:
      for (size_t i = 0; i < n; ++i) r[i] = uint8_t(r[i] + p[i]);
      return true;
    case 3: AvgN<B>(r, p, n); return true;
    case 4: PaethN<B>(r, p, n); return true;
    default: return false;
  }
}

}  // namespace

namespace pngrows {

bool UnfilterReference(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  if (type > 4) return false;
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    int pred = 0;
    if (type == 1) pred = a;
    else if (type == 2) pred = b;
    else if (type == 3) pred = (a + b) / 2;
    else if (type == 4) {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    row[i] = uint8_t(row[i] + pred);
  }
  return true;
}

// A fixed pixel size lets each filter be instantiated with a constant step. The listed cases cover
// the pixel sizes PNG allows, with packed samples counting as 1; another bpp goes to the reference
// form, which gives the same result.
bool Unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (bpp) {
    case 1: return UnfilterN<1>(type, row, prev, n);
    case 2: return UnfilterN<2>(type, row, prev, n);
    case 3: return UnfilterN<3>(type, row, prev, n);
    case 4: return UnfilterN<4>(type, row, prev, n);
    case 6: return UnfilterN<6>(type, row, prev, n);
    case 8: return UnfilterN<8>(type, row, prev, n);
    default: return UnfilterReference(type, row, prev, n, bpp);
  }
}

}  // namespace pngrows

namespace {

// Collects inflated bytes into filtered rows, pass after pass, and hands each finished row on.
class RowAssembler {
 public:
  // Keeps references to cv and sink, so both must outlive the object. Allocate must succeed before
  // Take is called, since it sizes the buffers and starts the first pass.
  RowAssembler(const Converter& cv, uint32_t w, uint32_t h, bool interlaced, const PngRowSink& sink)
      : cv_(cv), w_(w), h_(h), interlaced_(interlaced), sink_(sink) {
    bits_ = uint32_t(cv.depth) * (cv.colorType == 0 || cv.colorType == 3 ? 1 : cv.colorType == 2 ? 3 : cv.colorType == 4 ? 2 : 4);
    // Filters work on whole bytes, so packed pixels use a distance of 1: 1-bit grey has bits_ 1
    // and bpp_ 1, 16-bit RGB has 48 and 6.
    bpp_ = std::max<size_t>(1, bits_ / 8);
    lastPass_ = interlaced ? std::clamp(sink.lastPass, 0, 6) : 0;
  }

  bool Allocate() {
    // One byte is added for the filter type that leads each row, so ten pixels of 8-bit RGB take
    // 31. Buffers are sized for the full width, which no Adam7 pass exceeds.
    const uint64_t filtered = (uint64_t(w_) * bits_ + 7) / 8 + 1;
    const uint64_t converted = PngRowBytes(sink_.format, w_);
    if (!BytesWithinBudget(filtered * 2 + converted)) return false;
    try {
      cur_.resize(size_t(filtered));
      prev_.resize(size_t(filtered));
      out_.resize(size_t(converted));
    } catch (const std::bad_alloc&) {
      return false;
    }
    pass_ = interlaced_ ? -1 : 0;
    if (interlaced_) NextPass();
    else StartPass(w_, h_);
    return true;
  }

  // Takes n inflated bytes. False when the rows must stop (done, cancelled or broken).
  bool Take(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (Done()) return false;  // data past the rows wanted
      // Input may end anywhere inside a row: have_ carries the partial row over to the next call,
      // and one call may also finish several rows.
      const size_t take = std::min(n, rowLen_ - have_);
      std::memcpy(cur_.data() + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
      if (have_ == rowLen_ && !FinishRow()) return false;
    }
    return true;
  }

  // A plain frame is a single pass 0 and ends by setting pass_ to 1; an interlaced frame ends when
  // NextPass runs past lastPass_.
  bool Done() const { return pass_ > lastPass_; }
  bool Broken() const { return broken_; }
  bool Cancelled() const { return cancelled_; }
  uint64_t Rows() const { return rows_; }

 private:
  void StartPass(uint32_t cols, uint32_t rows) {
    cols_ = cols;
    rowsInPass_ = rows;
    y_ = 0;
    have_ = 0;
    rowLen_ = size_t((uint64_t(cols) * bits_ + 7) / 8) + 1;
    // Each pass is filtered as an image of its own, so its first row must predict from zeros and
    // not from the last row of the pass before.
    std::fill(prev_.begin(), prev_.begin() + rowLen_, 0);
  }
  void NextPass() {
    // Passes without pixels hold no bytes at all, not even filter types.
    for (++pass_; pass_ <= lastPass_; ++pass_) {
      const uint32_t cols = Adam7Cols(w_, pass_), rows = Adam7Rows(h_, pass_);
      if (cols && rows) {
        StartPass(cols, rows);
        return;
      }
    }
  }
  bool FinishRow() {
    if (!pngrows::Unfilter(cur_[0], cur_.data() + 1, prev_.data() + 1, rowLen_ - 1, bpp_)) {
      broken_ = true;
      return false;
    }
    uint8_t* dst = sink_.target ? sink_.target(pass_, y_) : nullptr;
    if (!dst) dst = out_.data();
    if (sink_.format == PngPixels::kRgba16) cv_.ToRgba16(cur_.data() + 1, cols_, dst);
    else cv_.ToBgra8(cur_.data() + 1, cols_, dst);
    // The unfiltered bytes become the row above for the next row. They are kept apart from dst, so
    // the sink's row callback may change the pixels it gets without disturbing later rows. The
    // conversion has to come before this swap because it reads cur_.
    std::swap(cur_, prev_);
    have_ = 0;
    ++rows_;
    if (sink_.row && !sink_.row(pass_, y_, dst)) {
      cancelled_ = true;
      return false;
    }
    if (++y_ == rowsInPass_) {
      if (interlaced_) NextPass();
      else pass_ = 1;
    }
    return true;
  }

  const Converter& cv_;
  uint32_t w_, h_;
  bool interlaced_;
  const PngRowSink& sink_;
  uint32_t bits_ = 0;
  size_t bpp_ = 1;
  int lastPass_ = 0, pass_ = 0;
  uint32_t cols_ = 0, rowsInPass_ = 0, y_ = 0;
  size_t rowLen_ = 0, have_ = 0;
  std::vector<uint8_t> cur_, prev_, out_;
  uint64_t rows_ = 0;
  bool broken_ = false, cancelled_ = false;
};

}  // namespace

PngRowsResult DecodePngRows(const PngLayout& l, size_t frame, const PngRowSink& sink) {
  PngRowsResult res;
  uint32_t w = l.width, h = l.height;
  const std::vector<PngChunk>* data = &l.idat;
  if (l.animated) {
    if (frame >= l.frames.size()) return res;
    w = l.frames[frame].rect.width;
    h = l.frames[frame].rect.height;
    data = &l.frames[frame].data;
  } else if (frame != 0) {
    return res;
  }
  if (!w || !h || w > 0x7fffffff || h > 0x7fffffff) return res;
  Converter cv;
  if (!ReadColourChunks(l, cv)) return res;
  RowAssembler rows(cv, w, h, l.interlace != 0, sink);
  if (!rows.Allocate()) return res;
  std::unique_ptr<inflate_state> st(new (std::nothrow) inflate_state);
  std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[kOutWindow]);
  if (!st || !window) return res;
  isal_inflate_init(st.get());
  st->crc_flag = ISAL_ZLIB;

  // From here the outcome counts as broken unless the final checks prove otherwise, while the
  // earlier returns leave the default kRefused. Data that simply runs out therefore needs no test
  // of its own.
  res.end = PngRowsEnd::kBroken;
  bool streamEnd = false, stop = false, badChecksum = false;
  for (const PngChunk& c : *data) {
    if (stop || streamEnd) break;
    if (!CrcHolds(c)) {
      stop = true;
      break;
    }
    const uint8_t* p = c.payload;
    size_t left = c.len;
    while (left > 0 && !stop && !streamEnd) {
      const size_t piece = std::min(left, kInPiece);
      if (sink.window && !sink.window(p + piece)) {
        res.rows = rows.Rows();
        res.end = PngRowsEnd::kCancelled;
        return res;
      }
      st->next_in = const_cast<uint8_t*>(p);
      st->avail_in = uint32_t(piece);
      p += piece;
      left -= piece;
      for (;;) {
        st->next_out = window.get();
        st->avail_out = uint32_t(kOutWindow);
        const uint32_t inBefore = st->avail_in;
        const int r = isal_inflate(st.get());
        const size_t produced = kOutWindow - st->avail_out;
        // Output is taken before the error code is looked at, so rows inflated ahead of a fault in
        // the stream still reach the sink.
        if (produced && !rows.Take(window.get(), produced)) {
          stop = true;
          break;
        }
        if (r < 0) {
          badChecksum = r == ISAL_INCORRECT_CHECKSUM;
          stop = true;
          break;
        }
        if (st->block_state == ISAL_BLOCK_FINISH) {
          streamEnd = true;
          break;
        }
        // A full window can mean that output is still waiting inside the inflater, so the loop
        // goes round again even with no input left. Only a window with room to spare shows that
        // the piece is used up.
        if (st->avail_out != 0 && st->avail_in == 0) break;  // wants more input
        if (produced == 0 && st->avail_in == inBefore) {  // no progress: a stream we cannot read
          stop = true;
          break;
        }
      }
    }
  }
  res.rows = rows.Rows();
  // True only when the stream's end was reached with a matching checksum, as an error leaves the
  // loop first. It can be false for a complete frame: stopping after lastPass leaves the tail
  // unread.
  res.checked = streamEnd;
  // The order decides: a cancel outranks the rest, then a bad filter. With every wanted row in, a
  // reported Adler-32 mismatch leaves kBroken, but another stream error or a missing tail still
  // counts as complete.
  if (rows.Cancelled()) res.end = PngRowsEnd::kCancelled;
  else if (rows.Broken()) res.end = PngRowsEnd::kBroken;
  else if (rows.Done() && !badChecksum) res.end = PngRowsEnd::kComplete;
  return res;
}

}  // namespace plat::imageio
