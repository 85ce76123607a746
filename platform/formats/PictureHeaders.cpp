/*
 * Reads the claimed size, and where needed the sample layout, of many picture formats from their
 * headers alone, without decoding pixels. Each public reader takes one format, checks its
 * signature or plausible header fields, and returns false when the header is cut short or claims
 * an empty picture. The box-based formats (HEIF/AVIF, JPEG XL, JPEG 2000) go through BmffBoxes to
 * reach their properties or codestream, and the helpers at the top parse what lies inside. After a
 * false result, out may be partly filled and must not be used.
 */
#include "platform/formats/PictureHeaders.h"

#include <algorithm>
#include <cstring>

#include "platform/formats/BmffBoxes.h"
#include "platform/formats/ByteOrder.h"

namespace plat::formats {

namespace {

using bytes::Be16;
using bytes::Be32;
using bytes::Be64;
using bytes::Le16;
using bytes::Le32;

using Box = BmffBox;

// The first child of [from, end) of that type.
bool FindBox(const uint8_t* d, uint64_t from, uint64_t end, const char* type, Box& out) {
  for (const Box& b : BmffBoxes(d, end, from)) {
    if (!b.Is(type)) continue;
    out = b;
    return true;
  }
  return false;
}

// The index-th (1-based) child of ipco.
bool NthProperty(const uint8_t* d, const Box& ipco, uint32_t index, Box& out) {
  // Property numbers start at 1, and each box in ipco counts whatever its type, so unknown
  // properties must not be filtered out before counting.
  uint32_t i = 1;
  for (const Box& b : BmffBoxes(d, ipco.end(), ipco.body())) {
    if (i++ != index) continue;
    out = b;
    return true;
  }
  return false;
}

// Bits of a JPEG XL codestream, least significant first.
class LsbBits {
 public:
  LsbBits(const uint8_t* d, size_t n) : d_(d), bits_(uint64_t(n) * 8) {}
  uint32_t Read(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++at_) {
      if (at_ >= bits_) {
        // Running out of bits is remembered rather than reported at once, so a caller can read a
        // whole header and test ok() once at the end.
        ok_ = false;
        return 0;
      }
      // The first bit read becomes bit 0 of the value: the bits 1, 0, 1 in reading order give 5,
      // and 1, 1, 0 give 3.
      v |= uint32_t(d_[at_ / 8] >> (at_ % 8) & 1) << i;
    }
    return v;
  }
  // The U32 of a size header: a 2-bit selector of 9, 13, 18 or 30 bits, plus one.
  uint64_t Side() {
    static constexpr int kBits[] = {9, 13, 18, 30};
    // Selector 0 followed by nine bits holding 99 gives 100. The inner Read must run first, as it
    // picks the width of the outer one.
    return uint64_t(Read(kBits[Read(2)])) + 1;
  }
  bool ok() const { return ok_; }

