// Hand-made ZIP layouts for the reader tests: every field of the records is the test's
// to choose, including the ones no tool would write.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ziptest {

using Bytes = std::vector<uint8_t>;

struct Entry {
  std::string name;
  std::string central_name;  // empty: same as name
  Bytes data;                // stored as given (already packed or encrypted)
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t made_by = 0x031E;  // Unix, version 3.0
  uint32_t external = 0100644u << 16;
  uint32_t dos_time = 0x5A210000;  // 2025-01-01 00:00
  uint32_t crc = 0;
  std::optional<uint64_t> size;         // uncompressed; default data.size()
  std::optional<uint64_t> packed_size;  // default data.size()
  Bytes central_extra;
  Bytes local_extra;
  std::optional<uint64_t> offset;  // the central record's offset field, default the real one
  bool write_local = true;         // false: the central record only (points at `offset`)
  std::optional<uint16_t> central_name_length;  // the field as stored, default the real one
};

struct Layout {
  Bytes prefix;                   // bytes in front; offsets are not shifted by them
  bool offsets_count_prefix = false;  // ... unless this is set
  std::vector<Entry> entries;
  Bytes before_directory;         // e.g. a signing block
  std::optional<uint16_t> count;  // end record's total; default entries.size() (16 bits)
  std::optional<uint32_t> dir_offset;
  std::optional<uint32_t> dir_size;
  bool zip64 = false;  // ZIP64 end record and locator
  std::optional<uint64_t> zip64_count;
  std::optional<uint64_t> locator_offset;
  Bytes comment;
  Bytes trailing;  // after the comment
};

Bytes Build(const Layout& layout);

// The fields local and central headers share, for layouts the builder cannot make.
struct Header {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dos_time = 0x5A210000;
  uint32_t crc = 0;
  uint32_t packed = 0;
  uint32_t size = 0;
  uint16_t extra_length = 0;
  std::optional<uint16_t> name_length;  // as stored, default the real one
};
// Through the name; the caller appends extra fields and data.
Bytes LocalHeader(const Header& h);
Bytes CentralHeader(const Header& h, uint16_t made_by, uint32_t external, uint32_t offset);
// The end record (no comment).
Bytes EndRecord(uint16_t count, uint32_t dir_size, uint32_t dir_offset);

// One extra field with its header.
Bytes Extra(uint16_t id, const Bytes& body);
void Put16(Bytes& b, uint16_t v);
void Put32(Bytes& b, uint32_t v);
void Put64(Bytes& b, uint64_t v);
uint32_t Crc(const Bytes& data);
Bytes FromString(const std::string& s);
Bytes Deflate(const Bytes& data);

}  // namespace ziptest
