#include "core/decoders/FreeImageDecoder.h"

#define QOI_IMPLEMENTATION
#include <qoi.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/decoders/DecoderRoster.h"
#include "core/decoders/FloatPixels.h"
#include "core/decoders/PackedImage.h"
#include "core/decoders/modules/freeimage/FreeImagePictureTable.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/JpegErrorJump.h"
#include "platform/formats/JpegMarkers.h"
#include "platform/formats/PictureHeaders.h"
#include "platform/formats/Signatures.h"
#include "platform/imageio/FreeImageTable.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

constexpr uint32_t kQoiHeader = 14;
static_assert(kFreeImageTga == kFiFormatTarga && kFreeImageNoFormat == kFiFormatUnknown);

const FreeImagePictureTable* FreeImageModule() {
  return plat::ModuleTable<FreeImagePictureTable>(plat::imageio::kFreeImageFamily, kFreeImagePictureTableName);
}

using plat::bytes::Be16;
using plat::bytes::Be32;
using plat::bytes::Be64;
using plat::bytes::Le32;

void Premultiply(uint8_t* px, uint32_t w, uint32_t h) {
  libyuv::ARGBAttenuate(px, int(w * 4), px, int(w * 4), int(w), int(h));
}

// Owns a picture of the module.
struct Picture {
  const FreeImagePictureTable* fi;
  FiPicture* p;
  ~Picture() {
    if (p) fi->unload(p);
  }
};

struct FloatRowContext {
  const FreeImagePictureTable* fi;
  const FiPicture* picture;
};

const float* FiFloatRow(void* context, uint32_t row) {
  auto* c = static_cast<FloatRowContext*>(context);
  return reinterpret_cast<const float*>(c->fi->row(c->picture, row));
}

bool ToneMapFloatDib(const FreeImagePictureTable* fi, const FiPicture* picture, bool hasAlpha, ImageData& out,
                     const CancelToken* token) {
  const uint32_t w = fi->width(picture), h = fi->height(picture);
  const uint64_t bytes = SafeCalcImageBuffer(w, h);
  if (bytes == 0) return false;
  SharedBytes px = AllocateSharedBytes(size_t(bytes));
  if (!px) return false;
  const uint32_t channels = hasAlpha ? 4 : 3;
  bool opaque = true;
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 64 == 0 && IsStale(token)) return false;
    const float* src = reinterpret_cast<const float*>(fi->row(picture, y));
    if (!src) return false;
    opaque &= TonemapFloatRow(src, w, channels, px.get() + size_t(y) * w * 4);
  }
  if (!opaque) Premultiply(px.get(), w, h);
  SetPackedImage(out, std::move(px), w, h, w, h);
  if (hdr::GateEnabled()) {
    float matrix[9];
    size_t iccSize = 0;
    const uint8_t* icc = fi->icc(picture, &iccSize);
    const bool haveMatrix = icc && iccSize > 0 && hdr::IccToBt709Matrix(icc, iccSize, matrix);
    FloatRowContext context{fi, picture};
    hdr::BuildSideChannel(out, w, h, channels, FiFloatRow, &context, haveMatrix ? matrix : nullptr,
                          hdr::MaxDisplayBoost(), false, "hdr-float", token);
  }
  return true;
}

// A PackBits row of count bytes decodes to at most rowBytes, each literal inside the row's bytes.
bool PackBitsRowFits(const uint8_t* p, uint64_t count, uint64_t rowBytes) {
  uint64_t out = 0;
  for (uint64_t at = 0; at < count;) {
    const uint8_t head = p[at++];
    if (head == 128) continue;  // no operation
    if (head < 128) {
      const uint64_t n = uint64_t(head) + 1;
      if (n > count - at || n > rowBytes - out) return false;
      at += n;
      out += n;
    } else {
      const uint64_t n = 257 - uint64_t(head);
      if (at == count || n > rowBytes - out) return false;
      ++at;
      out += n;
    }
  }
  return true;
}

// Bytes a pixel FreeImage and this decoder hold at once: FreeImage's bitmap, its 32-bit
// form and the output.
uint32_t HeldBytesPerPixel(uint32_t bitsPerPixel) { return (bitsPerPixel + 7) / 8 + 8; }

enum class SizeClaim { Unread, Within, Beyond };

