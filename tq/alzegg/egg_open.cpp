// Opening an EGG archive: the .volN set joined into one range, the header chain scanned
// into entries, blocks and encryption records (damage bridged by a search for the next file
// header), parent ids and legacy names turned into item paths.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/formats/ByteOrder.h"
#include "tq/alzegg/egg_archive.h"
#include "tq/alzegg/openers.h"
#include "tq/alzegg/reader_names.h"
#include "tq/core/checksum.h"
#include "tq/core/codepage.h"
#include "tq/core/name_decoding.h"
#include "tq/core/names.h"
#include "tq/core/time_convert.h"
#include "tq/core/unicode.h"
#include "tq/ops/name_filters.h"

namespace tq {
namespace {

constexpr int kMaxVolumes = 99999;
// A volume's header fields must all end within these first bytes; read_vol_head rejects a volume
// whose field chain runs past them.
constexpr uint64_t kHeadRead = 65536;
constexpr uint64_t kCommentMax = 1048576;
constexpr uint64_t kNameMax = 65536;
constexpr uint64_t kResyncMax = 100000;
constexpr int kSkipMax = 64;
constexpr int kParentSteps = 256;

using plat::bytes::Le16;
using plat::bytes::Le32;

bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A frame's flags and payload after its mark; the payload must fit before the end.
bool read_frame(HeaderCursor& c, uint8_t& flags, uint64_t& size) {
  if (!c.u8(flags)) return false;
  if (flags & 1) {
    uint32_t s = 0;
    if (!c.u32(s)) return false;
    size = s;
  } else {
    uint16_t s = 0;
    if (!c.u16(s)) return false;
    size = s;
  }
  return size <= c.reader->total() - c.pos;
}

// Copies n bytes out of the cursor's window and steps over them. ensure must come first, since the
// window's start and contents are only right for c.pos after it; when it fails, neither dst nor
// the position is changed here.
bool take(HeaderCursor& c, uint64_t n, void* dst) {
  if (!c.ensure(n)) return false;
  std::memcpy(dst, c.window.data() + (c.pos - c.window_start), static_cast<size_t>(n));
  c.pos += n;
  return true;
}

const char* method_name(uint8_t m) {
  static const char* const names[] = {"Store", "Deflate", "BZip2", "AZO", "LZMA"};
  return m < 5 ? names[m] : "Unknown";
}

const char* cipher_name(uint32_t m) {
  switch (m) {
    case 0: return "ZipCrypto";
    case 1: return "AES-128";
    case 2: return "AES-256";
    case 5:
    case 16: return "LEA-128";
    case 6:
    case 32: return "LEA-256";
    default: return "unknown encryption";
  }
}

struct VolumeNaming {
  std::string dir, stem, vol_word, extension;
  int width = 1;
  bool is_volume = false;
  std::string base;
  bool low_egg = false;
};

// Splits a path so that volume_name can build its siblings. "Set.vol003.egg" gives stem "Set",
// word ".vol", extension ".egg" and width 3, because the number starts with a zero; "Set.vol1.egg"
// gives width 1, so no padding. Matching is done on the lowercased name, but the pieces are cut
// from the original one, which keeps their case for file systems that tell it apart.
VolumeNaming naming_of(const std::string& path) {
  VolumeNaming n;
  n.dir = dir_name(path);
  n.base = base_name(path);
  const std::string low = lower_ascii(n.base);
  n.low_egg = ends_with(low, ".egg");
  if (n.low_egg) {
    size_t first = low.size() - 4;
    while (first > 0 && low[first - 1] >= '0' && low[first - 1] <= '9') --first;
    const size_t digits = low.size() - 4 - first;
    if (digits >= 1 && first >= 4 && low.compare(first - 4, 4, ".vol") == 0) {
      n.is_volume = true;
      n.stem = n.base.substr(0, first - 4);
      n.vol_word = n.base.substr(first - 4, 4);
      n.extension = n.base.substr(n.base.size() - 4);
      n.width = n.base[first] == '0' ? static_cast<int>(digits) : 1;
    }
  }
  return n;
}

// Three forms for volume 2: "a.vol1.egg" becomes "a.vol2.egg", a plain "a.egg" becomes
// "a.vol2.egg", and a name without the .egg ending, such as "a.exe", becomes "a.exe.vol2.egg".
std::string volume_name(const VolumeNaming& n, int i) {
  char number[32];
  std::snprintf(number, sizeof number, "%0*d", n.width, i);
  std::string name;
  if (n.is_volume) {
    name = n.stem + n.vol_word + number + n.extension;
  } else if (n.low_egg) {
    name = n.base.substr(0, n.base.size() - 4) + ".vol" + number + n.base.substr(n.base.size() - 4);
  } else {
    name = n.base + ".vol" + number + ".egg";
  }
  return vol_join(n.dir, name);
}

}  // namespace

// Marks of records that carry a flags byte and a size, so that even an uninteresting one can be
// stepped over with read_frame. File, block, archive and end marks are not among them and need
// their own handling.
bool egg_extra_mark(uint32_t m) {
  return m == kEggName || m == kEggComment || m == kEggWindows || m == kEggPosix || m == kEggEncrypt ||
         m == kEggEncrypt2 || m == kEggSolid || m == kEggSplit || m == kEggDummy || m == kEggFiller;
}

size_t egg_lea_key(uint32_t m) { return (m == 5 || m == 16) ? 16 : (m == 6 || m == 32) ? 32 : 0; }

// Zero means the method has no salted layout; parse_encrypt then leaves the record incomplete,
// unless it is method 0, which it handles apart.
size_t egg_salt_size(uint32_t m) {
  if (m == 1 || m == 5 || m == 16) return 8;
  if (m == 2 || m == 6 || m == 32) return 16;
  return 0;
}

// The caller's pointer is set only after a full success, so a failed open leaves out as it was.
tq_result open_egg(const OpenParams& params, std::unique_ptr<Archive>& out) {
  auto egg = std::make_unique<EggArchive>();
  const tq_result r = egg->open(params);
  if (r != TQ_OK) return r;
  out = std::move(egg);
  return TQ_OK;
}

// The steps depend on each other: the volumes must be joined before the size is taken and the
// records parsed, and finish_entries must settle folders, sizes and archive flags before
// decode_names turns them into items.
tq_result EggArchive::open(const OpenParams& params) {
  path = params.path;
  passwords.archive_name = params.path;
  memory = params.memory;
  memory_size = params.memory_size;
  if (!params.password.empty()) passwords.add(params.password, true, false);
  requested_codepage = params.codepage;
  const tq_result opened = memory ? open_memory() : open_volumes(path);
  if (opened != TQ_OK) return opened;
  size = reader.disk_size();
  const tq_result parsed = parse();
  if (parsed != TQ_OK) return parsed;
  finish_entries();
  decode_names(requested_codepage);
  return TQ_OK;
}

// Walks the header fields of one physical file, before it joins the range. The result counts as
// valid only if the chain ends properly inside the bytes read. data_offset is where the records
// begin: with a 14-byte header, one split field of 4 + 1 + 2 + 8 bytes and an end mark, the fields
// end at 29 and data_offset is 33.
EggArchive::VolHead EggArchive::read_vol_head(int file) const {
  VolHead h;
  const uint64_t fsize = reader.files()[static_cast<size_t>(file)].size;
  const uint64_t n = std::min(fsize, kHeadRead);
  if (n < 14) return h;
  std::vector<uint8_t> b(static_cast<size_t>(n));
  if (!reader.pread_file(file, b.data(), n, 0) || Le32(b.data()) != kEggHead) return h;
  if (n < 18) return h;
  h.header_id = Le32(b.data() + 6);
  uint64_t p = 14;
  for (;;) {
    const uint32_t mark = Le32(b.data() + p);
    if (mark == kEggEnd) {
      h.data_offset = p + 4;
      break;
    }
    if (!egg_extra_mark(mark)) {
      // A mark that is no header field already belongs to the records, so the offset stays on it
      // instead of passing it.
      h.data_offset = p;
      break;
    }
    uint64_t q = p + 4;
    if (q + 1 > n) return VolHead{};
    const uint8_t flags = b[static_cast<size_t>(q++)];
    const uint64_t width = (flags & 1) ? 4 : 2;
    if (width > n - q) return VolHead{};
    const uint64_t size = width == 4 ? Le32(b.data() + q) : Le16(b.data() + q);
    q += width;
    if (size > n - q) return VolHead{};
    if (mark == kEggSplit && size >= 8) {
      h.prev_id = Le32(b.data() + q);
      h.next_id = Le32(b.data() + q + 4);
      h.split = true;
    }
    if (mark == kEggSolid) h.solid = true;
    p = q + size;
    // Keeps the rule the loop starts from: four readable bytes at p. The check for 18 bytes above
    // does the same for the first round.
    if (n - p < 4) return VolHead{};
  }
  h.valid = true;
  return h;
}

tq_result EggArchive::open_memory() {
  const int f = reader.open_memory(memory, memory_size);
  if (f < 0) return TQ_CANNOT_OPEN;
  const VolHead h = read_vol_head(f);
  if (!h.valid) return TQ_NOT_ARCHIVE;
  reader.add_span(f, 0, memory_size);
  // A memory buffer has no sibling files to look for, so a following volume named in the split
  // field is known to be missing at once.
  if (h.split && h.next_id != 0) {
    multi_volume = true;
    volume_missing = true;
  }
  return TQ_OK;
}

// Starts from volume 1 when it exists, whichever volume was given, then follows the chain for as
// long as each header names a next id. A gap or an unreadable header stops the joining but not the
// opening: what was found so far stays usable and volume_missing is set.
tq_result EggArchive::open_volumes(const std::string& given) {
  const VolumeNaming n = naming_of(given);
  std::string first = given;
  if (n.is_volume) {
    const std::string v1 = volume_name(n, 1);
    if (regular_file(v1)) first = v1;
  }
  const int f = reader.open_file(first);
  if (f < 0) return TQ_CANNOT_OPEN;
  opened_files = true;
  VolHead h = read_vol_head(f);
  if (!h.valid) return TQ_NOT_ARCHIVE;
  reader.add_span(f, 0, reader.files()[static_cast<size_t>(f)].size);
  if (!(h.split && h.next_id != 0)) return TQ_OK;
  multi_volume = true;
  for (int i = 2; i <= kMaxVolumes && h.split && h.next_id != 0; ++i) {
    const std::string name = volume_name(n, i);
    const int v = regular_file(name) ? reader.open_file(name) : -1;
    if (v < 0) {
      volume_missing = true;
      break;
    }
    h = read_vol_head(v);
    if (!h.valid) {
      volume_missing = true;
      break;
    }
    const uint64_t len = reader.files()[static_cast<size_t>(v)].size;
    // Volume 1 enters the range whole, as the parser wants its archive header; later ones enter
    // from data_offset, so records and block data run on across the seam. The min keeps the length
    // at zero instead of wrapping if the offset lies past the file's end.
    reader.add_span(v, h.data_offset, len - std::min(len, h.data_offset));
  }
  return TQ_OK;
}

// Reads one encryption record whose payload is s bytes at p, and leaves the cursor at the record's
// true end, which may differ from p + s. Callers must therefore not move it to p + s afterwards. A
// record too short for its method keeps complete unset, which unsupported() later reports.
void EggArchive::parse_encrypt(HeaderCursor& c, uint64_t p, uint64_t s, EggCrypt& r) const {
  const uint64_t total = reader.total();
  c.pos = p;
  if (s == 0) return;
  uint8_t method = 0;
  if (!c.u8(method)) {
    c.pos = p + s;
    return;
  }
  r.method = method;
  uint64_t expected = s;
  if (method == 0) {
    // One method byte, 12 header bytes and a 4-byte check value.
    expected = 17;
    if (s > 16 && take(c, 12, r.zip_header) && c.u32(r.zip_crc)) r.complete = true;
  } else if (const size_t salt = egg_salt_size(method); salt != 0) {
    // Payload length by salt size: 1 + 8 + 12 = 21, or 1 + 16 + 12 = 29.
    expected = 1 + salt + 12;
    if (s >= salt + 11 && take(c, salt, r.salt) && c.u16(r.verifier)) r.complete = true;
    if (r.complete && s >= expected && take(c, sizeof r.code, r.code)) r.has_code = true;
  }
  // An end is believed if it is the end of the range or if a known mark follows it.
  auto accepted = [&](uint64_t q) {
    if (q <= p || q > total) return false;
    if (q == total) return true;
    uint8_t b[4];
    if (!reader.pread(b, 4, q)) return false;
    const uint32_t m = Le32(b);
    return m == kEggBlock || m == kEggFile || m == kEggEnd || m == kEggHead || egg_extra_mark(m);
  };
  // Some writers count the frame's own 7-byte head in its size.
  uint64_t end = p + s;
  // Tried in order: the stated size, the size less 7, then the length the method implies. A
  // 21-byte payload stated as 28 has no mark at p + 28 but one at p + 21, so the second wins.
  // Testing s >= 7 first keeps the subtraction from wrapping. If nothing fits, the stated size
  // stands.
  if (!accepted(end)) {
    if (s >= 7 && accepted(p + s - 7))
      end = p + s - 7;
    else if (accepted(p + expected))
      end = p + expected;
  }
  c.pos = end;
}

// Returns the position of the next file header at or after from, or -1. The mark alone could turn
// up by chance in packed data, so a hit also needs a known mark 16 bytes on, right behind the
// 4-byte mark, 4-byte id and 8-byte length. A header followed by anything else is passed over.
int64_t EggArchive::scan_file_header(uint64_t from) const {
  const uint64_t total = reader.total();
  if (from > total || total - from < 24) return -1;
  std::vector<uint8_t> w;
  for (uint64_t at = from;;) {
    const uint64_t n = std::min<uint64_t>(total - at, 1048576);
    w.resize(static_cast<size_t>(n));
    if (!reader.pread(w.data(), n, at)) return -1;
    for (uint64_t i = 0; i + 4 <= n; ++i) {
      // memchr jumps straight to bytes that could start the mark; the full four-byte comparison
      // comes after it.
      const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(w.data() + i, 0xE3, static_cast<size_t>(n - i)));
      if (!hit) break;
      i = static_cast<uint64_t>(hit - w.data());
      if (i + 4 > n) break;
      if (Le32(hit) != kEggFile || total - (at + i) < 24) continue;
      uint8_t b[4];
      if (!reader.pread(b, 4, at + i + 16)) continue;
      const uint32_t m = Le32(b);
      if (m == kEggBlock || m == kEggEnd || egg_extra_mark(m)) return static_cast<int64_t>(at + i);
    }
    if (at + n >= total) return -1;
    // Windows overlap by 23 bytes, so a mark cut by the end of one window is whole in the next.
    // The step still moves forward, because a window that does not reach the end of the range is a
    // full 1048576 bytes.
    at = at + n - 23;
  }
}