 private:
  const uint8_t* d_;
  uint64_t bits_;
  uint64_t at_ = 0;
  bool ok_ = true;
};

bool JxlCodestreamSize(const uint8_t* d, size_t n, uint64_t& width, uint64_t& height) {
  if (n < 2 || d[0] != 0xFF || d[1] != 0x0A) return false;
  LsbBits bits(d + 2, n - 2);
  const bool div8 = bits.Read(1) != 0;
  // The short form stores the side in units of 8 in five bits: a stored 4 means 8 * 5 = 40, and
  // the largest side is 256. The same flag governs the width below.
  height = div8 ? 8 * (uint64_t(bits.Read(5)) + 1) : bits.Side();
  const uint32_t ratio = bits.Read(3);
  // Width over height for ratio codes 1 to 7. Code 3 is 4/3, so a height of 600 gives 600 * 4 / 3
  // = 800; the division rounds down. Code 0 means that the width is stored itself.
  static constexpr uint64_t kNum[] = {0, 1, 12, 4, 3, 16, 5, 2};
  static constexpr uint64_t kDen[] = {1, 1, 10, 3, 2, 9, 4, 1};
  if (ratio != 0)
    width = height * kNum[ratio] / kDen[ratio];
  else
    width = div8 ? 8 * (uint64_t(bits.Read(5)) + 1) : bits.Side();
  return bits.ok() && width != 0 && height != 0;
}

// A JPEG 2000 codestream from SOC through the main header.
bool J2kCodestream(const uint8_t* d, size_t n, J2kClaim& out) {
  if (n < 4 || Be16(d) != 0xFF4F || Be16(d + 2) != 0xFF51) return false;
  bool haveSiz = false, haveCod = false, haveCoc = false;
  uint32_t codLevels = 0, cocLevels = 0;
  // n - pos cannot wrap: pos starts at 2 with n at least 4, and the length check below keeps each
  // step within n.
  for (size_t pos = 2; n - pos >= 4;) {
    const uint16_t marker = Be16(d + pos);
    if (marker == 0xFF90 || marker == 0xFFD9) break;  // the first tile part: the main header ends
    if (marker >> 8 != 0xFF) return false;
    const size_t length = Be16(d + pos + 2);
    if (length < 2 || length > n - pos - 2) return false;
    const uint8_t* s = d + pos + 4;  // the segment after its length
    const size_t body = length - 2;
    if (marker == 0xFF51) {
      J2kSiz siz;
      if (!ReadJ2kSiz(s, body, siz)) return false;
      out.x0 = siz.x0;
      out.y0 = siz.y0;
      out.x1 = siz.x1;
      out.y1 = siz.y1;
      out.components = siz.components;
      // The fixed part takes 36 bytes and each component three more, so three components need a
      // body of 45.
      if (out.components == 0 || body < 36 + size_t(out.components) * 3) return false;
      haveSiz = true;
    } else if (marker == 0xFF52) {
      if (body < 6) return false;
      // One byte of coding style, one of progression order, two of layer count and one of
      // component transform come before the number of decomposition levels.
      codLevels = s[5];
      haveCod = true;
    } else if (marker == 0xFF53 && haveSiz) {
      const size_t idBytes = out.components < 257 ? 1 : 2;
      if (body < idBytes + 2) return false;
      const uint32_t component = idBytes == 1 ? s[0] : Be16(s);
      if (component == 0) {
        cocLevels = s[idBytes + 1];
        haveCoc = true;
      }
    }
    pos += 2 + length;
  }
  if (!haveSiz || !haveCod || out.x1 <= out.x0 || out.y1 <= out.y0) return false;
  // Component 0's own setting overrides the default, in whichever order the two segments came.
  out.levels = haveCoc ? cocLevels : codLevels;
  return true;
}

// An unsigned decimal of the PNM header after blanks and comments.
bool PnmNumber(const uint8_t* d, size_t n, size_t& pos, uint64_t& v) {
  // Blanks and comments may alternate, so after each comment the blanks are skipped again.
  for (;;) {
    while (pos < n && (d[pos] == ' ' || d[pos] == '\t' || d[pos] == '\r' || d[pos] == '\n')) ++pos;
    if (pos < n && d[pos] == '#') {
      while (pos < n && d[pos] != '\n') ++pos;
      continue;
    }
    break;
  }
  if (pos >= n || d[pos] < '0' || d[pos] > '9') return false;
  v = 0;
  for (int digits = 0; pos < n && d[pos] >= '0' && d[pos] <= '9'; ++pos, ++digits) {
    // Twelve digits at most keep v below 10^12, far from overflowing 64 bits; a thirteenth fails
    // the header.
    if (digits == 12) return false;
    v = v * 10 + uint64_t(d[pos] - '0');
  }
  return true;
}

}  // namespace