// The claim as the format's own header reader sees it, held to the buffer rule and to
// FreeImage's bitmap at its stored depth plus our copy; Unread when there is no reader for
// the format or it cannot read the header.
SizeClaim ReadSizeClaim(int format, const uint8_t* data, size_t size) {
  namespace pf = plat::formats;
  bool (*read)(const uint8_t*, size_t, pf::PictureClaim&) = nullptr;
  switch (format) {
    case kFiFormatDds: read = pf::ReadDdsClaim; break;
    case kFiFormatPsd: read = pf::ReadPsdClaim; break;
    case kFiFormatTarga: read = pf::ReadTgaClaim; break;
    case kFiFormatPcx: read = pf::ReadPcxClaim; break;
    case kFiFormatHdr: read = pf::ReadRadianceClaim; break;
    case kFiFormatPbm: case kFiFormatPbmRaw: case kFiFormatPgm: case kFiFormatPgmRaw: case kFiFormatPpm:
    case kFiFormatPpmRaw: read = pf::ReadPnmClaim; break;
    default: return SizeClaim::Unread;
  }
  pf::PictureClaim c;
  if (!read(data, size, c)) return SizeClaim::Unread;
  if (!plat::limits::WithinBufferRule(c.width, c.height)) return SizeClaim::Beyond;
  const uint64_t pixels = c.width * c.height;
  const uint64_t bits = uint64_t(std::min<uint32_t>(c.channels, 4)) * std::min<uint32_t>(c.bitsPerSample, 64);
  return plat::limits::BytesWithinBudget(pixels * 4 + (pixels * bits + 7) / 8) ? SizeClaim::Within
                                                                                 : SizeClaim::Beyond;
}

}  // namespace

bool TgaLayoutAcceptable(const uint8_t* d, size_t size) {
  constexpr size_t kHeader = 18;
  if (!d || size <= kHeader) return false;
  const uint64_t mapLength = uint64_t(d[5] | d[6] << 8);
  const uint64_t mapBytes = d[1] == 1 ? mapLength * ((uint64_t(d[7]) + 7) / 8) : 0;
  uint64_t at = kHeader + d[0] + mapBytes;
  if (at >= size) return false;
  const uint8_t type = d[2];
  const uint64_t pixels = uint64_t(d[12] | d[13] << 8) * uint64_t(d[14] | d[15] << 8);
  const uint64_t pixelBytes = (uint64_t(d[16]) + 7) / 8;
  // Uncompressed rows are all there: FreeImage draws a short file's missing rows blank.
  if (type == 1 || type == 2 || type == 3) return pixelBytes != 0 && pixels * pixelBytes <= size - at;
  if (type != 9 && type != 10 && type != 11) return true;
  // Every packet of the run-length data, up to the picture's pixels, lies inside the file.
  if (pixelBytes == 0) return false;
  for (uint64_t done = 0; done < pixels;) {
    if (at >= size) return false;
    const uint8_t head = d[at++];
    const uint64_t count = uint64_t(head & 0x7F) + 1;
    const uint64_t bytes = (head & 0x80) ? pixelBytes : count * pixelBytes;
    if (bytes > size - at) return false;
    at += bytes;
    done += count;
  }
  return true;
}

namespace {

// The next header line of a Radiance file from at, its newline included, as FreeImage reads it
// into its 256-byte buffer: one whose newline comes later leaves the buffer unterminated.
bool RadianceLine(const uint8_t* d, size_t size, size_t& at, size_t& start, size_t& length) {
  constexpr size_t kLongest = 255;
  const size_t n = std::min(size - at, kLongest);
  const auto* newline = static_cast<const uint8_t*>(std::memchr(d + at, '\n', n));
  if (!newline) return false;
  start = at;
  length = size_t(newline - (d + at)) + 1;
  at += length;
  return true;
}

void SkipSpace(const uint8_t* d, size_t end, size_t& at) {
  while (at < end && (d[at] == ' ' || (d[at] >= '\t' && d[at] <= '\r'))) ++at;
}

// A size of the resolution line: unsigned decimal digits, at most nine, not zero.
bool RadianceSize(const uint8_t* d, size_t end, size_t& at, uint32_t& value) {
  SkipSpace(d, end, at);
  size_t digits = 0;
  value = 0;
  for (; at < end && d[at] >= '0' && d[at] <= '9'; ++at, ++digits) {
    if (digits == 9) return false;
    value = value * 10 + uint32_t(d[at] - '0');
  }
  return digits > 0 && value > 0;
}

bool RadianceToken(const uint8_t* d, size_t end, size_t& at, const char* token) {
  SkipSpace(d, end, at);
  if (end - at < 2 || d[at] != uint8_t(token[0]) || d[at + 1] != uint8_t(token[1])) return false;
  at += 2;
  return true;
}

}  // namespace