// The walk over the records after the archive header: files with their extra fields,
// blocks, repeated volume headers, and damage passed over to the next file header.
struct EggArchive::Parser {
  // The total and the volume test are fixed here, so every span must be in the reader before a
  // Parser is made.
  explicit Parser(EggArchive& archive)
      : a(archive), c(&archive.reader), total(archive.reader.total()), volumes(archive.reader.files().size() > 1) {}

  bool archive_header();
  // One record at the cursor; false ends the walk.
  bool record();
  tq_result finish();

 private:
  bool tail_rule();
  bool resync(uint64_t from);
  void extra_frame(uint32_t mark);
  void volume_header();
  bool file_header();
  bool file_field(uint32_t mark);
  bool name_field();
  bool block_header();
  void skip_block_padding();
  bool unknown_mark();

  EggArchive& a;
  HeaderCursor c;
  const uint64_t total;
  const bool volumes;
  // Flags and size of the frame read last; each read_frame overwrites them, so they are good only
  // until the next one.
  uint8_t flags = 0;
  uint64_t size = 0;
  uint64_t cap = 0;
  uint64_t resyncs = 0;
  int skips = 0;
  bool end_seen = false;
  // Points into the entries vector and goes stale when that grows; file_header sets it anew after
  // each append, and resync clears it.
  EggEntry* current = nullptr;

