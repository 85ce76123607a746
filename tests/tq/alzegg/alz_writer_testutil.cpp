/*
 * Builds ALZ archives in memory for the reader tests, including ones with broken headers. Build
 * writes a head, then a header, name and packed data for each Entry, then an ending; PackedData
 * compresses the content by method and encrypts it when there is a password. Optional Entry fields
 * replace computed values, which is how a header can contradict its data. Split cuts a finished
 * archive into volumes, which VolumeName and WriteFile help to put on disk.
 */
#include "alz_writer_testutil.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tests/tq/codec/alz_bzip2_testutil.h"

namespace alztest {
namespace {

void Put(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put(Bytes& b, const char* mark) { b.insert(b.end(), mark, mark + 4); }

Bytes Head() { return {'A', 'L', 'Z', 0x01, 0x0A, 0x00, 0x00, 0x00}; }

}  // namespace

Bytes RawDeflate(const Bytes& in, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  // deflateBound needs the initialised stream; its size lets one Z_FINISH call complete, and
  // anything short of Z_STREAM_END is an error.
  Bytes out(deflateBound(&z, in.size()) + 16);
  z.next_in = const_cast<Bytes::value_type*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes Bzip2(const Bytes& in) {
  unsigned int len = static_cast<unsigned int>(in.size() + in.size() / 100 + 700);
  Bytes out(len);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                               const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                               static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(len);
  return out;
}

namespace {
// One table-free CRC-32 step without the inversions zlib's crc32 applies before and after, since
// the key schedule works on the raw register.
uint32_t Crc(uint32_t c, uint8_t b) {
  c ^= b;
  for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  return c;
}
}  // namespace

PkKeys::PkKeys(const std::string& password) {
  for (char c : password) Update(static_cast<uint8_t>(c));
}

void PkKeys::Update(uint8_t p) {
  // Order matters: k1 takes the new k0, and k2 the top byte of the new k1.
  k0 = Crc(k0, p);
  k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
  k2 = Crc(k2, static_cast<uint8_t>(k1 >> 24));
}

uint8_t PkKeys::Encrypt(uint8_t p) {
  const uint16_t t = static_cast<uint16_t>((k2 & 0xFFFF) | 2);
  // The casts keep the 16-bit product out of signed int, which it could overflow. Update then
  // takes the plain byte, so it follows the encryption.
  const uint8_t c = p ^ static_cast<uint8_t>((uint32_t(t) * uint32_t(t ^ 1)) >> 8);
  Update(p);
  return c;
}

Bytes Tail(bool more) {
  Bytes t;
  Put(t, "CLZ\x01");
  Put(t, 0, 8);
  Put(t, more ? "CLZ\x03" : "CLZ\x02");
  return t;
}

Bytes PackedData(const Entry& e) {
  Bytes data;
  if (e.packed) {
    data = *e.packed;
  } else if (e.method == 1) {
    data = e.plain_bzip2 ? Bzip2(e.content) : tqtest::VariantFromBzip2(Bzip2(e.content));
  } else if (e.method == 2) {
    data = RawDeflate(e.content, 9);
  } else {
    data = e.content;
  }
  if (e.password.empty()) return data;
  PkKeys k(e.password);
  const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(crc32(0, e.content.data(), static_cast<uInt>(e.content.size()))));
  Bytes out;
  // Fixed filler makes repeated builds identical; the twelfth byte is the one a reader checks the
  // password against. The same keys run on into the data.
  for (int i = 0; i < 11; ++i) out.push_back(k.Encrypt(static_cast<uint8_t>(0x5A + 37 * i)));
  out.push_back(k.Encrypt(e.check_from_time ? static_cast<uint8_t>(e.dos_time >> 8) : static_cast<uint8_t>(crc >> 24)));
  for (uint8_t b : data) out.push_back(k.Encrypt(b));
  return out;
}

Bytes Build(const std::vector<Entry>& entries, std::optional<Bytes> ending) {
  Bytes out = Head();
  for (const Entry& e : entries) {
    int w = e.width;
    if (w < 0) w = (e.attribute & 0x10) || (e.content.empty() && !e.packed) ? 0 : 8;
    // Without size fields there is no room for data.
    const Bytes data = w == 0 && !e.packed ? Bytes() : PackedData(e);
    // The packed size leaves out the 12-byte encryption header: 16 encrypted bytes occupy 28 but
    // are recorded as 16.
    const uint64_t header_len = e.password.empty() || data.empty() ? 0 : 12;
    const uint64_t packed = data.size() - header_len;
    Put(out, "BLZ\x01");
    Put(out, e.name_length.value_or(static_cast<uint16_t>(e.name.size())), 2);
    out.push_back(e.attribute);
    Put(out, e.dos_time, 4);
    // Width in the high nibble, flags in the low: 8-byte sizes with a password give 0x81.
    // Overriding the nibble does not change the width written below.
    uint8_t descriptor = static_cast<uint8_t>(e.width_nibble.value_or(static_cast<uint8_t>(w)) << 4);
    if (!e.password.empty()) descriptor |= 0x01;
    if (e.check_from_time) descriptor |= 0x08;
    out.push_back(descriptor);
    out.push_back(0);
    if (w > 0) {
      out.push_back(e.method);
      out.push_back(0);
      Put(out, e.crc.value_or(static_cast<uint32_t>(crc32(0, e.content.data(), static_cast<uInt>(e.content.size())))), 4);
      Put(out, e.packed_field.value_or(packed), w);
      Put(out, e.unpacked_field.value_or(e.content.size()), w);
    }
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  const Bytes end = ending.value_or(Tail(false));
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

std::vector<Bytes> Split(const Bytes& archive, size_t piece) {
  // Strips the 8-byte head and the 16-byte normal tail, so archive must have been built with the
  // default ending.
  const Bytes body(archive.begin() + 8, archive.end() - 16);
  std::vector<Bytes> volumes;
  // An empty body still yields one volume. 9500 bytes in pieces of 4000 give 4000, 4000 and 1500,
  // and just the last gets the final mark.
  for (size_t at = 0; at < body.size() || volumes.empty(); at += piece) {
    Bytes v = Head();
    const size_t n = std::min(piece, body.size() - at);
    v.insert(v.end(), body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + n));
    const Bytes t = Tail(at + piece < body.size());
    v.insert(v.end(), t.begin(), t.end());
    volumes.push_back(std::move(v));
  }
  return volumes;
}

std::string VolumeName(const std::string& stem, int index, bool upper) {
  if (index == 0) return stem + (upper ? ".ALZ" : ".alz");
  char ext[8];
  std::snprintf(ext, sizeof ext, ".%c%02d", (upper ? 'A' : 'a') + (index - 1) / 100, (index - 1) % 100);
  return stem + ext;
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace alztest