bool RadianceLayoutAcceptable(const uint8_t* d, size_t size) {
  if (!d || size < 2 || d[0] != '#' || d[1] != '?') return false;
  size_t at = 0, start = 0, length = 0;
  if (!RadianceLine(d, size, at, start, length)) return false;
  static constexpr char kFormat[] = "FORMAT=32-bit_rle_rgbe\n";
  bool format = false;
  for (;;) {
    if (!RadianceLine(d, size, at, start, length)) return false;
    if (d[start] == 0 || d[start] == '\n') break;
    format |= length == sizeof kFormat - 1 && std::memcmp(d + start, kFormat, length) == 0;
  }
  if (!format || !RadianceLine(d, size, at, start, length)) return false;
  // FreeImage knows two orders and takes the first size as the height in both; the sizes go
  // into unsigned values, and a signed one becomes a picture of its absolute size whose rows
  // FreeImage then writes outside it.
  const size_t end = start + length;
  size_t p = start;
  uint32_t height = 0, width = 0;
  if (length < 3 || (d[p] != '-' && d[p] != '+')) return false;
  const bool yFirst = d[p] == '-' && d[p + 1] == 'Y';
  if (!yFirst && (d[p] != '+' || d[p + 1] != 'X')) return false;
  p += 2;
  if (!RadianceSize(d, end, p, height) || !RadianceToken(d, end, p, yFirst ? "+X" : "+Y") ||
      !RadianceSize(d, end, p, width))
    return false;
  // Every scanline as FreeImage reads it, whole: flat RGBE pixels, or four channels of runs
  // and literals that each fill exactly the scanline.
  const uint64_t flatBytes = uint64_t(width) * 4;
  const bool runsAllowed = width >= 8 && width <= 0x7FFF;
  for (uint32_t y = 0; y < height; ++y) {
    const uint64_t rest = size - at;
    const uint8_t* s = d + at;
    if (!runsAllowed || rest < 4 || s[0] != 2 || s[1] != 2 || (s[2] & 0x80)) {
      if (flatBytes > rest) return false;
      at += size_t(flatBytes);
      continue;
    }
    if ((uint32_t(s[2]) << 8 | s[3]) != width) return false;
    at += 4;
    for (int channel = 0; channel < 4; ++channel) {
      for (uint32_t filled = 0; filled < width;) {
        if (size - at < 2) return false;
        const uint8_t head = d[at];
        const uint32_t count = head > 128 ? head - 128u : head;
        if (count == 0 || count > width - filled) return false;
        const uint64_t bytes = head > 128 ? 2 : uint64_t(count) + 1;
        if (bytes > size - at) return false;
        at += size_t(bytes);
        filled += count;
      }
    }
  }
  return true;
}

bool PcxLayoutAcceptable(const uint8_t* d, size_t size) {
  constexpr size_t kHeader = 128;
  if (!d || size < kHeader || d[0] != 0x0A) return false;
  const uint32_t left = d[4] | d[5] << 8, right = d[8] | d[9] << 8;
  const uint32_t top = d[6] | d[7] << 8, bottom = d[10] | d[11] << 8;
  if (left >= right || top >= bottom) return false;
  // Each plane's row is bytesPerLine long; FreeImage reads a whole row of pixels from it.
  const uint64_t width = right - left + 1;
  const uint64_t bytesPerLine = d[66] | d[67] << 8;
  if (bytesPerLine * 8 < width * d[3]) return false;
  // Every row of every plane is in the data: stored, or as runs of at most 63 bytes a byte.
  const uint64_t planes = std::max<uint64_t>(1, d[65]);
  const uint64_t rows = uint64_t(bottom - top + 1) * planes * bytesPerLine;
  constexpr uint64_t kLongestRun = 63;
  const uint64_t rest = size - kHeader;
  return d[2] == 1 ? (rows + kLongestRun - 1) / kLongestRun <= rest : rows <= rest;
}

