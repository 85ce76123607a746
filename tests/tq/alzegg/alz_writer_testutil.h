// Test-side ALZ writer (no tool writes ALZ): file headers, ZipCrypto, volume splitting,
// built from the format's layouts on their own, apart from the reader.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace alztest {

using Bytes = std::vector<uint8_t>;

// Raw Deflate (no zlib wrapper) at the level given, and a plain bzip2 stream: both writers pack
// their entries with these.
Bytes RawDeflate(const Bytes& in, int level);
Bytes Bzip2(const Bytes& in);

// The 16-byte tail: "CLZ\1", 8 bytes, then "CLZ\2" (last volume) or "CLZ\3" (more follow).
Bytes Tail(bool more);

struct Entry {
  std::string name;  // bytes as stored
  Bytes content;     // unpacked bytes
  // 0 stored, 1 bzip2 (the ALZ variant unless plain_bzip2), 2 Deflate; other values store
  // `packed` (or the content) as it is.
  uint8_t method = 0;
  bool plain_bzip2 = false;
  std::optional<Bytes> packed;  // data written in place of the compressed content
  uint8_t attribute = 0x20;
  uint32_t dos_time = 0x5A210000;  // 2025-01-01 00:00
  int width = -1;                  // size field width; -1: 0 for a folder or empty file, else 8
  std::optional<uint8_t> width_nibble;      // stored in place of the width
  std::optional<uint64_t> packed_field;     // stored in place of the packed size
  std::optional<uint64_t> unpacked_field;   // stored in place of the unpacked size
  std::optional<uint32_t> crc;              // stored in place of the content's CRC
  std::optional<uint16_t> name_length;      // stored in place of the name's length
  std::string password;                     // non-empty: ZipCrypto
  bool check_from_time = false;             // descriptor bit 3
};

// One archive: the head, the file headers with their data, then `ending` (the last
// volume's tail unless given).
Bytes Build(const std::vector<Entry>& entries, std::optional<Bytes> ending = std::nullopt);

// Packed data of an entry as Build writes it (compressed, encrypted with its header).
Bytes PackedData(const Entry& e);

// Splits a complete archive into volumes: its stream after the 8-byte head and before the
// final tail in pieces of `piece` bytes, each behind a head and before a tail.
std::vector<Bytes> Split(const Bytes& archive, size_t piece);

// Volume file names: 0 "<stem>.alz", 1 "<stem>.a00", ... ("ALZ", "A00" when upper).
std::string VolumeName(const std::string& stem, int index, bool upper);

void WriteFile(const std::string& path, const Bytes& data);

// The traditional PKWARE cipher, written out here on its own (shared with the EGG writer).
struct PkKeys {
  uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
  explicit PkKeys(const std::string& password);
  void Update(uint8_t plain);
  uint8_t Encrypt(uint8_t plain);
};

}  // namespace alztest