  friend class EggArchive;
};

// The archive header's extra fields: encryption, comment, split and solid marks.
bool EggArchive::Parser::archive_header() {
  uint32_t mark = 0;
  if (!c.ensure(14) || !c.u32(mark) || mark != kEggHead) return false;
  c.pos = 14;
  for (int i = 0; i < 4096; ++i) {
    if (!c.u32(mark)) {
      a.damaged = true;
      break;
    }
    if (mark == kEggBlock || mark == kEggFile) {
      // Handed back unread, so that record() meets the first file or block mark itself.
      c.pos -= 4;
      break;
    }
    if (mark == kEggEnd) break;
    if (!read_frame(c, flags, size)) {
      a.damaged = true;
      break;
    }
    const uint64_t p = c.pos;
    if (mark == kEggEncrypt || mark == kEggEncrypt2) {
      EggCrypt r;
      a.parse_encrypt(c, p, size, r);
      a.crypts.push_back(r);
      a.archive_crypt = static_cast<int32_t>(a.crypts.size() - 1);
      // parse_encrypt has already placed the cursor, so the jump to p + size below must be
      // skipped.
      continue;
    }
    if (mark == kEggComment) {
      a.comment_flags = flags;
      a.raw_comment.resize(static_cast<size_t>(std::min(size, kCommentMax)));
      take(c, a.raw_comment.size(), a.raw_comment.data());
    } else if (mark == kEggSplit) {
      a.multi_volume = true;
    } else if (mark == kEggSolid) {
      a.solid = true;
    }
    c.pos = p + size;
  }
  // A file header takes at least 4 + 4 + 8 = 16 bytes, so 1600 bytes cannot hold more than 100 of
  // them. The bound keeps damaged input from filling memory with entries.
  cap = std::min<uint64_t>(total / 16, 9999999);
  return true;
}

