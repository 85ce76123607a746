/*
 * Builds metadata blocks and container files in memory, byte by byte, so that tests control each
 * offset, count and length. TiffBuilder collects entries per directory through chained calls, and
 * Build then lays them out and resolves the offsets between them. The resulting block is wrapped
 * by the container functions, which nest by returning byte vectors: an Exif segment goes into a
 * JPEG, an item payload into a HEIF. Inside TIFF blocks the byte order is the builder's choice;
 * outside them it is fixed by the container, big-endian except for RIFF. Size fields are narrowed
 * by plain casts, so callers must keep their data within the field's range.
 */
#include "tests/core/meta/meta_testutil.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace metatest {

void TiffBuilder::Put16(Bytes& b, uint16_t v) const {
  if (le_) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
  } else {
    b.push_back(v >> 8);
    b.push_back(v & 0xFF);
  }
}

// The halves are ordered here and the bytes within them by Put16: 0x01020304 becomes 04 03 02 01
// in an II block and 01 02 03 04 in an MM block.
void TiffBuilder::Put32(Bytes& b, uint32_t v) const {
  if (le_) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
  } else {
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
  }
}

// The other entry methods end here. The count is in elements, not bytes, and is not checked
// against the type or the value's size, which lets tests write entries of types without a method
// of their own.
TiffBuilder& TiffBuilder::Raw(Dir d, uint16_t tag, uint16_t type, uint32_t count, Bytes value) {
  dirs_[d].push_back({tag, type, count, std::move(value)});
  return *this;
}

TiffBuilder& TiffBuilder::Ascii(Dir d, uint16_t tag, const std::string& text) {
  Bytes v(text.begin(), text.end());
  v.push_back(0);
  // The size is read before the vector is moved from, as the order in which arguments are
  // evaluated is not fixed. It includes the NUL: "Cam" has count 4.
  const uint32_t n = static_cast<uint32_t>(v.size());
  return Raw(d, tag, 2, n, std::move(v));
}

TiffBuilder& TiffBuilder::Undefined(Dir d, uint16_t tag, const Bytes& value) {
  return Raw(d, tag, 7, static_cast<uint32_t>(value.size()), value);
}

TiffBuilder& TiffBuilder::Byte(Dir d, uint16_t tag, const Bytes& values) {
  return Raw(d, tag, 1, static_cast<uint32_t>(values.size()), values);
}

// An empty list gives an entry with count 0, whose value field Build fills with zeros.
TiffBuilder& TiffBuilder::Short(Dir d, uint16_t tag, const std::vector<uint16_t>& values) {
  Bytes v;
  for (uint16_t x : values) Put16(v, x);
  return Raw(d, tag, 3, static_cast<uint32_t>(values.size()), std::move(v));
}

TiffBuilder& TiffBuilder::Long(Dir d, uint16_t tag, const std::vector<uint32_t>& values) {
  Bytes v;
  for (uint32_t x : values) Put32(v, x);
  return Raw(d, tag, 4, static_cast<uint32_t>(values.size()), std::move(v));
}

TiffBuilder& TiffBuilder::Rational(Dir d, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
  Bytes v;
  for (auto [n, den] : values) {
    Put32(v, n);
    Put32(v, den);
  }
  return Raw(d, tag, 5, static_cast<uint32_t>(values.size()), std::move(v));
}

// The casts keep the two's-complement bits, so -1 is written as 0xFFFFFFFF.
TiffBuilder& TiffBuilder::SRational(Dir d, uint16_t tag, const std::vector<std::pair<int32_t, int32_t>>& values) {
  Bytes v;
  for (auto [n, den] : values) {
    Put32(v, static_cast<uint32_t>(n));
    Put32(v, static_cast<uint32_t>(den));
  }
  return Raw(d, tag, 10, static_cast<uint32_t>(values.size()), std::move(v));
}