bool DdsLayoutAcceptable(const uint8_t* d, size_t size) {
  constexpr size_t kHeaderEnd = 128;
  if (!d || size < kHeaderEnd || std::memcmp(d, "DDS ", 4) != 0) return false;
  auto le32 = [d](size_t at) { return Le32(d + at); };
  const uint64_t h = le32(12), w = le32(16);
  if (w == 0 || h == 0) return false;
  constexpr uint32_t kFourCc = 0x4, kRgb = 0x40;
  const uint32_t flags = le32(80);
  // FreeImage reads the main surface only: block rows, or rows of the stated bit count.
  uint64_t need = 0;
  if (flags & kFourCc) {
    const uint8_t* cc = d + 84;
    const bool dxt1 = std::memcmp(cc, "DXT1", 4) == 0;
    if (!dxt1 && std::memcmp(cc, "DXT3", 4) != 0 && std::memcmp(cc, "DXT5", 4) != 0) return false;
    need = ((w + 3) / 4) * ((h + 3) / 4) * (dxt1 ? 8 : 16);
  } else if (flags & kRgb) {
    const uint64_t bits = le32(88);
    if (bits == 0 || bits > 32) return false;
    need = (w * bits + 7) / 8 * h;
  } else {
    return false;
  }
  return need <= size - kHeaderEnd;
}

bool QoiLayoutAcceptable(const uint8_t* d, size_t size) {
  constexpr size_t kHeader = 14, kEnd = 8;
  if (!d || size < kHeader + kEnd || std::memcmp(d, "qoif", 4) != 0) return false;
  // One byte of the stream gives at most 62 pixels (a run).
  constexpr uint64_t kLongestRun = 62;
  const uint64_t pixels = uint64_t(Be32(d + 4)) * Be32(d + 8);
  return pixels != 0 && (pixels + kLongestRun - 1) / kLongestRun <= size - kHeader - kEnd;
}

bool RasLayoutAcceptable(const uint8_t* d, size_t size) {
  constexpr size_t kHeader = 32;
  if (!d || size < kHeader || Be32(d) != 0x59A66A95) return false;
  const uint32_t depth = Be32(d + 12), mapType = Be32(d + 24);
  if (depth != 1 && depth != 8 && depth != 24 && depth != 32) return false;
  // A true-colour picture has no palette, which FreeImage still fills from an RGB colour map.
  constexpr uint32_t kRgbMap = 1;
  return mapType != kRgbMap || depth <= 8;
}

namespace {

// The next string of an XPM file as FreeImage reads it, from a double quote to the next one;
// length is its length as a C string, which is what FreeImage keeps of it.
bool XpmString(const uint8_t* d, size_t size, size_t& at, size_t& start, size_t& length) {
  const auto* open = static_cast<const uint8_t*>(std::memchr(d + at, '"', size - at));
  if (!open) return false;
  start = size_t(open - d) + 1;
  const auto* close = static_cast<const uint8_t*>(std::memchr(d + start, '"', size - start));
  if (!close) return false;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(d + start, 0, size_t(close - (d + start))));
  length = size_t((nul ? nul : close) - (d + start));
  at = size_t(close - d) + 1;
  return true;
}

}  // namespace

bool XpmLayoutAcceptable(const uint8_t* d, size_t size) {
  if (!d || size == 0) return false;
  const auto* brace = static_cast<const uint8_t*>(std::memchr(d, '{', size));
  if (!brace) return false;
  size_t at = size_t(brace - d) + 1, start = 0, length = 0;
  if (!XpmString(d, size, at, start, length)) return false;
  const std::string values(reinterpret_cast<const char*>(d + start), length);
  int width = 0, height = 0, colours = 0, charsPerPixel = 0;
  if (std::sscanf(values.c_str(), "%d %d %d %d", &width, &height, &colours, &charsPerPixel) != 4 || width <= 0 ||
      height <= 0 || colours <= 0 || charsPerPixel <= 0)
    return false;
  // FreeImage names an unknown colour in a 256-byte message that quotes the whole string.
  constexpr size_t kLongestColour = 200;
  for (int i = 0; i < colours; ++i)
    if (!XpmString(d, size, at, start, length) || length < size_t(charsPerPixel) || length > kLongestColour)
      return false;
  // FreeImage takes charsPerPixel bytes for every pixel of a row, whatever the string holds.
  const uint64_t rowBytes = uint64_t(width) * uint64_t(charsPerPixel);
  for (int y = 0; y < height; ++y)
    if (!XpmString(d, size, at, start, length) || length < rowBytes) return false;
  return true;
}