// A span's last few bytes cannot hold a record (volume tails).
bool EggArchive::Parser::tail_rule() {
  if (!volumes || c.pos >= total) return false;
  const uint64_t end = a.reader.span_end(c.pos);
  const uint64_t rest = end - c.pos;
  // The smallest frame is 4 + 1 + 2 = 7 bytes. Only a bare end mark is shorter, and it is looked
  // for next so that it isn't skipped with the tail.
  if (rest >= 7) return false;
  if (rest >= 4) {
    uint8_t b[4];
    if (a.reader.pread(b, 4, c.pos) && Le32(b) == kEggEnd) return false;
  }
  c.pos = end;
  return true;
}

// Damage: on to the next plausible file header, or the end of the scan.
bool EggArchive::Parser::resync(uint64_t from) {
  a.damaged = true;
  // A solid archive is not resumed: its entries are cut from one stream by adding up all lengths
  // before them, so a lost stretch would shift everything after it.
  if (a.solid || resyncs >= kResyncMax) return false;
  const int64_t hit = a.scan_file_header(from);
  if (hit < 0) return false;
  ++resyncs;
  c.pos = static_cast<uint64_t>(hit);
  current = nullptr;
  return true;
}

bool EggArchive::Parser::record() {
  // Repeated because the span reached by one skip may itself be too short for a record.
  while (tail_rule()) {
  }
  if (c.pos >= total) return false;
  uint32_t mark = 0;
  if (!c.u32(mark)) {
    a.damaged = true;
    return false;
  }
  if (mark == kEggEnd) {
    // The walk goes on after an end mark, since more files may follow. finish() asks whether an
    // end mark was seen, and unknown_mark takes foreign bytes behind one as the normal end.
    end_seen = true;
    return true;
  }
  if (egg_extra_mark(mark)) {
    if (!read_frame(c, flags, size)) {
      a.damaged = true;
      return false;
    }
    extra_frame(mark);
    return true;
  }
  if (mark == kEggHead) {
    volume_header();
    return true;
  }
  if (mark == kEggFile) return file_header();
  if (mark == kEggBlock) return block_header();
  return unknown_mark();
}