// Works in two passes: the first fixes where each directory starts, the second writes the bytes.
// Both must skip the same directories and pad values the same way, or the offsets go wrong.
Bytes TiffBuilder::Build() const {
  std::vector<Entry> dirs[5];
  // The pointers are added to copies, so the builder stays unchanged and Build can be called
  // again.
  for (int i = 0; i < 5; ++i) dirs[i] = dirs_[i];
  // Pointer entries, filled in once the layout is known.
  auto pointer = [](uint16_t tag, int target) { return Entry{tag, 4, 1, Bytes(4, 0), target}; };
  // Pointers go after the caller's entries, so directories are not sorted by tag. The
  // Interoperability pointer belongs in Exif; IFD1 has none, as it is reached through IFD0's link.
  if (!dirs[kExif].empty()) dirs[kIfd0].push_back(pointer(34665, kExif));
  if (!dirs[kGps].empty()) dirs[kIfd0].push_back(pointer(34853, kGps));
  if (!dirs[kInterop].empty()) dirs[kExif].push_back(pointer(40965, kInterop));

  uint32_t offsets[5] = {};
  uint32_t pos = 8;
  for (int i = 0; i < 5; ++i) {
    if (i != kIfd0 && dirs[i].empty()) continue;
    offsets[i] = pos;
    // Entry count, 12 bytes per entry and the 4-byte link to the next directory. An IFD0 with one
    // inline entry takes 2 + 12 + 4 = 18 bytes, so the next directory starts at 26.
    pos += 2 + 12 * static_cast<uint32_t>(dirs[i].size()) + 4;
    for (const Entry& e : dirs[i])
      if (e.value.size() > 4) pos += static_cast<uint32_t>((e.value.size() + 1) & ~size_t(1));
  }

  Bytes out;
  out.push_back(le_ ? 'I' : 'M');
  out.push_back(le_ ? 'I' : 'M');
  Put16(out, magic_);
  Put32(out, 8);
  for (int i = 0; i < 5; ++i) {
    if (i != kIfd0 && dirs[i].empty()) continue;
    Put16(out, static_cast<uint16_t>(dirs[i].size()));
    uint32_t valuePos = offsets[i] + 2 + 12 * static_cast<uint32_t>(dirs[i].size()) + 4;
    Bytes values;
    for (const Entry& e : dirs[i]) {
      Put16(out, e.tag);
      Put16(out, e.type);
      Put32(out, e.count);
      // A pointer's own four bytes are only a placeholder that keeps it inline in the first pass;
      // the real offset is written here.
      if (e.target >= 0) {
        Put32(out, offsets[e.target]);
      } else if (e.value.size() <= 4) {
        // Short values sit at the start of the field in either byte order: the SHORT 7 in an MM
        // block is 00 07 00 00.
        Bytes inl = e.value;
        inl.resize(4, 0);
        Append(out, inl);
      } else {
        Put32(out, valuePos);
        Append(values, e.value);
        // Values start at even offsets, so five bytes take up six; the entry's count still says
        // five.
        if (e.value.size() & 1) values.push_back(0);
        valuePos += static_cast<uint32_t>((e.value.size() + 1) & ~size_t(1));
      }
    }
    Put32(out, i == kIfd0 && !dirs[kIfd1].empty() ? offsets[kIfd1] : 0);
    Append(out, values);
  }
  // Catches the two passes drifting apart when one of them is changed.
  if (out.size() != pos) throw std::logic_error("TIFF layout mismatch");
  return out;
}

