/*
 * Builds picture file headers in memory, field by field, so that a test can claim any size without
 * holding the pixels. Small writers append integers of either byte order, text and length-prefixed
 * boxes to a growing vector. Boxed formats are put together from the innermost box outwards, since
 * a box starts with a length that is known only once its body is complete. Sides are not checked,
 * and formats that store a side less one or a last coordinate need sides of at least 1.
 */
#include "tests/support/PictureHeaderBytes.h"

#include <cstring>

namespace testsupport {

namespace {

void Be16(HeaderBytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Be32(HeaderBytes& b, uint32_t v) {
  Be16(b, v >> 16);
  Be16(b, v & 0xFFFF);
}
void Le16(HeaderBytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Le32(HeaderBytes& b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}
void Text(HeaderBytes& b, const char* s, bool withNul = false) {
  b.insert(b.end(), s, s + std::strlen(s) + (withNul ? 1 : 0));
}

// The length counts the box's own 8 bytes of size and type, so a 16-byte body gives 24. The type
// must be four characters long, or the count is off.
HeaderBytes Box(const char* type, const HeaderBytes& body) {
  HeaderBytes b;
  Be32(b, uint32_t(body.size() + 8));
  Text(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// A box whose body opens with a version byte and 24 bits of flags; Box then counts these four
// bytes as body.
HeaderBytes FullBox(const char* type, uint8_t version, uint32_t flags, const HeaderBytes& body) {
  HeaderBytes b = {version, uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)};
  b.insert(b.end(), body.begin(), body.end());
  return Box(type, b);
}
void Append(HeaderBytes& to, const HeaderBytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A signature box of the given type, then ftyp of brand.
HeaderBytes SignatureAndType(const char* signature, const char* brand) {
  // The signature box is 12 bytes: size, type and the four fixed bytes that follow.
  HeaderBytes b = {0, 0, 0, 12};
  Text(b, signature);
  b.insert(b.end(), {0x0D, 0x0A, 0x87, 0x0A});
  HeaderBytes ftyp;
  Text(ftyp, brand);
  Be32(ftyp, 0);
  Text(ftyp, brand);
  Append(b, Box("ftyp", ftyp));
  return b;
}

// Bits least significant first, as a JPEG XL codestream holds them.
struct LsbWriter {
  HeaderBytes bytes;
  uint64_t at = 0;
  // Starts a new byte whenever the bit position reaches a multiple of 8, so fields may straddle
  // bytes. Put(0, 1) then Put(3, 2) leaves 0b110 in the first byte.
  void Put(uint32_t v, int count) {
    for (int i = 0; i < count; ++i, ++at) {
      if (at % 8 == 0) bytes.push_back(0);
      bytes.back() |= uint8_t((v >> i & 1) << (at % 8));
    }
  }
  // The side is stored less one, so 1 is written as 0 and 2^30 is the largest that fits.
  void Side(uint32_t v) {  // selector 3: 30 bits
    Put(3, 2);
    Put(v - 1, 30);
  }
};

}  // namespace

HeaderBytes IsoBmffStill(const char* brand, uint32_t w, uint32_t h, bool clap, bool sequence) {
  HeaderBytes ftyp;
  Text(ftyp, brand);
  Be32(ftyp, 0);
  Text(ftyp, "mif1");
  Text(ftyp, brand);
  HeaderBytes hdlr = {0, 0, 0, 0};
  Text(hdlr, "pict");
  // Twelve reserved bytes and the NUL of an empty handler name.
  hdlr.resize(hdlr.size() + 13, 0);
  HeaderBytes pitm;
  Be16(pitm, 1);
  HeaderBytes ispe;
  Be32(ispe, w);
  Be32(ispe, h);
  HeaderBytes ipco = FullBox("ispe", 0, 0, ispe);
  if (clap) {
    HeaderBytes c;
    // Four fractions: width, height, and the two offsets of the centre. A 100 x 60 picture is
    // cropped to 50/1 x 30/1 with offsets 0/1, so the crop stays centred.
    for (uint32_t v : {w / 2, 1u, h / 2, 1u, 0u, 1u, 0u, 1u}) Be32(c, v);
    Append(ipco, Box("clap", c));
  }
  // Item 1 has property 1 (ispe) and, with clap, property 2 (essential).
  HeaderBytes ipma;
  // One entry, for item 1, followed by its number of properties and their 1-based positions in
  // ipco.
  Be32(ipma, 1);
  Be16(ipma, 1);
  ipma.push_back(clap ? 2 : 1);
  ipma.push_back(0x01);
  // The top bit marks the property as essential and the low bits give its position, 2, which is
  // why clap must come after ispe in ipco.
  if (clap) ipma.push_back(0x82);
  HeaderBytes iprp = Box("ipco", ipco);
  Append(iprp, FullBox("ipma", 0, 0, ipma));
  HeaderBytes meta = FullBox("hdlr", 0, 0, hdlr);
  Append(meta, FullBox("pitm", 0, 0, pitm));
  Append(meta, Box("iprp", iprp));
  HeaderBytes b = Box("ftyp", ftyp);
  Append(b, FullBox("meta", 0, 0, meta));
  if (sequence) Append(b, Box("moov", HeaderBytes(8, 0)));
  Append(b, Box("mdat", HeaderBytes(16, 0)));
  return b;
}

HeaderBytes JxlHeader(uint32_t w, uint32_t h, bool boxed) {
  LsbWriter bits;
  bits.Put(0, 1);  // not a multiple of 8
  // The height comes before the width in this header.
  bits.Side(h);
  bits.Put(0, 3);  // no ratio: the width follows
  bits.Side(w);
  HeaderBytes code = {0xFF, 0x0A};
  Append(code, bits.bytes);
  code.resize(code.size() + 16, 0);
  if (!boxed) return code;
  HeaderBytes b = SignatureAndType("JXL ", "jxl ");
  Append(b, Box("jxlc", code));
  return b;
}

HeaderBytes J2kHeader(uint32_t w, uint32_t h, uint16_t components, uint8_t levels, bool boxed) {
  HeaderBytes code = {0xFF, 0x4F, 0xFF, 0x51};
  // The segment length counts itself but not the marker: 38 fixed bytes and 3 for each component,
  // so 47 for three.
  Be16(code, uint32_t(38 + 3 * components));
  Be16(code, 0);  // capabilities
  // Image size and offset, then tile size and offset: a single tile covers the whole picture.
  for (uint32_t v : {w, h, 0u, 0u, w, h, 0u, 0u}) Be32(code, v);
  Be16(code, components);
  // The depth is stored less one, so 7 means 8 unsigned bits; the two ones mean no subsampling.
  for (uint16_t c = 0; c < components; ++c) code.insert(code.end(), {7, 1, 1});
  code.insert(code.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, levels, 4, 4, 0, 0});
  // The tile part length of 14 is the 12 bytes of this segment with its marker plus the 2 of the
  // SOD marker after it.
  code.insert(code.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 14, 0, 1});
  code.insert(code.end(), {0xFF, 0x93, 0, 0, 0, 0, 0xFF, 0xD9});
  if (!boxed) return code;
  HeaderBytes b = SignatureAndType("jP  ", "jp2 ");
  HeaderBytes ihdr;
  // The ihdr box takes the height first, unlike the codestream above.
  Be32(ihdr, h);
  Be32(ihdr, w);
  Be16(ihdr, components);
  ihdr.insert(ihdr.end(), {7, 7, 0, 0});
  Append(b, Box("jp2h", Box("ihdr", ihdr)));
  Append(b, Box("jp2c", code));
  return b;
}

HeaderBytes BpgHeader(uint32_t w, uint32_t h, uint8_t pixelFormat, uint8_t bitDepth, bool alpha) {
  HeaderBytes b = {'B', 'P', 'G', 0xFB};
  // Format in the top three bits, alpha in bit 4, depth less 8 in the low four: format 1 with 8
  // bits and alpha gives 0x30.
  b.push_back(uint8_t(pixelFormat << 5 | (alpha ? 0x10 : 0) | (bitDepth - 8)));
  b.push_back(0);  // YCbCr, no extensions, full range, no animation
  // Width, height and picture data length, the last matching the 16 bytes added below. Numbers are
  // written in groups of 7 bits, highest first, with the top bit set on every byte but the last:
  // 1000 becomes 0x87 0x68.
  for (uint32_t v : {w, h, 16u}) {
    int groups = 1;
    while (groups < 5 && (v >> (7 * groups)) != 0) ++groups;
    for (int g = groups - 1; g >= 0; --g) b.push_back(uint8_t((v >> (7 * g) & 0x7F) | (g ? 0x80 : 0)));
  }
  b.resize(b.size() + 16, 0);
  return b;
}

HeaderBytes ExrHeader(uint32_t w, uint32_t h, int channels) {
  HeaderBytes b = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  const auto attribute = [&b](const char* name, const char* type, const HeaderBytes& value) {
    Text(b, name, true);
    Text(b, type, true);
    Le32(b, uint32_t(value.size()));
    Append(b, value);
  };
  HeaderBytes list;
  // The first four names are in alphabetical order; from the ninth channel on the names repeat.
  static const char* const kNames[] = {"A", "B", "G", "R", "Y", "Z", "U", "V"};
  for (int c = 0; c < channels; ++c) {
    Text(list, kNames[c % 8], true);
    Le32(list, 1);  // half
    Le32(list, 0);
    Le32(list, 1);
    Le32(list, 1);
  }
  // An empty name ends the channel list, as the one below ends the header.
  list.push_back(0);
  attribute("channels", "chlist", list);
  attribute("compression", "compression", {0});
  HeaderBytes window;
  // The window holds inclusive corners, so a width of 1920 gives a last column of 1919.
  for (uint32_t v : {0u, 0u, w - 1, h - 1}) Le32(window, v);
  attribute("dataWindow", "box2i", window);
  attribute("displayWindow", "box2i", window);
  attribute("lineOrder", "lineOrder", {0});
  b.push_back(0);
  b.resize(b.size() + 16, 0);
  return b;
}

HeaderBytes PsdHeader(uint32_t w, uint32_t h, uint16_t channels, uint16_t depth) {
  HeaderBytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  Be16(b, channels);
  // Height before width here too.
  Be32(b, h);
  Be32(b, w);
  Be16(b, depth);
  Be16(b, 3);  // RGB
  for (int i = 0; i < 3; ++i) Be32(b, 0);  // colour mode data, resources, layers
  Be16(b, 1);  // RLE
  b.resize(b.size() + 16, 0);
  return b;
}

HeaderBytes QoiHeader(uint32_t w, uint32_t h, uint8_t channels) {
  HeaderBytes b = {'q', 'o', 'i', 'f'};
  Be32(b, w);
  Be32(b, h);
  b.push_back(channels);
  b.push_back(0);
  // The eight bytes that end a QOI stream: seven zeros and a one.
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return b;
}

HeaderBytes PnmHeader(const std::string& text) {
  HeaderBytes b(text.begin(), text.end());
  b.resize(b.size() + 16, 0);
  return b;
}

HeaderBytes PcxHeader(uint32_t w, uint32_t h, uint8_t bits, uint8_t planes) {
  HeaderBytes b = {0x0A, 5, 1, bits};
  for (uint32_t v : {0u, 0u, w - 1, h - 1, 72u, 72u}) Le16(b, v);
  b.resize(65, 0);
  b.push_back(planes);
  // Bytes per line and plane, rounded up to an even number: 5 pixels of 8 bits need 5 bytes and
  // get 6.
  Le16(b, (w * bits + 15) / 16 * 2);
  Le16(b, 1);
  b.resize(128 + 16, 0);
  return b;
}

HeaderBytes TgaHeader(uint16_t w, uint16_t h, uint8_t depth) {
  HeaderBytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Le16(b, w);
  Le16(b, h);
  b.push_back(depth);
  // The low bits of the descriptor count the alpha bits, 8 in a 32-bit pixel.
  b.push_back(depth == 32 ? 8 : 0);
  b.resize(b.size() + 16, 0);
  return b;
}

HeaderBytes RadianceHeader(uint32_t w, uint32_t h) {
  const std::string text =
      "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
  HeaderBytes b(text.begin(), text.end());
  b.resize(b.size() + 16, 0);
  return b;
}

HeaderBytes DdsHeader(uint32_t w, uint32_t h) {
  HeaderBytes b = {'D', 'D', 'S', ' '};
  // The pitch is w * 4, four bytes to a pixel.
  for (uint32_t v : {124u, 0x100Fu, h, w, w * 4, 0u, 1u}) Le32(b, v);
  // The pixel format starts 72 bytes into the header, which itself follows the 4-byte magic.
  b.resize(4 + 72, 0);  // reserved words
  for (uint32_t v : {32u, 0x41u, 0u, 32u, 0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u, 0x1000u}) Le32(b, v);
  b.resize(128 + 16, 0);
  return b;
}

HeaderBytes LittleTiff(const std::vector<TiffTag>& tags, const HeaderBytes& data) {
  auto put = [](HeaderBytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  // File header, entry count, 12 bytes per entry and the offset of the next IFD: ten tags end at
  // 134. Long values follow from there and data comes after them, so their sizes are summed first
  // to know the strip offset while the entries are being written.
  const uint32_t ifdEnd = 8 + 2 + uint32_t(tags.size()) * 12 + 4;
  uint32_t dataAt = ifdEnd;
  for (const TiffTag& t : tags)
    if (t.value.size() > 4) dataAt += uint32_t(t.value.size());
  HeaderBytes b = {'I', 'I', 42, 0};
  put(b, 8, 4);
  put(b, tags.size(), 2);
  HeaderBytes extra;
  for (const TiffTag& t : tags) {
    put(b, t.tag, 2);
    put(b, t.type, 2);
    put(b, t.count, 4);
    if (t.tag == 273) {
      put(b, dataAt, 4);
    } else if (t.value.size() <= 4) {
      // A value that fits in four bytes sits in the entry itself, padded with zeros at the end.
      HeaderBytes v = t.value;
      v.resize(4, 0);
      b.insert(b.end(), v.begin(), v.end());
    } else {
      put(b, ifdEnd + extra.size(), 4);
      extra.insert(extra.end(), t.value.begin(), t.value.end());
    }
  }
  put(b, 0, 4);
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace testsupport
