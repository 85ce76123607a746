// Byte builders for the metadata tests: TIFF blocks with chosen entries, and the containers
// that carry them (JPEG segments, PNG chunks, RIFF chunks, ISO base media boxes).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace metatest {

using Bytes = std::vector<uint8_t>;

enum Dir { kIfd0 = 0, kExif = 1, kGps = 2, kInterop = 3, kIfd1 = 4 };

// A TIFF block laid out as header, IFD0, Exif, GPS, Interoperability and IFD1 directories,
// each followed by its out-of-line values. Pointer entries are added by Build.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool littleEndian = true, uint16_t magic = 42) : le_(littleEndian), magic_(magic) {}

  // Value bytes already in the block's byte order.
  TiffBuilder& Raw(Dir d, uint16_t tag, uint16_t type, uint32_t count, Bytes value);
  TiffBuilder& Ascii(Dir d, uint16_t tag, const std::string& text);  // NUL added
  TiffBuilder& Undefined(Dir d, uint16_t tag, const Bytes& value);
  TiffBuilder& Byte(Dir d, uint16_t tag, const Bytes& values);
  TiffBuilder& Short(Dir d, uint16_t tag, const std::vector<uint16_t>& values);
  TiffBuilder& Long(Dir d, uint16_t tag, const std::vector<uint32_t>& values);
  TiffBuilder& Rational(Dir d, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values);
  TiffBuilder& SRational(Dir d, uint16_t tag, const std::vector<std::pair<int32_t, int32_t>>& values);

  Bytes Build() const;
  bool littleEndian() const { return le_; }

  void Put16(Bytes& b, uint16_t v) const;
  void Put32(Bytes& b, uint32_t v) const;

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    Bytes value;
    int target = -1;  // directory a pointer entry points to
  };
  bool le_;
  uint16_t magic_;
  std::vector<Entry> dirs_[5];
};

void PutBe16(Bytes& b, uint16_t v);
void PutBe32(Bytes& b, uint32_t v);
void PutBe64(Bytes& b, uint64_t v);
void PutLe32(Bytes& b, uint32_t v);
void Append(Bytes& b, const Bytes& more);
void Append(Bytes& b, const std::string& more);
Bytes B(const std::string& text);  // the characters as bytes, no NUL

// JPEG: SOI, the segments (marker, content), EOI.
Bytes Segment(uint8_t marker, const Bytes& content);
Bytes Jpeg(const std::vector<Bytes>& segments);
Bytes ExifApp1(const Bytes& tiff);

// PNG: signature, IHDR, the chunks, IEND.
Bytes PngChunk(const std::string& type, const Bytes& data);
Bytes Png(const std::vector<Bytes>& chunks);
Bytes ZlibCompress(const Bytes& data);

// RIFF WebP: header and the chunks (each padded to even size).
Bytes RiffChunk(const std::string& type, const Bytes& data);
Bytes WebP(const std::vector<Bytes>& chunks);

// ISO base media boxes.
Bytes Box(const std::string& type, const Bytes& payload);
Bytes FullBox(const std::string& type, uint8_t version, const Bytes& payload);
Bytes Ftyp(const std::string& brand);

struct IlocExtent {
  uint64_t offset;
  uint64_t length;
};
struct IlocItem {
  uint32_t id;
  uint16_t method = 0;
  uint16_t dref = 0;
  uint64_t base = 0;
  std::vector<IlocExtent> extents;
};
// iloc of version 1 with 4-byte offsets and lengths unless told otherwise.
Bytes Iloc(const std::vector<IlocItem>& items, uint8_t version = 1, unsigned offSize = 4,
           unsigned lenSize = 4, unsigned baseSize = 4);
// iinf (version 0) of infe version 2 entries (id, type).
Bytes Iinf(const std::vector<std::pair<uint16_t, std::string>>& items);

// A HEIF-like file: ftyp heic, then a meta box whose Exif item (id 1) lies in idat
// (method 1) when inIdat, else right after the meta box (method 0).
Bytes HeifWithExif(const Bytes& exifPayload, bool inIdat);
// An Exif item payload: 4-byte offset 6, "Exif\0\0", the TIFF block.
Bytes ExifItemPayload(const Bytes& tiff);

// Calls the reader on every prefix of the bytes, each in a heap block of exactly its size, so
// that a read past the end trips the address sanitizer.
void ForEachPrefix(const Bytes& bytes, const std::function<void(const uint8_t*, size_t)>& read);

}  // namespace metatest