void PutBe16(Bytes& b, uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}
void PutBe32(Bytes& b, uint32_t v) {
  PutBe16(b, v >> 16);
  PutBe16(b, v & 0xFFFF);
}
void PutBe64(Bytes& b, uint64_t v) {
  PutBe32(b, static_cast<uint32_t>(v >> 32));
  PutBe32(b, static_cast<uint32_t>(v));
}
void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void Append(Bytes& b, const std::string& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Segment(uint8_t marker, const Bytes& content) {
  Bytes s{0xFF, marker};
  // The length field counts its own two bytes but not the marker, so ten bytes of content give 12.
  // Content beyond 65533 bytes would overflow it.
  PutBe16(s, static_cast<uint16_t>(content.size() + 2));
  Append(s, content);
  return s;
}

Bytes Jpeg(const std::vector<Bytes>& segments) {
  Bytes j{0xFF, 0xD8};
  for (const Bytes& s : segments) Append(j, s);
  j.push_back(0xFF);
  j.push_back(0xD9);
  return j;
}

Bytes ExifApp1(const Bytes& tiff) {
  Bytes c = B(std::string("Exif\0\0", 6));
  Append(c, tiff);
  return Segment(0xE1, c);
}

Bytes PngChunk(const std::string& type, const Bytes& data) {
  Bytes c;
  PutBe32(c, static_cast<uint32_t>(data.size()));
  Append(c, type);
  Append(c, data);
  // Four bytes of the type are read here, so it must have four characters; the length field above
  // counts the data alone.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  PutBe32(c, static_cast<uint32_t>(crc));
  return c;
}

Bytes Png(const std::vector<Bytes>& chunks) {
  Bytes p{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // One pixel, 8 bits per channel, RGBA. No image data is added unless the caller passes it as a
  // chunk.
  Bytes ihdr;
  PutBe32(ihdr, 1);
  PutBe32(ihdr, 1);
  Append(ihdr, Bytes{8, 6, 0, 0, 0});
  Append(p, PngChunk("IHDR", ihdr));
  for (const Bytes& c : chunks) Append(p, c);
  Append(p, PngChunk("IEND", {}));
  return p;
}

Bytes ZlibCompress(const Bytes& data) {
  // compressBound gives the worst-case size; compress2 then sets len to the bytes really used, and
  // the buffer is cut to that.
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  Bytes out(len);
  if (compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(len);
  return out;
}

Bytes RiffChunk(const std::string& type, const Bytes& data) {
  Bytes c = B(type);
  PutLe32(c, static_cast<uint32_t>(data.size()));
  Append(c, data);
  // The pad byte is not counted in the size field: three bytes of data say 3 but make a chunk of 4
  // + 4 + 3 + 1 = 12 bytes.
  if (data.size() & 1) c.push_back(0);
  return c;
}

Bytes WebP(const std::vector<Bytes>& chunks) {
  Bytes body = B("WEBP");
  for (const Bytes& c : chunks) Append(body, c);
  Bytes w = B("RIFF");
  // Counts "WEBP" and the chunks, but not the 8 bytes of "RIFF" and the size itself.
  PutLe32(w, static_cast<uint32_t>(body.size()));
  Append(w, body);
  return w;
}

Bytes Box(const std::string& type, const Bytes& payload) {
  Bytes b;
  // Unlike the PNG and RIFF sizes, a box size includes its own 8-byte header.
  PutBe32(b, static_cast<uint32_t>(payload.size() + 8));
  Append(b, type);
  Append(b, payload);
  return b;
}

Bytes FullBox(const std::string& type, uint8_t version, const Bytes& payload) {
  Bytes p{version, 0, 0, 0};
  Append(p, payload);
  return Box(type, p);
}

Bytes Ftyp(const std::string& brand) {
  Bytes p = B(brand);
  PutBe32(p, 0);
  Append(p, brand);
  Append(p, "mif1");
  return Box("ftyp", p);
}

namespace {
// Any size other than 4 or 8 writes nothing; with 0 that is an iloc field that is left out.
void PutSized(Bytes& b, unsigned size, uint64_t v) {
  if (size == 4) PutBe32(b, static_cast<uint32_t>(v));
  if (size == 8) PutBe64(b, v);
}
}  // namespace

Bytes Iloc(const std::vector<IlocItem>& items, uint8_t version, unsigned offSize, unsigned lenSize,
           unsigned baseSize) {
  Bytes p;
  // Two widths share a byte: 4 and 4 give 0x44. The low half of the next byte stays 0, so the
  // extents carry no index field.
  p.push_back(static_cast<uint8_t>(offSize << 4 | lenSize));
  p.push_back(static_cast<uint8_t>(baseSize << 4));
  // Version 2 widens the item count and the ids to 32 bits.
  if (version == 2)
    PutBe32(p, static_cast<uint32_t>(items.size()));
  else
    PutBe16(p, static_cast<uint16_t>(items.size()));
  for (const IlocItem& it : items) {
    if (version == 2)
      PutBe32(p, it.id);
    else
      PutBe16(p, static_cast<uint16_t>(it.id));
    // Version 0 has no construction method field, so the item's method is dropped there.
    if (version >= 1) PutBe16(p, it.method);
    PutBe16(p, it.dref);
    PutSized(p, baseSize, it.base);
    PutBe16(p, static_cast<uint16_t>(it.extents.size()));
    for (const IlocExtent& e : it.extents) {
      PutSized(p, offSize, e.offset);
      PutSized(p, lenSize, e.length);
    }
  }
  return FullBox("iloc", version, p);
}

Bytes Iinf(const std::vector<std::pair<uint16_t, std::string>>& items) {
  Bytes p;
  PutBe16(p, static_cast<uint16_t>(items.size()));
  for (const auto& [id, type] : items) {
    Bytes e;
    PutBe16(e, id);
    PutBe16(e, 0);
    Append(e, type);
    e.push_back(0);  // item name
    Append(p, FullBox("infe", 2, e));
  }
  return FullBox("iinf", 0, p);
}

Bytes ExifItemPayload(const Bytes& tiff) {
  Bytes p;
  // The number of bytes between this field and the TIFF header, here the length of "Exif" and its
  // two NULs.
  PutBe32(p, 6);
  Append(p, std::string("Exif\0\0", 6));
  Append(p, tiff);
  return p;
}

Bytes HeifWithExif(const Bytes& exifPayload, bool inIdat) {
  const Bytes ftyp = Ftyp("heic");
  const Bytes hdlr = FullBox("hdlr", 0, [] {
    Bytes h(4, 0);
    Append(h, "pict");
    // Twelve reserved bytes and the NUL of an empty handler name.
    h.resize(h.size() + 13, 0);
    return h;
  }());
  const Bytes iinf = Iinf({{1, "Exif"}});
  auto metaWith = [&](uint64_t offset) {
    // Under method 1 the offset counts from the start of the idat content, under method 0 from the
    // start of the file.
    IlocItem item{1, static_cast<uint16_t>(inIdat ? 1 : 0), 0, 0, {{offset, exifPayload.size()}}};
    Bytes inner = hdlr;
    Append(inner, iinf);
    Append(inner, Iloc({item}));
    if (inIdat) Append(inner, Box("idat", exifPayload));
    return FullBox("meta", 0, inner);
  };
  // The offset does not change the meta box's size, so one trial layout fixes it.
  const uint64_t after = ftyp.size() + metaWith(0).size();
  Bytes out = ftyp;
  // In idat the payload is the whole content, so its offset is 0; otherwise it starts where the
  // meta box ends.
  Append(out, metaWith(inIdat ? 0 : after));
  if (!inIdat) Append(out, exifPayload);
  return out;
}

void ForEachPrefix(const Bytes& bytes, const std::function<void(const uint8_t*, size_t)>& read) {
  // Runs from the empty prefix up to and including the full bytes; for the empty one a single byte
  // is allocated, but the length passed is 0.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
    std::memcpy(cut.get(), bytes.data(), n);
    read(cut.get(), n);
  }
}

}  // namespace metatest