bool ReadIsoBmffPrimary(const uint8_t* d, size_t size, IsoBmffPrimary& out) {
  out = IsoBmffPrimary();
  if (!d) return false;
  Box meta;
  bool haveMeta = false;
  for (const Box& top : BmffBoxes(d, size)) {
    if (top.Is("meta") && !haveMeta) {
      meta = top;
      haveMeta = true;
    }
    // The loop runs on after meta is found, because moov may come later in the file.
    out.sequence |= top.Is("moov");
  }
  // meta is a full box: version and flags come first.
  unsigned version = 0;
  uint32_t flags = 0;
  if (!haveMeta || !ReadBmffFullBox(d + meta.body(), meta.bodySize(), version, flags)) return false;
  const uint64_t children = meta.body() + 4;
  Box pitm, iprp, ipco;
  if (!FindBox(d, children, meta.end(), "pitm", pitm) || pitm.bodySize() < 6) return false;
  // Version 0 stores a 16-bit item number, later versions a 32-bit one, which needs 8 bytes of
  // body with the version and flags.
  const uint32_t primary = d[pitm.body()] == 0 ? Be16(d + pitm.body() + 4) : pitm.bodySize() >= 8
                                                                               ? Be32(d + pitm.body() + 4)
                                                                               : 0;
  if (!FindBox(d, children, meta.end(), "iprp", iprp) || !FindBox(d, iprp.body(), iprp.end(), "ipco", ipco))
    return false;
  bool sized = false;
  for (const Box& ipma : BmffBoxes(d, iprp.end(), iprp.body())) {
    if (!ipma.Is("ipma") || !ReadBmffFullBox(d + ipma.body(), ipma.bodySize(), version, flags) ||
        ipma.bodySize() < 8)
      continue;
    // Flag bit 0 widens each association from one byte to two. The top bit of either form marks
    // the property as essential and is masked off below, leaving a 7-bit or 15-bit index.
    const bool wideIndex = (flags & 1) != 0;
    const uint32_t entries = Be32(d + ipma.body() + 4);
    uint64_t at = ipma.body() + 8;
    for (uint32_t e = 0; e < entries; ++e) {
      // version and flags now hold this ipma's values, no longer those of meta.
      const size_t idBytes = version < 1 ? 2 : 4;
      if (ipma.end() - at < idBytes + 1) return false;
      const uint32_t item = idBytes == 2 ? Be16(d + at) : Be32(d + at);
      const uint32_t count = d[at + idBytes];
      at += idBytes + 1;
      const size_t each = wideIndex ? 2 : 1;
      // at never passes the end of the box, so the subtraction cannot wrap, and the whole list is
      // checked before any of it is read or skipped.
      if ((ipma.end() - at) / each < count) return false;
      if (item != primary) {
        at += count * each;
        continue;
      }
      // An item has one entry: its properties are all here.
      uint64_t clapWidth = 0, clapHeight = 0;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = wideIndex ? Be16(d + at + i * 2) & 0x7FFF : d[at + i] & 0x7Fu;
        Box property;
        // Index 0 means no property, and an index past the end of ipco is skipped without failing
        // the item.
        if (index == 0 || !NthProperty(d, ipco, index, property)) continue;
        const uint8_t* body = d + property.body();
        // ispe is a full box: its version and flags fill the first four bytes, then come width and
        // height. The first one counts.
        if (property.Is("ispe") && property.bodySize() >= 12 && !sized) {
          out.width = Be32(body + 4);
          out.height = Be32(body + 8);
          sized = true;
        } else if (property.Is("clap")) {
          out.cropped = true;
          // Sides as fractions; only whole ones are a crop a decoder gives (ISO 23008-12).
          if (property.bodySize() >= 16) {
            const uint32_t wn = Be32(body), wd = Be32(body + 4);
            const uint32_t hn = Be32(body + 8), hd = Be32(body + 12);
            // The zero tests must come before the remainders. 8064/2 is whole and gives 4032,
            // while 4031/2 is not and leaves the full size standing.
            if (wd != 0 && hd != 0 && wn % wd == 0 && hn % hd == 0) {
              clapWidth = wn / wd;
              clapHeight = hn / hd;
            }
          }
        }
      }
      if (!sized || out.width == 0 || out.height == 0) return false;
      // Applied after the loop, so clap may be listed before or after ispe. A crop larger than the
      // picture is ignored, though cropped stays true.
      if (clapWidth != 0 && clapHeight != 0 && clapWidth <= out.width && clapHeight <= out.height) {
        out.width = clapWidth;
        out.height = clapHeight;
      }
      return true;
    }
  }
  return false;
}

bool ReadJxlSize(const uint8_t* d, size_t size, uint64_t& width, uint64_t& height) {
  if (!d) return false;
  // A bare codestream starts with FF 0A. Anything else must be the container, whose 12-byte
  // signature box is skipped before the walk.
  if (size >= 2 && d[0] == 0xFF && d[1] == 0x0A) return JxlCodestreamSize(d, size, width, height);
  if (size < 12 || std::memcmp(d, "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A", 12) != 0) return false;
  for (const Box& b : BmffBoxes(d, size, 12)) {
    const uint8_t* body = d + b.body();
    if (b.Is("jxlc")) return JxlCodestreamSize(body, b.bodySize(), width, height);
    // The first partial codestream box carries the start, after its 4-byte index.
    if (b.Is("jxlp")) return b.bodySize() >= 4 && JxlCodestreamSize(body + 4, b.bodySize() - 4, width, height);
  }
  return false;
}