namespace {

// The next number of a PNM header as FreeImage reads it: anything up to a digit is skipped, a
// '#' to the end of its line; the digits need a byte after them. FreeImage adds them up in an
// int, so a number past INT_MAX (one that wraps) is refused.
bool PnmHeaderNumber(const uint8_t* d, size_t size, size_t& at, uint64_t& value) {
  while (at < size && (d[at] < '0' || d[at] > '9')) {
    if (d[at++] != '#') continue;
    while (at < size && d[at] != '\n') ++at;
    if (at < size) ++at;
  }
  value = 0;
  for (; at < size && d[at] >= '0' && d[at] <= '9'; ++at) {
    value = value * 10 + uint64_t(d[at] - '0');
    if (value > uint64_t(INT_MAX)) return false;
  }
  return at < size;
}

}  // namespace

bool PnmLayoutAcceptable(const uint8_t* d, size_t size) {
  if (!d || size < 2 || d[0] != 'P' || d[1] < '1' || d[1] > '6') return false;
  size_t at = 2;
  uint64_t width = 0, height = 0, maxValue = 1;
  if (!PnmHeaderNumber(d, size, at, width) || !PnmHeaderNumber(d, size, at, height)) return false;
  const bool hasMaxValue = d[1] != '1' && d[1] != '4';
  if (hasMaxValue && !PnmHeaderNumber(d, size, at, maxValue)) return false;
  if (width == 0 || height == 0 || maxValue == 0 || maxValue > 65535) return false;
  // The samples the header claims are in the data after the one byte of white space: binary
  // rows whole; in text, a digit a sample (a bitmap's digits need no space between them).
  const uint64_t rest = size - at - 1;
  if (d[1] == '4') return (width + 7) / 8 * height <= rest;
  // Sides within an int each: no product below wraps.
  const uint64_t samples = width * height * (d[1] == '3' || d[1] == '6' ? 3 : 1);
  if (samples > rest) return false;
  switch (d[1]) {
    case '5':
    case '6': return samples * (maxValue > 255 ? 2 : 1) <= rest;
    case '1': return true;
    default: return samples <= (rest + 1) / 2;  // digits and the spaces between them
  }
}

namespace {
constexpr uint16_t kPsdIndexedMode = 2;  // colour mode: indices into a colour table

// The image resources section of a PSD past its colour mode data: where its body starts and
// its length, both inside the file. The file holds at least the 30 bytes up to the colour
// mode data's length.
bool PsdResources(const uint8_t* d, uint64_t total, uint64_t& at, uint64_t& length) {
  const uint64_t colourModeLen = Be32(d + 26);
  if (colourModeLen > total - 30 || total - 30 - colourModeLen < 4) return false;
  at = 30 + colourModeLen;
  length = Be32(d + at);
  at += 4;
  return length <= total - at;
}
}  // namespace