// An extra field outside a file header: only the first comment is kept.
void EggArchive::Parser::extra_frame(uint32_t mark) {
  if (mark == kEggComment && a.raw_comment.empty()) {
    a.comment_flags = flags;
    const uint64_t p = c.pos;
    a.raw_comment.resize(static_cast<size_t>(std::min(size, kCommentMax)));
    take(c, a.raw_comment.size(), a.raw_comment.data());
    c.pos = p;
  }
  c.pos += size;
}

// The archive header again at the start of a volume, with its extra fields.
void EggArchive::Parser::volume_header() {
  // The mark is already read; 10 more bytes complete the 14-byte header.
  c.pos += 10;
  for (int i = 0; i < 64; ++i) {
    uint32_t m = 0;
    const uint64_t at = c.pos;
    if (!c.u32(m)) break;
    if (m == kEggEnd) break;
    if (!egg_extra_mark(m) || !read_frame(c, flags, size)) {
      c.pos = at;
      break;
    }
    c.pos += size;
  }
}

// Appends an entry, then reads its fields up to an end mark or the next file or block mark. When
// the fields are broken the entry stays with what was read so far, and the walk resumes at the
// next header if resync finds one.
bool EggArchive::Parser::file_header() {
  if (a.entries.size() > cap) {
    a.damaged = true;
    return false;
  }
  a.entries.emplace_back();
  current = &a.entries.back();
  if (!c.u32(current->id) || !c.u64(current->length)) {
    a.damaged = true;
    return false;
  }
  bool extras_error = false;
  for (int step = 0; step < 65536; ++step) {
    if (tail_rule()) continue;
    uint32_t m = 0;
    if (!c.u32(m)) {
      extras_error = true;
      break;
    }
    // An earlier end mark no longer counts once another file has begun, so an archive cut off
    // after this point is seen as damaged.
    end_seen = false;
    if (m == kEggBlock || m == kEggFile) {
      c.pos -= 4;
      break;
    }
    if (m == kEggEnd) break;
    if (!read_frame(c, flags, size) || !file_field(m)) {
      extras_error = true;
      break;
    }
  }
  return !extras_error || resync(c.pos + 1);
}

// One extra field of a file header, its frame read; false when it is broken.
bool EggArchive::Parser::file_field(uint32_t m) {
  const uint64_t p = c.pos;
  if (m == kEggPosix && size >= 20) {
    uint32_t ignored = 0;
    uint64_t t = 0;
    if (c.u32(current->mode) && c.u32(ignored) && c.u32(ignored) && c.u64(t)) {
      current->mtime = t;
      current->has_posix = true;
    }
  } else if (m == kEggWindows && size >= 9) {
    if (c.u64(current->filetime) && c.u8(current->attributes)) current->has_windows = true;
  } else if (m == kEggName) {
    if (!name_field()) return false;
  } else if (m == kEggEncrypt) {
    EggCrypt r;
    a.parse_encrypt(c, p, size, r);
    a.crypts.push_back(r);
    current->crypt = static_cast<int32_t>(a.crypts.size() - 1);
    return true;  // the record places the cursor itself
  }
  // Measured from the payload's start, so it holds whether the field was read in full, in part or
  // not at all.
  c.pos = p + size;
  return true;
}

// The name field: a legacy code page and a parent folder first when its flags say so.
bool EggArchive::Parser::name_field() {
  current->name_flags = flags;
  uint64_t left = size;
  if (flags & 0x08) {
    if (left < 2 || !c.u16(current->locale)) return false;
    left -= 2;
  }
  if (flags & 0x10) {
    if (left < 4 || !c.u32(current->parent_id)) return false;
    current->has_parent = true;
    left -= 4;
  }
  if (left <= kNameMax) {
    current->raw_name.resize(static_cast<size_t>(left));
    if (!take(c, left, current->raw_name.data())) return false;
  }
  return true;
}