bool ReadJ2kSiz(const uint8_t* s, size_t length, J2kSiz& out) {
  // 36 bytes are the two of Rsiz, eight 32-bit fields and the 16-bit component count at offset 34.
  // The per-component bytes after them are checked by J2kCodestream.
  if (length < 36) return false;
  // Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz after the two bytes of Rsiz.
  uint32_t* const fields[] = {&out.x1, &out.y1, &out.x0, &out.y0, &out.tileW, &out.tileH, &out.tileX0, &out.tileY0};
  for (size_t i = 0; i < 8; ++i) *fields[i] = Be32(s + 2 + 4 * i);
  out.components = Be16(s + 34);
  return true;
}

bool FindJ2kCodestream(const uint8_t* d, size_t size, size_t& offset, size_t& length) {
  if (!d || size < 4) return false;
  // A bare codestream takes the whole input; in a JP2 file the first jp2c box marks its range.
  if (Be16(d) == 0xFF4F) {
    offset = 0;
    length = size;
    return true;
  }
  if (size < 12 || std::memcmp(d, "\x00\x00\x00\x0CjP  \x0D\x0A\x87\x0A", 12) != 0) return false;
  for (const Box& b : BmffBoxes(d, size, 12))
    if (b.Is("jp2c")) {
      offset = size_t(b.body());
      length = size_t(b.bodySize());
      return true;
    }
  return false;
}

bool ReadJ2kClaim(const uint8_t* d, size_t size, J2kClaim& out) {
  out = J2kClaim();
  size_t at = 0, length = 0;
  if (!FindJ2kCodestream(d, size, at, length)) return false;
  // Set before the header is parsed, so the range is known even when J2kCodestream then refuses
  // it.
  out.codestream = at;
  out.codestreamSize = length;
  return J2kCodestream(d + at, length, out);
}

// Reads big-endian groups of seven bits, where a set top bit means another group follows. The
// bytes 8F 00 give 15, then 15 * 128 + 0 = 1920. value is written only on success, while pos also
// moves on failure.
bool ReadBpgUe7(const uint8_t* d, size_t size, size_t& pos, uint32_t& value) {
  uint64_t acc = 0;
  for (int i = 0; i < 5 && pos < size; ++i) {
    const uint8_t b = d[pos++];
    if (i == 0 && b == 0x80) return false;  // a leading zero group
    acc = acc << 7 | (b & 0x7Fu);
    // Five groups hold 35 bits, so the sum must be tested before it is narrowed to 32.
    if (acc > 0xFFFFFFFFu) return false;
    if (!(b & 0x80)) {
      value = uint32_t(acc);
      return true;
    }
  }
  return false;
}

bool ReadBpgClaim(const uint8_t* d, size_t size, BpgClaim& out) {
  out = BpgClaim();
  if (!d || size < 7 || std::memcmp(d, "BPG\xFB", 4) != 0) return false;
  out.pixelFormat = d[4] >> 5;
  out.alpha = (d[4] >> 4 & 1) != 0;
  // The low four bits store the depth less 8: a stored 2 is 10 bits, and a stored 7 would be 15,
  // which is refused below.
  out.bitDepth = (d[4] & 15u) + 8;
  out.colorSpace = d[5] >> 4;
  out.extensions = (d[5] >> 3 & 1) != 0;
  out.alpha2 = (d[5] >> 2 & 1) != 0;
  out.limitedRange = (d[5] >> 1 & 1) != 0;
  out.animation = (d[5] & 1) != 0;
  // alpha2 without alpha1 is CMYK.
  if (out.pixelFormat > 5 || out.bitDepth > 14 || out.colorSpace > 5 || (out.alpha2 && !out.alpha)) return false;
  out.grey = out.pixelFormat == 0;
  size_t pos = 6;
  if (!ReadBpgUe7(d, size, pos, out.width) || !ReadBpgUe7(d, size, pos, out.height) || out.width == 0 ||
      out.height == 0)
    return false;
  // The position just after width and height, from where a caller can go on with the remaining
  // header fields.
  out.fieldsEnd = pos;
  return true;
}

