/*
 * Parses and builds small ZIP archives in memory, next to helpers for zlib, hex text and
 * repeatable test data. ReadLocalEntries copies each local record into a LocalEntry, whose extra
 * bytes ExtraField can search and whose packed data Inflate can expand. OneEntryZip goes the other
 * way and lays out a ZipRecord as a complete archive, taking the CRC and unpacked size as the
 * caller gives them. Numbers are little-endian, and Le16 and Le32 read without a bounds check, so
 * their callers test the length first.
 */
#include "tests/support/ZipFixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tqtest {
namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16; }
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, uint16_t(x));
  Put16(v, uint16_t(x >> 16));
}

}  // namespace

std::vector<LocalEntry> ReadLocalEntries(const std::vector<uint8_t>& zip) {
  std::vector<LocalEntry> out;
  size_t p = 0;
  // 30 is the fixed part of a local header. The length test has to come before Le32, and the first
  // other signature, such as the central directory's, ends the walk.
  while (p + 30 <= zip.size() && Le32(&zip[p]) == 0x04034b50) {
    const uint8_t* h = &zip[p];
    LocalEntry e;
    e.flags = Le16(h + 6);
    e.method = Le16(h + 8);
    e.dos_time = Le16(h + 10);
    e.dos_date = Le16(h + 12);
    e.crc = Le32(h + 14);
    const uint32_t packed = Le32(h + 18);
    e.size = Le32(h + 22);
    const size_t nameLen = Le16(h + 26), extraLen = Le16(h + 28);
    size_t q = p + 30;
    // Checked before the copies below, because name, extra field and data are taken by iterator
    // ranges that must lie inside zip.
    if (q + nameLen + extraLen + packed > zip.size()) throw std::runtime_error("short zip");
    e.name.assign(zip.begin() + q, zip.begin() + q + nameLen);
    q += nameLen;
    e.extra.assign(zip.begin() + q, zip.begin() + q + extraLen);
    q += extraLen;
    e.data.assign(zip.begin() + q, zip.begin() + q + packed);
    q += packed;
    // A data descriptor (with or without its signature) follows when bit 3 is set.
    if (e.flags & 8) q += (q + 4 <= zip.size() && Le32(&zip[q]) == 0x08074b50) ? 16 : 12;
    out.push_back(std::move(e));
    p = q;
  }
  return out;
}

std::vector<uint8_t> ExtraField(const LocalEntry& e, uint16_t id) {
  size_t p = 0;
  while (p + 4 <= e.extra.size()) {
    const uint16_t tag = Le16(&e.extra[p]);
    const size_t len = Le16(&e.extra[p + 2]);
    // A record whose length runs past the field ends the search, so the caller sees the same empty
    // result as for an absent id.
    if (p + 4 + len > e.extra.size()) break;
    if (tag == id) return {e.extra.begin() + p + 4, e.extra.begin() + p + 4 + len};
    p += 4 + len;
  }
  return {};
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& in, size_t size) {
  // The spare byte shows output that is too long: with size 5, a 6-byte stream comes back as 6
  // bytes and a longer one fails for lack of room.
  std::vector<uint8_t> out(size + 1);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Released before rc is tested, so the throw does not leak the zlib state.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return out;
}

uint32_t Crc32(const std::vector<uint8_t>& data) {
  return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

std::vector<uint8_t> OneEntryZip(const ZipRecord& r) {
  const uint16_t version = r.method == 99 ? 51 : 20;
  const uint16_t dosTime = 0x6000, dosDate = 0x5a21;  // 2025-01-01 12:00:00
  std::vector<uint8_t> z;
  // The local header and the central record share this run of fields, from version to extra
  // length; only what surrounds it differs.
  auto common = [&](std::vector<uint8_t>& v) {
    Put16(v, version);
    Put16(v, r.flags);
    Put16(v, r.method);
    Put16(v, dosTime);
    Put16(v, dosDate);
    Put32(v, r.crc);
    Put32(v, static_cast<uint32_t>(r.data.size()));
    Put32(v, r.size);
    Put16(v, static_cast<uint16_t>(r.name.size()));
    Put16(v, static_cast<uint16_t>(r.extra.size()));
  };
  Put32(z, 0x04034b50);
  common(z);
  z.insert(z.end(), r.name.begin(), r.name.end());
  z.insert(z.end(), r.extra.begin(), r.extra.end());
  z.insert(z.end(), r.data.begin(), r.data.end());
  const uint32_t cdStart = static_cast<uint32_t>(z.size());
  Put32(z, 0x02014b50);
  Put16(z, 0x031e);  // made by Unix
  common(z);
  Put16(z, 0);  // comment
  Put16(z, 0);  // disk
  Put16(z, 0);  // internal attributes
  // A Unix mode sits in the upper half of the external attributes: a regular file, rw-r--r--.
  Put32(z, 0100644u << 16);
  Put32(z, 0);  // local header offset
  z.insert(z.end(), r.name.begin(), r.name.end());
  z.insert(z.end(), r.extra.begin(), r.extra.end());
  // Taken before the end record is appended, so it covers the central directory alone.
  const uint32_t cdSize = static_cast<uint32_t>(z.size()) - cdStart;
  Put32(z, 0x06054b50);
  Put16(z, 0);
  Put16(z, 0);
  Put16(z, 1);
  Put16(z, 1);
  Put32(z, cdSize);
  Put32(z, cdStart);
  Put16(z, 0);
  return z;
}

std::vector<uint8_t> PseudoRandom(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The + 1 gives seed 0 a nonzero start; a xorshift state of zero would stay zero.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

void ForEachPiece(std::vector<uint8_t>& data, const std::vector<size_t>& pattern,
                  const std::function<void(uint8_t*, size_t)>& step) {
  size_t pos = 0, i = 0;
  while (pos < data.size()) {
    // Ten bytes with pattern {3, 0, 4} go out as 3, 0, 4, 3. The pattern needs at least one
    // nonzero size, or pos never advances.
    const size_t n = std::min(pattern[i++ % pattern.size()], data.size() - pos);
    step(data.data() + pos, n);
    pos += n;
  }
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    if (c == ':' || std::isspace(static_cast<unsigned char>(c))) continue;
    const int d =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (d < 0 || d > 15) throw std::runtime_error("bad hex");
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace tqtest