// The 14 bytes are method, hint and three 4-byte values; the data starts only after the padding.
// The block is recorded before its size is checked, so one cut off by the end of the range stays
// listed, and available() tells how much of it is there.
bool EggArchive::Parser::block_header() {
  EggBlock b;
  uint8_t hint = 0;
  if (!c.ensure(14) || !c.u8(b.method) || !c.u8(hint) || !c.u32(b.unpacked) || !c.u32(b.packed) || !c.u32(b.crc)) {
    a.damaged = true;
    return false;
  }
  skip_block_padding();
  b.data_pos = c.pos;
  if (a.solid) {
    const std::vector<EggBlock>& sb = a.solid_blocks;
    // Each solid block starts where the one before it ends in the unpacked stream: sizes 100 and
    // 50 give offsets 0 and 100, and a third block starts at 150.
    b.stream_offset = sb.empty() ? 0 : sb.back().stream_offset + sb.back().unpacked;
    a.solid_blocks.push_back(b);
  } else if (current) {
    current->blocks.push_back(b);
  }
  // Compared by subtraction: the position plus a size read from the file could wrap.
  if (b.data_pos > total || b.packed > total - b.data_pos) return resync(b.data_pos);
  c.pos = b.data_pos + b.packed;
  return true;
}

// Between a block header and its data: end marks, dummy and filler frames, and a volume's
// last bytes before an end mark in the next.
void EggArchive::Parser::skip_block_padding() {
  for (int i = 0; i < 64; ++i) {
    if (volumes) {
      const uint64_t end = a.reader.span_end(c.pos);
      uint8_t here[4], there[4];
      // Skips a tail of at most 6 bytes only if it holds no end mark itself and the next span
      // opens with one. Otherwise those bytes may already be block data and must stay.
      if (end > c.pos && end - c.pos <= 6 && end < total && !(a.reader.pread(here, 4, c.pos) && Le32(here) == kEggEnd) &&
          a.reader.pread(there, 4, end) && Le32(there) == kEggEnd) {
        c.pos = end;
        continue;
      }
    }
    const uint64_t at = c.pos;
    uint32_t m = 0;
    if (!c.u32(m)) break;
    if (m == kEggEnd) break;
    if ((m == kEggDummy || m == kEggFiller) && read_frame(c, flags, size)) {
      c.pos += size;
      continue;
    }
    // What was read is the start of the block's data, so the cursor goes back to it.
    c.pos = at;
    break;
  }
}

// A mark no record has: the next volume, the end after an end mark, or damage.
bool EggArchive::Parser::unknown_mark() {
  const uint64_t at = c.pos - 4;
  const uint64_t end = a.reader.span_end(at);
  // In a set, a strange mark sends the walk to the next volume before anything is called damage.
  // The limit on such skips holds for the whole walk.
  if (volumes && end < total && skips < kSkipMax) {
    ++skips;
    c.pos = end;
    return true;
  }
  if (end_seen) return false;
  // One byte past the bad mark, so the search cannot stop at the same place again.
  return resync(at + 1);
}

tq_result EggArchive::Parser::finish() {
  if (c.pos > total || !end_seen) a.damaged = true;
  // Damage with no entry at all means this was no archive. The missing volume is looked at only
  // afterwards, so it marks the archive damaged without being a reason to refuse it.
  if (a.entries.empty() && a.damaged) return TQ_NOT_ARCHIVE;
  if (a.volume_missing) a.damaged = true;
  return TQ_OK;
}

tq_result EggArchive::parse() {
  Parser parser(*this);
  if (!parser.archive_header()) return TQ_NOT_ARCHIVE;
  while (parser.c.pos < parser.total && parser.record()) {
  }
  return parser.finish();
}