bool ReadExrClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  if (!d || size < 8 || std::memcmp(d, "\x76\x2F\x31\x01", 4) != 0) return false;
  const uint32_t version = Le32(d + 4);
  if ((version & 0xFF) != 2 || (version & 0x1800) != 0) return false;  // deep data or several parts
  bool window = false, channels = false;
  // An attribute is a name and a type, each ending in NUL, then a 32-bit length and the value. An
  // empty name ends the header. dataWindow and channels may come in either order.
  for (size_t pos = 8; pos < size && d[pos] != 0;) {
    const auto* nameEnd = static_cast<const uint8_t*>(std::memchr(d + pos, 0, size - pos));
    if (!nameEnd) return false;
    const size_t typeAt = size_t(nameEnd - d) + 1;
    if (typeAt >= size) return false;
    const auto* typeEnd = static_cast<const uint8_t*>(std::memchr(d + typeAt, 0, size - typeAt));
    if (!typeEnd) return false;
    const size_t lenAt = size_t(typeEnd - d) + 1;
    if (size - lenAt < 4) return false;
    const uint64_t length = Le32(d + lenAt);
    if (length > size - lenAt - 4) return false;
    const uint8_t* value = d + lenAt + 4;
    const char* name = reinterpret_cast<const char*>(d + pos);
    // strcmp stays inside the input because memchr has already found the name's NUL.
    if (std::strcmp(name, "dataWindow") == 0 && length >= 16) {
      // The corners are signed and inclusive: 0 to 1919 is 1920 wide. They are widened to 64 bits
      // because a window from a large negative to a large positive value has a size that does not
      // fit in 32.
      const int64_t x0 = int32_t(Le32(value)), y0 = int32_t(Le32(value + 4));
      const int64_t x1 = int32_t(Le32(value + 8)), y1 = int32_t(Le32(value + 12));
      if (x1 < x0 || y1 < y0) return false;
      out.width = uint64_t(x1 - x0 + 1);
      out.height = uint64_t(y1 - y0 + 1);
      window = true;
    } else if (std::strcmp(name, "channels") == 0) {
      // Each channel: its name, then 16 bytes of type, linearity and sampling; a NUL ends the list.
      uint32_t count = 0;
      for (size_t at = 0; at < length && value[at] != 0; ++count) {
        const auto* end = static_cast<const uint8_t*>(std::memchr(value + at, 0, size_t(length) - at));
        // What is left after the name's NUL must hold the 16 fixed bytes, so at stays within
        // length for the next round.
        if (!end || size_t(length) - size_t(end - value) - 1 < 16) return false;
        at = size_t(end - value) + 1 + 16;
      }
      out.channels = count;
      channels = true;
    }
    pos = lenAt + 4 + size_t(length);
  }
  // Set to 32 for every file, as the channel types are skipped above; half channels take only 16.
  out.bitsPerSample = 32;
  return window && channels && out.channels != 0;
}

bool ReadPsdClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  if (!d || size < 26 || std::memcmp(d, "8BPS", 4) != 0) return false;
  const uint16_t version = Be16(d + 4);
  // Version 2 is the large-document form; the fields read here lie at the same places in both.
  if (version != 1 && version != 2) return false;
  out.channels = Be16(d + 12);
  out.height = Be32(d + 14);
  out.width = Be32(d + 18);
  out.bitsPerSample = Be16(d + 22);
  return out.channels != 0 && out.width != 0 && out.height != 0 && out.bitsPerSample != 0;
}

bool ReadQoiClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  if (!d || size < 14 || std::memcmp(d, "qoif", 4) != 0 || (d[12] != 3 && d[12] != 4)) return false;
  out.width = Be32(d + 4);
  out.height = Be32(d + 8);
  out.channels = d[12];
  out.bitsPerSample = 8;
  return out.width != 0 && out.height != 0;
}

