// Opening an ALZ archive: the volume set joined into one range, the record stream walked
// into entries, names decoded into the item list.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/formats/ByteOrder.h"
#include "tq/alzegg/alz_archive.h"
#include "tq/alzegg/openers.h"
#include "tq/alzegg/reader_names.h"
#include "tq/core/name_decoding.h"
#include "tq/core/names.h"
#include "tq/core/time_convert.h"
#include "tq/ops/name_filters.h"

namespace tq {
namespace {

// Joins the volumes of an ALZ archive into one byte range and turns its record stream into entries
// and listed items. AlzArchive::open runs the steps in a fixed order: open_memory or open_volumes
// gives the reader its spans, parse walks the joined range into entries, and decode_names builds
// the items from them. The archive flags come last because they depend on what those steps left in
// damaged, incomplete and items. Heads of later volumes and tails that announce a further volume
// are left out of the spans, so file data split between volumes reads as one run.
constexpr int kLastVolume = 2599;  // .z98; a .z99 is never opened
constexpr uint64_t kTail = 16;

using plat::bytes::Le32;

bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A three-letter extension of a letter and two digits (already lower case).
bool names_volume(const std::string& ext) {
  return ext.size() == 3 && ext[0] >= 'a' && ext[0] <= 'z' && ext[1] >= '0' && ext[1] <= '9' &&
         ext[2] >= '0' && ext[2] <= '9';
}

struct VolumeNaming {
  std::string dir, stem;
  bool upper = false;
  bool is_volume = false;  // the path names a .a00-style volume
  bool is_alz = false;
};

// The stem is the base name without its dot and three-letter extension, and the first letter of
// the extension decides the case of all names built from it: "Set.A05" gives stem "Set" and upper,
// so its siblings are sought as "Set.ALZ" and "Set.A00". Any other name is kept whole as the stem.
VolumeNaming naming_of(const std::string& path) {
  VolumeNaming n;
  n.dir = dir_name(path);
  const std::string base = base_name(path);
  const std::string ext = ext_lower(base);
  n.is_alz = ext == "alz";
  n.is_volume = names_volume(ext);
  if (n.is_alz || n.is_volume) {
    n.stem = base.size() < 4 ? std::string() : base.substr(0, base.size() - 4);
    const char c = base.size() >= 3 ? base[base.size() - 3] : 0;
    n.upper = c >= 'A' && c <= 'Z';
  } else {
    n.stem = base;
  }
  return n;
}

// The 16-byte tail of a file: 0 none, else its closing mark.
uint32_t tail_of(const SpanReader& r, int file, uint64_t size) {
  // An 8-byte head and a 16-byte tail make 24 bytes, so a shorter file has no tail. A nonzero
  // result therefore also promises callers that size - kTail cannot wrap.
  if (size <= 23) return 0;
  uint8_t t[kTail];
  if (!r.pread_file(file, t, kTail, size - kTail)) return 0;
  if (Le32(t) != kAlzEnd1) return 0;
  return Le32(t + 12);
}

bool take(HeaderCursor& c, uint64_t n, uint8_t* dst) {
  if (!c.ensure(n)) return false;
  std::memcpy(dst, c.window.data() + (c.pos - c.window_start), static_cast<size_t>(n));
  c.pos += n;
  return true;
}

// Reads a little-endian number of w bytes, at most 8 or the buffer overflows; parse checks the
// width first. With w = 2 the bytes 34 12 build 0x12, then 0x1234.
bool sized(HeaderCursor& c, int w, uint64_t& out) {
  uint8_t b[8];
  if (!take(c, static_cast<uint64_t>(w), b)) return false;
  out = 0;
  for (int i = w - 1; i >= 0; --i) out = out << 8 | b[i];
  return true;
}

std::string method_text(const AlzEntry& e) {
  std::string m;
  switch (e.method) {
    case 0: m = "Store"; break;
    case 1: m = "BZip2"; break;
    case 2: m = "Deflate"; break;
    case 3: m = "Deflate (obfuscated)"; break;
    default: m = "Unknown"; break;
  }
  if (e.encrypted) m += " ZipCrypto";
  return m;
}

}  // namespace

// Index 0 is the .alz file and the rest count through a letter and two digits: 1 is .a00, 100 is
// .a99, 101 is .b00.
std::string alz_volume_name(const std::string& dir, const std::string& stem, bool upper, int i) {
  if (i == 0) return vol_join(dir, stem + (upper ? ".ALZ" : ".alz"));
  char ext[16];
  std::snprintf(ext, sizeof ext, ".%c%02d", static_cast<char>((upper ? 'A' : 'a') + (i - 1) / 100),
                (i - 1) % 100);
  return vol_join(dir, stem + ext);
}

tq_result open_alz(const OpenParams& params, std::unique_ptr<Archive>& out) {
  auto alz = std::make_unique<AlzArchive>();
  const tq_result r = alz->open(params);
  if (r != TQ_OK) return r;
  out = std::move(alz);
  return TQ_OK;
}

tq_result AlzArchive::open(const OpenParams& params) {
  path = params.path;
  memory = params.memory;
  memory_size = params.memory_size;
  requested_codepage = params.codepage;
  passwords.archive_name = params.path;
  if (!params.password.empty()) passwords.add(params.password, true, false);
  const tq_result opened = memory ? open_memory() : open_volumes(path);
  if (opened != TQ_OK) return opened;
  size = reader.disk_size();
  const tq_result parsed = parse();
  if (parsed != TQ_OK) return parsed;
  // Must follow parse, which fills entries, and precede the flags, since the encrypted flag is
  // read from the items built here.
  decode_names(requested_codepage);
  flags = 0;
  if (reader.files().size() >= 2) flags |= kArchiveMultiVolume;
  if (damaged || incomplete) flags |= kArchiveDamaged;
  for (const Item& item : items)
    if (item.flags & kItemEncrypted) flags |= kArchiveHasEncrypted;
  return TQ_OK;
}

tq_result AlzArchive::open_memory() {
  const int f = reader.open_memory(memory, memory_size);
  if (f < 0) return TQ_CANNOT_OPEN;
  if (memory_size < 4 || Le32(memory) != kAlzHead) return TQ_NOT_ARCHIVE;
  // A memory image has no sibling volumes to look for, so a tail announcing more means the archive
  // is incomplete; what is there is still listed.
  if (tail_of(reader, f, memory_size) == kAlzMore) {
    reader.add_span(f, 0, memory_size - kTail);
    incomplete = true;
  } else {
    reader.add_span(f, 0, memory_size);
  }
  return TQ_OK;
}

tq_result AlzArchive::open_volumes(const std::string& given) {
  const VolumeNaming n = naming_of(given);
  std::string first = given;
  // A set must be read from its .alz file, so a path to a later volume is redirected there when
  // that file exists.
  if (n.is_volume && !n.is_alz) {
    const std::string v0 = alz_volume_name(n.dir, n.stem, n.upper, 0);
    if (regular_file(v0)) first = v0;
  }
  const int f = reader.open_file(first);
  if (f < 0) return TQ_CANNOT_OPEN;
  opened_files = true;
  uint8_t head[4];
  const uint64_t size0 = reader.files()[static_cast<size_t>(f)].size;
  if (size0 < 4 || !reader.pread_file(f, head, 4, 0) || Le32(head) != kAlzHead) return TQ_NOT_ARCHIVE;
  const uint32_t tail = tail_of(reader, f, size0);
  if (tail == kAlzEnd2) {
    reader.add_span(f, 0, size0);
    return TQ_OK;
  }
  if (tail == kAlzMore) {
    reader.add_span(f, 0, size0 - kTail);
  } else {
    // Without a recognised tail the next volume's existence decides. The comparison with first
    // keeps a file that was itself opened as .a00 from being joined twice.
    const std::string v1 = alz_volume_name(n.dir, n.stem, n.upper, 1);
    reader.add_span(f, 0, size0);
    if (!(regular_file(v1) && v1 != first)) return TQ_OK;
  }
  for (int i = 1; i <= kLastVolume; ++i) {
    const std::string name = alz_volume_name(n.dir, n.stem, n.upper, i);
    const int v = regular_file(name) ? reader.open_file(name) : -1;
    // A gap in the set is not an open failure: entries before it remain usable, and incomplete
    // makes open flag the archive as damaged.
    if (v < 0) {
      incomplete = true;
      return TQ_OK;
    }
    const uint64_t len = reader.files()[static_cast<size_t>(v)].size;
    uint64_t skip = 0;
    // A later volume may repeat the 8-byte head, which would otherwise land in the middle of file
    // data. The length test keeps len - skip from going below zero.
    if (len > 7 && reader.pread_file(v, head, 4, 0) && Le32(head) == kAlzHead) skip = 8;
    if (len < 24 || tail_of(reader, v, len) != kAlzMore) {
      reader.add_span(v, skip, len - skip);
      return TQ_OK;
    }
    reader.add_span(v, skip, len - skip - kTail);
  }
  return TQ_OK;
}

tq_result AlzArchive::parse() {
  HeaderCursor c(&reader);
  uint32_t mark = 0;
  if (!c.u32(mark) || mark != kAlzHead) return TQ_NOT_ARCHIVE;
  c.pos = 8;
  const uint64_t total = reader.total();
  // The fixed fields of a file record take 13 bytes (4 + 2 + 1 + 4 + 1 + 1), so the range cannot
  // hold more than total / 13 records; a 1300-byte range gives a cap of 100.
  const uint64_t cap = std::min<uint64_t>(total / 13, 9999999);
  bool ended = false;
  while (c.pos < total && !ended) {
    if (!c.u32(mark)) {
      damaged = true;
      break;
    }
    if (mark == kAlzHead) {
      c.pos += 4;
      continue;
    }
    if (mark == kAlzMore) continue;
    if (mark == kAlzEnd1 || mark == kAlzEnd2 || mark == kAlzEnd3) {
      ended = true;
      break;
    }
    if (mark != kAlzFile || entries.size() > cap) {
      damaged = true;
      break;
    }
    AlzEntry e;
    uint16_t name_len = 0;
    uint8_t unused = 0;
    bool ok = c.u16(name_len) && c.u8(e.attribute) && c.u32(e.dos_time) && c.u8(e.descriptor) &&
              c.u8(unused);
    // The high four bits give the byte width of both size fields, the lowest bit says encrypted:
    // 0x21 means 2-byte sizes and a crypt header. Width 0 means the record has no method, CRC or
    // sizes at all.
    const int w = e.descriptor >> 4;
    if (ok && w > 0) {
      ok = (w == 1 || w == 2 || w == 4 || w == 8) && c.u8(e.method) && c.u8(unused) && c.u32(e.crc) &&
           sized(c, w, e.packed) && sized(c, w, e.unpacked);
    }
    ok = ok && name_len != 0;
    if (ok) {
      e.raw_name.resize(name_len);
      ok = take(c, name_len, reinterpret_cast<uint8_t*>(e.raw_name.data()));
    }
    e.encrypted = (e.descriptor & 0x01) != 0;
    // These 12 bytes come before data_offset and are not counted in packed.
    if (ok && e.encrypted) ok = take(c, 12, e.crypt_header);
    if (!ok) {
      damaged = true;
      break;
    }
    e.data_offset = c.pos;
    e.is_dir = (e.attribute & 0x10) != 0;
    const uint64_t packed = e.packed;
    entries.push_back(std::move(e));
    // Compared by subtraction: an 8-byte size added to the position could wrap round.
    if (packed > total - c.pos) {
      damaged = true;
      break;
    }
    c.pos += packed;
  }
  // Running out of records without an end mark counts as damage. An end mark with no entries
  // before it is a valid empty archive, whereas no mark and no entries is no archive.
  if (ended) return TQ_OK;
  damaged = true;
  return entries.empty() ? TQ_NOT_ARCHIVE : TQ_OK;
}

void AlzArchive::decode_names(int32_t cp) {
  std::vector<NameSource> sources(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) sources[i].raw = &entries[i].raw_name;
  int32_t page = 0;
  bool legacy = false;
  std::vector<std::string> names = decode_archive_names(sources, cp, page, &legacy);
  codepage = page;
  legacy_names = legacy;
  std::vector<uint64_t> sizes(entries.size());
  std::vector<bool> dirs(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const AlzEntry& e = entries[i];
    const std::string& decoded = names[i];
    // Looked up before the name is cleaned, because cleaning may drop the trailing separator.
    const bool slash = !decoded.empty() && (decoded.back() == '/' || decoded.back() == '\\');
    names[i] = clean_archive_name(decoded);
    if (names[i].empty()) names[i] = "noname-" + std::to_string(i + 1);
    const bool attr_dir = (e.attribute & 0x10) != 0;
    // The directory attribute wins. Without it a trailing slash makes a folder when the entry has
    // no data, so "a/" with 10 bytes starts out as a file. The attribute is read again instead of
    // is_dir, which an earlier run may have changed.
    dirs[i] = (attr_dir || !slash) ? attr_dir : e.unpacked == 0;
    sizes[i] = e.unpacked;
  }
  infer_dirs(names, sizes, dirs);
  items.assign(entries.size(), Item{});
  for (size_t i = 0; i < entries.size(); ++i) {
    AlzEntry& e = entries[i];
    e.is_dir = dirs[i];
    Item& item = items[i];
    item.path = std::move(names[i]);
    item.method = method_text(e);
    item.size = e.is_dir ? 0 : e.unpacked;
    item.packed_size = e.packed;
    item.mtime = dos_to_unix(e.dos_time);
    item.crc = e.crc;
    item.mode = 0;
    if (e.is_dir) {
      item.flags = kItemFolder;
    } else {
      if (e.encrypted) item.flags |= kItemEncrypted;
      // A zero CRC on an entry with data is taken as not stored, while for an empty entry zero is
      // the correct CRC.
      if (e.crc != 0 || e.unpacked == 0) item.flags |= kItemCrcKnown;
      if (e.method > 2) item.flags |= kItemForeignMethod;
    }
    if (is_mac_meta_name(item.path)) item.flags |= kItemMacMeta;
  }
}

// Packed bytes really present: with total 1000, data_offset 900 and packed 300 it is 100.
uint64_t AlzArchive::available(const AlzEntry& e) const {
  const uint64_t total = reader.total();
  return e.data_offset < total ? std::min(total - e.data_offset, e.packed) : 0;
}

}  // namespace tq