// Settles type, size and solid offset from the raw records. In a solid archive, lengths 10 and 5
// with a folder between them give offsets 0, 10 and 10, as the folder takes nothing from the
// stream. Otherwise the sum of the blocks' unpacked sizes wins over the header's length, which
// serves only entries without blocks.
void EggArchive::finish_entries() {
  uint64_t offset = 0, sizes = 0;
  for (EggEntry& e : entries) {
    const bool empty = e.length == 0 && e.blocks.empty();
    if (e.has_windows && (e.attributes & 0x80)) {
      e.folder = true;
    } else if (e.has_posix && (e.mode & 0xF000) == 0x4000) {
      e.folder = true;
    } else {
      e.folder = e.has_windows && (e.attributes & 0x40) && empty;
    }
    if (!e.raw_name.empty() && (e.raw_name.back() == '\\' || e.raw_name.back() == '/') && empty) e.folder = true;
    e.link = !e.folder && e.has_posix && (e.mode & 0xF000) == 0xA000;
    if (e.folder) {
      if (solid) {
        e.size = 0;
        e.stream_offset = offset;
      } else {
        e.size = 0;
        for (const EggBlock& b : e.blocks) e.size += b.unpacked;
      }
    } else if (solid) {
      e.size = e.length;
      e.stream_offset = offset;
      offset += e.length;
      sizes += e.length;
    } else {
      // An entry without its own record falls under the archive's. Solid archives leave this to
      // solid_crypt().
      if (e.crypt < 0) e.crypt = archive_crypt;
      if (e.blocks.empty()) {
        e.size = e.length;
      } else {
        e.size = 0;
        for (const EggBlock& b : e.blocks) e.size += b.unpacked;
      }
    }
  }
  if (solid) {
    uint64_t stream = 0;
    // The blocks must unpack to exactly what the entries claim; if not, some entry would be cut
    // from the wrong place, so the archive is marked damaged.
    for (const EggBlock& b : solid_blocks) stream += b.unpacked;
    if (stream != sizes) damaged = true;
  }
  flags = 0;
  if (solid) flags |= kArchiveSolid;
  if (multi_volume || reader.files().size() > 1) flags |= kArchiveMultiVolume;
  if (damaged) flags |= kArchiveDamaged;
}

// Builds names, paths, items and the comment from the parsed entries, which keep their raw bytes.
// Items, the comment and the encrypted flag are reset here and filled afresh; the other archive
// flags from finish_entries are kept.
void EggArchive::decode_names(int32_t cp) {
  const size_t n = entries.size();
  std::vector<NameSource> sources(n);
  for (size_t i = 0; i < n; ++i) {
    sources[i].raw = &entries[i].raw_name;
    sources[i].utf8_flag = !(entries[i].name_flags & 0x08);
    if (entries[i].name_flags & 0x08) sources[i].codepage = entries[i].locale;
  }
  int32_t page = 0;
  bool legacy = false;
  std::vector<std::string> names = decode_archive_names(sources, cp, page, &legacy);
  legacy_names = legacy;
  std::vector<bool> folder(n), link(n);
  for (size_t i = 0; i < n; ++i) {
    EggEntry& e = entries[i];
    folder[i] = e.folder;
    link[i] = e.link;
    // In code pages such as Shift_JIS the byte of a backslash can be the second half of a
    // character, so the raw test in finish_entries may have taken a file for a folder. The decoded
    // name now decides, then the Windows attributes, then the POSIX mode.
    if (!e.raw_name.empty() && e.raw_name.back() == '\\' && e.length == 0 && e.blocks.empty()) {
      const std::string& d = names[i];
      link[i] = false;
      if (!d.empty() && (d.back() == '\\' || d.back() == '/')) {
        folder[i] = true;
      } else if (e.has_windows && e.attributes >= 0x40) {
        folder[i] = true;
      } else if (e.has_posix) {
        folder[i] = (e.mode & 0xF000) == 0x4000;
        link[i] = (e.mode & 0xF000) == 0xA000;
      } else {
        folder[i] = false;
      }
    }
    if (names[i].empty() && e.raw_name.empty()) names[i] = "noname-" + std::to_string(i + 1);
    names[i] = clean_archive_name(names[i]);
  }

  // Paths from parent ids: the first entry with an id stands for it.
  std::map<uint32_t, size_t> by_id;
  for (size_t i = 0; i < n; ++i) by_id.emplace(entries[i].id, i);
  std::vector<std::string> paths(n);
  std::vector<uint8_t> state(n, 0);  // 0 not yet, 1 on the current walk, 2 finished
  std::vector<size_t> walk;
  // Climbs from an entry to its topmost parent, then names the walk from the top down. For c in b
  // in a, the walk is c, b, a and the paths come out as "a", "a/b" and "a/b/c". Finished entries
  // lend their path to later walks, so no chain is climbed twice.
  for (size_t start = 0; start < n; ++start) {
    if (state[start] == 2) continue;
    walk.clear();
    size_t at = start;
    std::string prefix;
    for (;;) {
      walk.push_back(at);
      state[at] = 1;
      const EggEntry& e = entries[at];
      if (!e.has_parent) break;
      auto it = by_id.find(e.parent_id);
      // An unknown parent, or an entry that is its own parent, makes this entry the top of the
      // path.
      if (it == by_id.end() || it->second == at) break;
      const size_t up = it->second;
      if (state[up] == 2) {
        prefix = paths[up];
        break;
      }
      // A loop, or a chain too deep: the entry met there starts the path with its own name.
      if (state[up] == 1 || walk.size() > static_cast<size_t>(kParentSteps)) {
        prefix = names[up];
        break;
      }
      at = up;
    }
    for (size_t k = walk.size(); k-- > 0;) {
      const size_t i = walk[k];
      paths[i] = prefix.empty() ? names[i] : prefix + "/" + names[i];
      prefix = paths[i];
      state[i] = 2;
    }
  }

  codepage = page;
  std::vector<uint64_t> sizes(n);
  for (size_t i = 0; i < n; ++i) sizes[i] = entries[i].blocks.empty() ? entries[i].length : entries[i].size;
  infer_dirs(paths, sizes, folder);

  flags &= ~kArchiveHasEncrypted;
  items.assign(n, Item{});
  const int32_t sc = solid_crypt();
  for (size_t i = 0; i < n; ++i) {
    EggEntry& e = entries[i];
    // infer_dirs was given the folder list, so it is read only after that call; a folder is never
    // a link as well.
    if (folder[i]) link[i] = false;
    e.folder = folder[i];
    e.link = link[i];
    Item& item = items[i];
    item.path = paths[i];
    item.size = e.folder ? 0 : e.size;
    for (const EggBlock& b : e.blocks) item.packed_size += b.packed;
    // The Windows time is preferred; the POSIX one serves when there is no Windows time or it is
    // zero.
    if (e.has_windows && e.filetime != 0)
      item.mtime = local_filetime_to_unix(e.filetime);
    else if (e.has_posix)
      item.mtime = static_cast<int64_t>(e.mtime);
    item.mode = e.has_posix ? e.mode : 0;
    if (e.folder) item.flags |= kItemFolder;
    if (e.link) item.flags |= kItemSymlink;
    const int32_t crypt = solid ? sc : e.crypt;
    if (crypt >= 0 && !e.folder) {
      item.flags |= kItemEncrypted;
      flags |= kArchiveHasEncrypted;
    }
    if (!e.folder && !solid && !e.blocks.empty()) {
      uint32_t crc = e.blocks[0].crc;
      // Joins the block checksums into that of the whole file without unpacking, given the length
      // of each block added. Solid blocks are left out because they belong to the shared stream
      // and not to one entry.
      for (size_t b = 1; b < e.blocks.size(); ++b) crc = crc32_combine(crc, e.blocks[b].crc, e.blocks[b].unpacked);
      item.crc = crc;
      item.flags |= kItemCrcKnown;
    }
    if (!e.folder) {
      uint8_t m = 0;
      if (solid && !solid_blocks.empty()) m = solid_blocks[0].method;
      if (!solid && !e.blocks.empty()) m = e.blocks[0].method;
      item.method = method_name(m);
      if (crypt >= 0) item.method += std::string(" ") + cipher_name(crypts[static_cast<size_t>(crypt)].method);
      std::string text;
      // Only the yes or no is used here; the text is dropped.
      if (unsupported(e, text)) item.flags |= kItemForeignMethod;
    }
    if (is_mac_meta_name(item.path)) item.flags |= kItemMacMeta;
  }

  comment.clear();
  // Flag 0x04 leaves the comment empty. Without flag 0x08, valid UTF-8 is taken as it stands; the
  // rest is decoded with the page found for the names, or with the Korean page 949 if that is
  // unset or UTF-8.
  if (!raw_comment.empty() && !(comment_flags & 0x04)) {
    if (!(comment_flags & 0x08) && is_valid_utf8(raw_comment)) {
      comment = raw_comment;
    } else {
      decode_codepage(raw_comment, page == 0 || page == 65001 ? 949 : page, comment, false);
    }
  }
}