bool ReadPnmClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  if (!d || size < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '6') return false;
  const char kind = char(d[1]);
  size_t pos = 2;
  // The bitmap kinds 1 and 4 have no maximum value in their header, so this default stands for
  // them.
  uint64_t maxValue = 1;
  if (!PnmNumber(d, size, pos, out.width) || !PnmNumber(d, size, pos, out.height)) return false;
  const bool bitmap = kind == '1' || kind == '4';
  if (!bitmap && (!PnmNumber(d, size, pos, maxValue) || maxValue == 0 || maxValue > 65535)) return false;
  out.channels = kind == '3' || kind == '6' ? 3 : 1;
  // A maximum of 255 still fits in one byte, while 256 already needs two.
  out.bitsPerSample = bitmap ? 1 : maxValue < 256 ? 8 : 16;
  return out.width != 0 && out.height != 0;
}

bool ReadPcxClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  if (!d || size < 128 || d[0] != 0x0A || d[2] > 1) return false;
  // The corners are inclusive: 0 to 639 is 640 pixels. Bits per sample are counted per plane, and
  // the planes are the channels.
  const uint16_t x0 = Le16(d + 4), y0 = Le16(d + 6), x1 = Le16(d + 8), y1 = Le16(d + 10);
  if (x1 < x0 || y1 < y0 || d[3] == 0 || d[65] == 0) return false;
  out.width = uint64_t(x1 - x0) + 1;
  out.height = uint64_t(y1 - y0) + 1;
  out.bitsPerSample = d[3];
  out.channels = d[65];
  return true;
}

bool ReadTgaClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  // The format has no signature at its start, so a colour map type of 0 or 1 and a known image
  // type are what identifies it here.
  if (!d || size < 18 || d[1] > 1) return false;
  switch (d[2]) {
    case 1: case 2: case 3: case 9: case 10: case 11: break;
    default: return false;
  }
  out.width = Le16(d + 12);
  out.height = Le16(d + 14);
  // The header gives the depth of a whole pixel, so a 24-bit picture is claimed as one channel of
  // 24 bits; multiply the two fields for the pixel size.
  out.channels = 1;
  out.bitsPerSample = d[16];
  return out.width != 0 && out.height != 0 && out.bitsPerSample != 0;
}

bool ReadRadianceClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  if (!d || size < 2 || d[0] != '#' || d[1] != '?') return false;
  // The header's lines end at a blank one; a header past 64 KiB is left to the decoder.
  const size_t limit = std::min<size_t>(size, 64 * 1024);
  const auto* blank = static_cast<const uint8_t*>(memmem(d, limit, "\n\n", 2));
  if (!blank) return false;
  size_t pos = size_t(blank - d) + 2;
  uint64_t first = 0, second = 0;
  char axes[2] = {0, 0};
  // The size line names its axes: -Y 512 +X 768 gives first = 512 and second = 768, so height 512
  // and width 768. With X first the two swap below, and naming one axis twice is refused.
  for (int i = 0; i < 2; ++i) {
    while (pos < size && d[pos] == ' ') ++pos;
    if (size - pos < 2 || (d[pos] != '-' && d[pos] != '+') || (d[pos + 1] != 'X' && d[pos + 1] != 'Y')) return false;
    axes[i] = char(d[pos + 1]);
    pos += 2;
    if (!PnmNumber(d, size, pos, i == 0 ? first : second)) return false;
  }
  if (axes[0] == axes[1]) return false;
  out.height = axes[0] == 'Y' ? first : second;
  out.width = axes[0] == 'Y' ? second : first;
  out.channels = 3;
  // A pixel is claimed as three 32-bit samples, the size of decoded floats, not the four
  // shared-exponent bytes of the file.
  out.bitsPerSample = 32;
  return out.width != 0 && out.height != 0;
}

bool ReadDdsClaim(const uint8_t* d, size_t size, PictureClaim& out) {
  out = PictureClaim();
  if (!d || size < 20 || std::memcmp(d, "DDS ", 4) != 0 || Le32(d + 4) != 124) return false;
  out.height = Le32(d + 12);
  out.width = Le32(d + 16);
  // The pixel format in the header is not read: each file is claimed as four channels of 8 bits,
  // even when its blocks are compressed or hold wider samples.
  out.channels = 4;
  out.bitsPerSample = 8;
  return out.width != 0 && out.height != 0;
}

}  // namespace plat::formats