bool PsdLayoutAcceptable(const uint8_t* d, size_t size) {
  if (!d || size < 40 || std::memcmp(d, "8BPS", 4) != 0) return false;
  const uint16_t version = Be16(d + 4);
  if (version != 1 && version != 2) return false;
  const uint64_t channels = Be16(d + 12);
  if (channels < 1 || channels > 56) return false;
  const uint64_t height = Be32(d + 14), width = Be32(d + 18);
  const uint64_t maxSide = version == 1 ? 30000 : 300000;
  if (height < 1 || height > maxSide || width < 1 || width > maxSide) return false;
  const uint64_t depth = Be16(d + 22);
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return false;
  const uint64_t total = size;
  uint64_t off = 0, resourcesLen = 0;
  if (!PsdResources(d, total, off, resourcesLen)) return false;
  off += resourcesLen;
  const uint64_t lenField = version == 1 ? 4 : 8;
  if (lenField > total - off) return false;
  const uint64_t layersLen = version == 1 ? Be32(d + off) : Be64(d + off);
  off += lenField;
  if (layersLen > total - off) return false;
  off += layersLen;
  if (2 > total - off) return false;
  const uint16_t compression = Be16(d + off);
  off += 2;
  const uint64_t rest = total - off;
  switch (compression) {
    case 0: {
      const uint64_t need = channels * height * ((depth * width + 7) / 8);
      // An indexed picture whose samples are wider than its header says (ImageMagick's Q16
      // writer gives 16-bit indices under an 8-bit header) would be read as another picture:
      // its data is held to just what the header claims.
      if (Be16(d + 24) == kPsdIndexedMode) return need == rest;
      return need <= rest;
    }
    case 1: {
      const uint64_t entries = channels * height;
      const uint64_t entryBytes = version == 1 ? 2 : 4;
      if (entries * entryBytes > rest) return false;
      const uint8_t* table = d + off;
      uint64_t sum = 0;
      for (uint64_t i = 0; i < entries; ++i) sum += version == 1 ? Be16(table + i * 2) : Be32(table + i * 4);
      if (sum > rest - entries * entryBytes) return false;
      // Each row is PackBits on its own: no run or literal may pass the row's end, nor a
      // literal its byte count (FreeImage copies either past its row buffer).
      const uint64_t rowBytes = (depth * width + 7) / 8;
      const uint8_t* row = table + entries * entryBytes;
      for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t count = version == 1 ? Be16(table + i * 2) : Be32(table + i * 4);
        if (!PackBitsRowFits(row, count, rowBytes)) return false;
        row += count;
      }
      return true;
    }
    case 2:
    case 3: return rest >= 1;
    default: return false;
  }
}

bool PsdThumbnailAcceptable(const uint8_t* d, size_t size) {
  if (!d || size < 34 || std::memcmp(d, "8BPS", 4) != 0) return false;
  const uint64_t total = size;
  uint64_t at = 0, resourcesLen = 0;
  if (!PsdResources(d, total, at, resourcesLen)) return false;
  const uint64_t end = at + resourcesLen;
  // The resources as FreeImage walks them: four bytes at a time until a signature.
  constexpr uint16_t kThumbnailPs4 = 1033, kThumbnail = 1036;
  constexpr uint64_t kThumbnailHeader = 28;
  constexpr uint32_t kJpegThumbnail = 1;
  while (at < end && 4 <= end - at) {
    if (std::memcmp(d + at, "8BIM", 4) != 0) {
      at += 4;
      continue;
    }
    at += 4;
    if (3 > end - at) return true;
    const uint16_t id = Be16(d + at);
    const uint64_t nameField = (uint64_t(d[at + 2]) + 2) & ~uint64_t(1);
    at += 2;
    if (nameField + 4 > end - at) return true;
    at += nameField;
    const uint64_t length = Be32(d + at);
    at += 4;
    if (length > end - at) return true;
    if ((id == kThumbnailPs4 || id == kThumbnail) && length >= kThumbnailHeader &&
        Be32(d + at) == kJpegThumbnail) {
      // FreeImage decodes this JPEG whole on its own, reading on to the end of the file,
      // before the picture and even for a header-only read: held to our JPEG road's limits.
      const uint8_t* jpeg = d + at + kThumbnailHeader;
      const size_t jpegSize = size_t(total - at - kThumbnailHeader);
      if (plat::formats::JpegBytesWithinScanLimit(jpeg, jpegSize) != jpegSize) return false;
      plat::formats::JpegMarkers mk;
      if (plat::formats::ReadJpegMarkers(jpeg, jpegSize, mk)) {
        const uint64_t pixels = uint64_t(mk.width) * mk.height;
        const uint64_t coefficients = mk.progressive ? pixels * uint64_t(std::max(mk.components, 1)) * 2 : 0;
        if (!plat::limits::WithinBufferRule(mk.width, mk.height) ||
            !plat::formats::JpegDataCanHoldFrame(jpegSize, mk.width, mk.height) ||
            !plat::limits::BytesWithinBudget(pixels * 4 + coefficients))
          return false;
      }
    }
    at += length + (length & 1);
  }
  return true;
}