// The whole solid stream has a single encryption record: the archive's, or else the first one
// found on an entry. The result indexes crypts, and -1 means no encryption.
int32_t EggArchive::solid_crypt() const {
  if (archive_crypt >= 0) return archive_crypt;
  for (const EggEntry& e : entries)
    if (e.crypt >= 0) return e.crypt;
  return -1;
}

bool EggArchive::unsupported(const EggEntry& e, std::string& text) const {
  // Solid entries share the blocks, so one unknown method there makes the answer true for each of
  // them.
  for (const EggBlock& b : solid ? solid_blocks : e.blocks) {
    if (b.method >= 5) {
      text = "unsupported method: Unknown (" + std::to_string(b.method) + ")";
      return true;
    }
  }
  const int32_t c = solid ? solid_crypt() : e.crypt;
  if (c < 0 || crypts[static_cast<size_t>(c)].complete) return false;
  text = "unsupported encryption (" + std::to_string(static_cast<int32_t>(crypts[static_cast<size_t>(c)].method)) + ")";
  return true;
}

// The part of a block's packed data that is really present: with a total of 1000, data at 900 and
// a packed size of 300, it is 100. Data starting at or past the end gives 0, which also keeps the
// subtraction from wrapping.
uint64_t EggArchive::available(const EggBlock& b) const {
  const uint64_t total = reader.total();
  return b.data_pos < total ? std::min<uint64_t>(total - b.data_pos, b.packed) : 0;
}

}  // namespace tq
