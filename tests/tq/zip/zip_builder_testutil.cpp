#include "zip_builder_testutil.h"

#include <zlib.h>

#include <stdexcept>

namespace ziptest {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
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
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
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

Bytes Build(const Layout& layout) {
  Bytes out = layout.prefix;
  const size_t base = layout.offsets_count_prefix ? 0 : out.size();
  std::vector<uint64_t> offsets;
  for (const Entry& e : layout.entries) {
    offsets.push_back(out.size() - base);
    if (!e.write_local) continue;
    const uint64_t size = e.size.value_or(e.data.size());
    const uint64_t packed = e.packed_size.value_or(e.data.size());
    Put32(out, 0x04034B50);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, e.dos_time);
    Put32(out, e.crc);
    Put32(out, static_cast<uint32_t>(std::min<uint64_t>(packed, 0xFFFFFFFF)));
    Put32(out, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF)));
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, static_cast<uint16_t>(e.local_extra.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.local_extra.begin(), e.local_extra.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  out.insert(out.end(), layout.before_directory.begin(), layout.before_directory.end());
  const uint64_t dir_at = out.size() - base;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const Entry& e = layout.entries[i];
    const std::string& name = e.central_name.empty() ? e.name : e.central_name;
    const uint64_t size = e.size.value_or(e.data.size());
    const uint64_t packed = e.packed_size.value_or(e.data.size());
    Put32(out, 0x02014B50);
    Put16(out, e.made_by);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, e.dos_time);
    Put32(out, e.crc);
    Put32(out, static_cast<uint32_t>(std::min<uint64_t>(packed, 0xFFFFFFFF)));
    Put32(out, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF)));
    Put16(out, e.central_name_length.value_or(static_cast<uint16_t>(name.size())));
    Put16(out, static_cast<uint16_t>(e.central_extra.size()));
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, e.external);
    Put32(out, static_cast<uint32_t>(e.offset.value_or(offsets[i])));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), e.central_extra.begin(), e.central_extra.end());
  }
  const uint64_t dir_size = out.size() - base - dir_at;
  if (layout.zip64) {
    const uint64_t rec_at = out.size() - base;
    Put32(out, 0x06064B50);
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
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  const uint16_t count = layout.count.value_or(static_cast<uint16_t>(layout.entries.size()));
  Put16(out, count);
  Put16(out, count);
  Put32(out, layout.dir_size.value_or(static_cast<uint32_t>(dir_size)));
  Put32(out, layout.dir_offset.value_or(static_cast<uint32_t>(dir_at)));
  Put16(out, static_cast<uint16_t>(layout.comment.size()));
  out.insert(out.end(), layout.comment.begin(), layout.comment.end());
  out.insert(out.end(), layout.trailing.begin(), layout.trailing.end());
  return out;
}

}  // namespace ziptest