namespace {

// The colour table of an indexed (palette) PSD, which FreeImage leaves aside, reading the
// indices as grey levels: 256 reds, then 256 greens and 256 blues, in the colour-mode data.
// Null for another colour mode; *refused for an indexed one without a whole table.
const uint8_t* PsdPalette(const uint8_t* d, size_t size, bool* refused) {
  *refused = false;
  if (size < 30 || Be16(d + 24) != kPsdIndexedMode) return nullptr;
  *refused = Be16(d + 22) != 8 || Be32(d + 26) != 768 || size - 30 < 768;
  return *refused ? nullptr : d + 30;
}

// Lays the table over rows FreeImage gave as grey levels; rows in any other colour (a
// FreeImage that read the table itself) are left as they are.
void ApplyPsdPalette(const uint8_t* table, uint8_t* px, uint32_t w, uint32_t h) {
  const size_t n = size_t(w) * h * 4;
  for (size_t i = 0; i < n; i += 4)
    if (px[i] != px[i + 1] || px[i] != px[i + 2]) return;
  for (size_t i = 0; i < n; i += 4) {
    const uint8_t index = px[i];
    px[i] = table[512 + index];
    px[i + 1] = table[256 + index];
    px[i + 2] = table[index];
  }
}

}  // namespace

bool FreeImageDecoder::DecodeQoi(const uint8_t* data, size_t size, ImageData& out, const CancelToken* token) {
  // The reference decoder allocates width x height x 4 from the header before it looks at
  // the body, so the header is held to the buffer rule and the budget first.
  const uint32_t w = Be32(data + 4), h = Be32(data + 8);
  const uint8_t storedChannels = data[12];
  const uint64_t bytes = SafeCalcImageBuffer(w, h);
  if (bytes == 0 || !plat::limits::WithinBudget(w, h, 8) || size > size_t(INT_MAX)) return false;
  if (!QoiLayoutAcceptable(data, size)) return false;
  qoi_desc desc;
  std::memset(&desc, 0, sizeof desc);
  void* rgba = qoi_decode(data, int(size), &desc, 4);
  if (!rgba) return false;
  if (desc.width != w || desc.height != h || IsStale(token)) {
    std::free(rgba);
    return false;
  }
  SharedBytes px = AllocateSharedBytes(size_t(bytes));
  if (!px) {
    std::free(rgba);
    return false;
  }
  const double t0 = QpcNowMs();
  libyuv::ABGRToARGB(static_cast<const uint8_t*>(rgba), int(w * 4), px.get(), int(w * 4), int(w), int(h));
  std::free(rgba);
  if (storedChannels == 4) {
    const uint8_t* p = px.get();
    for (uint64_t i = 3; i < bytes; i += 4)
      if (p[i] != 255) {
        Premultiply(px.get(), w, h);
        break;
      }
  }
  conversionMs = QpcNowMs() - t0;
  SetPackedImage(out, std::move(px), w, h, w, h);
  return true;
}

