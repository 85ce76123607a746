/*
 * Assembles ZIP archives byte by byte in memory, with record fields a caller can set to values
 * that disagree with the data. Build passes over the entries twice: first it writes local headers,
 * extras and data and notes the offsets, then it writes central headers that use those offsets
 * unless an entry overrides them. An optional ZIP64 end record and locator come next, then the
 * ordinary end record, the comment and the trailing bytes. The record writers rest on Put16, Put32
 * and Put64, which append the low byte first.
 */
#include "zip_builder_testutil.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace ziptest {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
// The low half goes first, so 0x04034B50 comes out as the bytes 50 4B 03 04.
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

uint32_t Crc(const Bytes& data) {
  return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Extra(uint16_t id, const Bytes& body) {
  Bytes b;
  Put16(b, id);
  Put16(b, static_cast<uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes Deflate(const Bytes& data) {
  z_stream z{};
  // Window bits of -15 give a raw Deflate stream without zlib header or checksum, which is what a
  // ZIP entry of method 8 holds.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflate runs once with Z_FINISH, so the buffer must have room for the whole stream; it is cut
  // to total_out afterwards.
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

void PutShared(Bytes& out, const Header& h) {
  Put16(out, 20);
  Put16(out, h.flags);
  Put16(out, h.method);
  Put32(out, h.dos_time);
  Put32(out, h.crc);
  Put32(out, h.packed);
  Put32(out, h.size);
  Put16(out, h.name_length.value_or(static_cast<uint16_t>(h.name.size())));
  Put16(out, h.extra_length);
}

// Clamps instead of wrapping: 0x100000005 is stored as 0xFFFFFFFF, not as 5.
uint32_t Field32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFF)); }

Header HeaderOf(const Entry& e, const std::string& name, uint16_t extra_length) {
  Header h;
  h.name = name;
  h.flags = e.flags;
  h.method = e.method;
  h.dos_time = e.dos_time;
  h.crc = e.crc;
  h.packed = Field32(e.packed_size.value_or(e.data.size()));
  h.size = Field32(e.size.value_or(e.data.size()));
  h.extra_length = extra_length;
  return h;
}

}  // namespace

Bytes LocalHeader(const Header& h) {
  Bytes out;
  Put32(out, 0x04034B50);
  PutShared(out, h);
  out.insert(out.end(), h.name.begin(), h.name.end());
  return out;
}

Bytes CentralHeader(const Header& h, uint16_t made_by, uint32_t external, uint32_t offset) {
  Bytes out;
  Put32(out, 0x02014B50);
  Put16(out, made_by);
  PutShared(out, h);
  Put16(out, 0);  // comment length
  Put16(out, 0);  // disk
  Put16(out, 0);  // internal attributes
  Put32(out, external);
  Put32(out, offset);
  out.insert(out.end(), h.name.begin(), h.name.end());
  return out;
}

Bytes EndRecord(uint16_t count, uint32_t dir_size, uint32_t dir_offset) {
  Bytes out;
  Put32(out, 0x06054B50);
  Put32(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, dir_size);
  Put32(out, dir_offset);
  Put16(out, 0);
  return out;
}

Bytes Build(const Layout& layout) {
  Bytes out = layout.prefix;
  // With a 10-byte prefix the first entry's offset is 0, or 10 when offsets_count_prefix is set.
  const size_t base = layout.offsets_count_prefix ? 0 : out.size();
  std::vector<uint64_t> offsets;
  auto append = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  for (const Entry& e : layout.entries) {
    // Noted even when no local header is written, so that offsets keeps the same indices as
    // layout.entries for the second loop.
    offsets.push_back(out.size() - base);
    if (!e.write_local) continue;
    append(LocalHeader(HeaderOf(e, e.name, static_cast<uint16_t>(e.local_extra.size()))));
    append(e.local_extra);
    append(e.data);
  }
  append(layout.before_directory);
  const uint64_t dir_at = out.size() - base;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const Entry& e = layout.entries[i];
    Header h = HeaderOf(e, e.central_name.empty() ? e.name : e.central_name,
                        static_cast<uint16_t>(e.central_extra.size()));
    // Changes only the stored length; CentralHeader still writes the full name after it.
    h.name_length = e.central_name_length;
    append(CentralHeader(h, e.made_by, e.external,
                         static_cast<uint32_t>(e.offset.value_or(offsets[i]))));
    append(e.central_extra);
  }
  const uint64_t dir_size = out.size() - base - dir_at;
  if (layout.zip64) {
    const uint64_t rec_at = out.size() - base;
    Put32(out, 0x06064B50);
    // The size of what follows in this record: 2 + 2 + 4 + 4 bytes and four 8-byte fields make 44.
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    const uint64_t n = layout.zip64_count.value_or(layout.entries.size());
    Put64(out, n);
    Put64(out, n);
    Put64(out, dir_size);
    Put64(out, dir_at);
    Put32(out, 0x07064B50);
    Put32(out, 0);
    Put64(out, layout.locator_offset.value_or(rec_at));
    Put32(out, 1);
  }
  Bytes end = EndRecord(layout.count.value_or(static_cast<uint16_t>(layout.entries.size())),
                        layout.dir_size.value_or(static_cast<uint32_t>(dir_size)),
                        layout.dir_offset.value_or(static_cast<uint32_t>(dir_at)));
  // EndRecord leaves the comment length as zero in its last two bytes, 20 and 21. A 300-byte
  // comment stores 0x2C, 0x01.
  end[20] = layout.comment.size() & 0xFF;
  end[21] = static_cast<uint8_t>(layout.comment.size() >> 8);
  append(end);
  append(layout.comment);
  append(layout.trailing);
  return out;
}

}  // namespace ziptest
