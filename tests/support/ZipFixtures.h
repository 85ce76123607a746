// ZIP fixtures for the archiver tests: a few lines that walk the local headers of an archive
// made by a real tool, and a one-entry archive writer for handing our output to one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tqtest {

struct LocalEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint32_t size = 0;  // uncompressed
  std::vector<uint8_t> extra;
  std::vector<uint8_t> data;  // everything between the local header and the next record
};

// Local entries in order, until the first record that is not a local header. The sizes
// must be in the local headers (what zip, zipcloak and 7z write into a seekable file).
std::vector<LocalEntry> ReadLocalEntries(const std::vector<uint8_t>& zip);
// The body of extra field `id`, empty when absent.
std::vector<uint8_t> ExtraField(const LocalEntry& e, uint16_t id);

// Raw Deflate to bytes (zlib), expecting `size` bytes out.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& in, size_t size);
uint32_t Crc32(const std::vector<uint8_t>& data);

struct ZipRecord {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t size = 0;
  std::vector<uint8_t> extra;
  std::vector<uint8_t> data;  // packed bytes as stored
};
// Local header, data, central directory and end record of one entry.
std::vector<uint8_t> OneEntryZip(const ZipRecord& r);

// Deterministic filler bytes.
std::vector<uint8_t> PseudoRandom(size_t n, uint32_t seed);
std::vector<uint8_t> FromHex(const std::string& hex);  // ignores ':' and white space
std::string ToHex(const uint8_t* data, size_t n);
std::vector<uint8_t> Bytes(const std::string& s);
// Calls step over data in consecutive pieces whose sizes cycle through `pattern` (a 0
// makes an empty call), as a caller feeding a stream would.
void ForEachPiece(std::vector<uint8_t>& data, const std::vector<size_t>& pattern,
                  const std::function<void(uint8_t*, size_t)>& step);

}  // namespace tqtest