bool FreeImageDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t, uint32_t, ScaleMode,
                                    ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size == 0) return false;
  if (inputLimit_ != 0 && size > inputLimit_) return false;
  // The QOI row has sniffed its bytes already; a caller without that hint is answered by the
  // signature.
  const bool qoiRow = formatHint_ == kFreeImageQoi;
  if (size >= kQoiHeader && (qoiRow || plat::formats::sig::IsQoi(data, size))) return DecodeQoi(data, size, out, token);

  const FreeImagePictureTable* fi = FreeImageModule();
  if (!fi) return false;
  int format = qoiRow ? kFiFormatUnknown : formatHint_;
  if (format == kFiFormatUnknown) format = fi->fileType(data, size);
  if (format == kFiFormatUnknown) return false;
  // Bitmaps and icons are the platform decoder's, which checks them before FreeImage: FreeImage's
  // own readers take an icon's signed sizes and any bit count, and read the rest of the file
  // into the picture.
  if (format == kFiFormatBmp || format == kFiFormatIco) return false;
  // FreeImage's MNG and JNG chunk reader never stops at the end of the data: a file cut before
  // its end chunk (the signature alone, too) keeps it reading nothing for ever.
  if (format == kFiFormatMng || format == kFiFormatJng) return false;
  if (format == kFiFormatPsd && !PsdLayoutAcceptable(data, size)) return false;
  if (format == kFiFormatPsd && !PsdThumbnailAcceptable(data, size)) return false;
  bool paletteRefused = false;
  const uint8_t* psdPalette = format == kFiFormatPsd ? PsdPalette(data, size, &paletteRefused) : nullptr;
  if (paletteRefused) return false;  // it would come out in grey levels
  if (format == kFiFormatTarga && !TgaLayoutAcceptable(data, size)) return false;
  if (format == kFiFormatHdr && !RadianceLayoutAcceptable(data, size)) return false;
  if (format == kFiFormatPcx && !PcxLayoutAcceptable(data, size)) return false;
  if (format == kFiFormatDds && !DdsLayoutAcceptable(data, size)) return false;
  if (format == kFiFormatRas && !RasLayoutAcceptable(data, size)) return false;
  if (format == kFiFormatXpm && !XpmLayoutAcceptable(data, size)) return false;
  const bool pnm = format == kFiFormatPbm || format == kFiFormatPbmRaw || format == kFiFormatPgm ||
                   format == kFiFormatPgmRaw || format == kFiFormatPpm || format == kFiFormatPpmRaw;
  if (pnm && !PnmLayoutAcceptable(data, size)) return false;
  // Before FreeImage's own header read: some plugins (DDS) allocate the surface even then.
  const SizeClaim claim = ReadSizeClaim(format, data, size);
  if (claim == SizeClaim::Beyond) return false;
  uint32_t hw = 0, hh = 0, bpp = 0;
  const int header = fi->header(data, size, format, &hw, &hh, &bpp);
  if (header < 0) return false;
  // Without a header-only read (GIF, SGI, IFF, PICT, XBM, ...) FreeImage allocates and clears
  // the picture its header claims before anything here sees the size: such a format is read
  // only when its claim was read above.
  if (header == 0 && claim != SizeClaim::Within) return false;
  if (header > 0 && (SafeCalcImageBuffer(hw, hh) == 0 || !plat::limits::WithinBudget(hw, hh, HeldBytesPerPixel(bpp))))
    return false;

  Picture picture{fi, fi->load(data, size, format)};
  if (!picture.p) return false;
  if (IsStale(token)) return false;
  const FiPixels kind = fi->pixels(picture.p);
  if (kind == FiPixels::RgbFloat || kind == FiPixels::RgbaFloat) {
    const double t0 = QpcNowMs();
    const bool ok = ToneMapFloatDib(fi, picture.p, kind == FiPixels::RgbaFloat, out, token);
    conversionMs = QpcNowMs() - t0;
    return ok;
  }
  if (kind != FiPixels::Bgra8 && !fi->toBgra8(picture.p)) return false;
  const uint32_t w = fi->width(picture.p), h = fi->height(picture.p);
  const uint64_t bytes = SafeCalcImageBuffer(w, h);
  if (bytes == 0 || !plat::limits::WithinBudget(w, h, 4)) return false;
  SharedBytes px = AllocateSharedBytes(size_t(bytes));
  if (!px) return false;
  bool translucent = false;
  const size_t rowBytes = size_t(w) * 4;
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 256 == 0 && IsStale(token)) return false;
    const uint8_t* src = fi->row(picture.p, y);
    if (!src) return false;
    uint8_t* dst = px.get() + y * rowBytes;
    std::memcpy(dst, src, rowBytes);
    for (size_t i = 3; !translucent && i < rowBytes; i += 4) translucent = dst[i] != 255;
  }
  if (psdPalette) ApplyPsdPalette(psdPalette, px.get(), w, h);
  if (translucent) {
    const double t0 = QpcNowMs();
    Premultiply(px.get(), w, h);
    conversionMs += QpcNowMs() - t0;
  }
  SetPackedImage(out, std::move(px), w, h, w, h);
  return !IsStale(token);
}

void FreeImageDecoder::Shutdown() {
  // Only a process that opened the module has FreeImage to release.
  if (!plat::ModuleLoaded(plat::imageio::kFreeImageFamily)) return;
  if (const FreeImagePictureTable* fi = FreeImageModule()) fi->shutdown();
}

bool PsdDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                              ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size < 4 || std::memcmp(data, "8BPS", 4) != 0) return false;
  FreeImageDecoder inner(kFiFormatPsd, kInputLimit);
  const bool ok = inner.DecodeMemory(data, size, maxW, maxH, mode, out, token);
  conversionMs = inner.conversionMs;
  return ok;
}

}  // namespace pellcore
