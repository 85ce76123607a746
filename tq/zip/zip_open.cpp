// Opening a ZIP archive: the end record, ZIP64, placing and reading the central directory,
// archives with bytes in front or past 4 GiB without ZIP64, and overlapping entries.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "tq/core/time_convert.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_bytes.h"

namespace tq {
namespace {

using zipbytes::add_sat;
using zipbytes::u16;
using zipbytes::u32;
using zipbytes::u64;

// The longest possible comment, the end record, and 76 bytes for a ZIP64 end record (56) with its
// locator (20) in front of it.
constexpr uint64_t kTailBytes = 65535 + kZipEndSize + 76;
constexpr uint64_t k4G = uint64_t(1) << 32;

bool sig_at(const VolumeReader& r, uint64_t pos, uint32_t sig) {
  uint8_t b[4];
  // Comparing pos with the total before subtracting keeps a saturated or invented offset from
  // wrapping around.
  if (pos > r.total || r.total - pos < 4 || !r.pread(b, 4, pos)) return false;
  return u32(b) == sig;
}

// The name and extra lengths of the local header at pos.
bool local_lengths(const VolumeReader& r, uint64_t pos, uint16_t& n, uint16_t& m) {
  uint8_t h[kZipLocalSize];
  if (pos > r.total || r.total - pos < kZipLocalSize || !r.pread(h, kZipLocalSize, pos))
    return false;
  // The local name and extra lengths can differ from those in the central directory, so the start
  // of the data has to be worked out from this header.
  if (u32(h) != kZipLocalSig) return false;
  n = u16(h + 26);
  m = u16(h + 28);
  return true;
}

// Modification times an entry's extra fields give, before precedence is applied.
struct ExtraTimes {
  bool ntfs = false;
  int64_t ntfs_time = INT64_MIN;
  bool ut_present = false;
  bool ut_has_mtime = false;
  uint32_t ut_time = 0;
  bool unix_seen = false;
  bool unix_has_time = false;
  uint32_t unix_time = 0;
};

// Walks the extra area of one central record into the entry; the ZIP64 field is consumed.
void read_extra(const uint8_t* x, size_t m, ZipEntry& e, uint32_t& disk, ExtraTimes& t) {
  if (m < 4) return;
  size_t p = 0;
  while (p + 4 <= m) {
    const uint16_t id = u16(x + p);
    const uint16_t size = u16(x + p + 2);
    if (p + 4 + size > m) break;
    const uint8_t* d = x + p + 4;
    switch (id) {
      case kZipExtraZip64: {
        // The field holds only values whose 32-bit slot is all ones, in a fixed order, and q steps
        // over those present. With size and offset all ones but a packed size of 500, the size is
        // at 0 and the offset at 8.
        size_t q = 0;
        if (size > 7 && e.size == 0xFFFFFFFFu) {
          e.size = u64(d);
          e.size32 = false;
          q = 8;
        }
        if (e.packed_size == 0xFFFFFFFFu && q + 8 <= size) {
          e.packed_size = u64(d + q);
          e.packed32 = false;
          q += 8;
        }
        if (e.header_offset == 0xFFFFFFFFu && q + 8 <= size) {
          e.header_offset = u64(d + q);
          e.offset32 = false;
          q += 8;
        }
        if (disk == 0xFFFF && q + 4 <= size) disk = u32(d + q);
        break;
      }
      case kZipExtraAes:
        if (size >= 7) {
          e.aes_version = u16(d);
          e.aes_strength = d[4];
          e.aes_method = u16(d + 5);
        }
        break;
      case kZipExtraUnixPk:
      case kZipExtraUnixOld:
        // The first of these fields settles the matter, even one too short to hold a time. The
        // modification time follows the access time, hence d + 4.
        if (!t.unix_seen) {
          t.unix_seen = true;
          if (size > 7) {
            t.unix_has_time = true;
            t.unix_time = u32(d + 4);
          }
        }
        break;
      case kZipExtraTime:
        if (!t.ut_present) {
          t.ut_present = true;
          // Bit 0 of the flag byte says that a modification time is stored, and it then comes
          // first.
          if (size > 4 && (d[0] & 1)) {
            t.ut_has_mtime = true;
            t.ut_time = u32(d + 1);
          }
        }
        break;
      case kZipExtraNtfs:
        if (size >= 32 && !t.ntfs) {
          // Four reserved bytes precede the attribute list; in tag 1 the modification time comes
          // first.
          size_t a = 4;
          while (a + 4 <= size) {
            const uint16_t tag = u16(d + a);
            const uint16_t asize = u16(d + a + 2);
            if (tag == 1 && a + 4 + 8 <= size) {
              t.ntfs = true;
              const uint64_t ft = u64(d + a + 4);
              // A zero time leaves INT64_MIN in place, so entry_mtime moves on to the next source.
              if (ft > 0) t.ntfs_time = sz::filetime_to_unix_s(ft);
              break;
            }
            a += 4 + static_cast<size_t>(asize);
          }
        }
        break;
      default:
        break;
    }
    // Other fields are kept raw with their 4-byte headers, the form in which unicode_path walks
    // them. The ZIP64 values already stand in the entry.
    if (id != kZipExtraZip64) e.extra.append(reinterpret_cast<const char*>(x + p), 4 + size);
    p += 4 + size;
  }
}

// Local DOS times of one directory: the C library's conversion re-reads the time zone on
// every call, so each hour of a date is converted once and its minutes and seconds added.
class DosClock {
 public:
  int64_t to_unix(uint32_t dos) {
    // Bits 0-4 hold the seconds halved, bits 5-10 the minutes, and the rest the hour and date. For
    // 13:37:58 the low half is 0x6CBD, which gives 37 * 60 + 29 * 2 = 2278 seconds within the
    // hour.
    const uint32_t hour_key = dos >> 11;
    const int64_t within = static_cast<int64_t>((dos >> 5) & 0x3F) * 60 + (dos & 0x1F) * 2;
    auto it = hours_.find(hour_key);
    if (it == hours_.end()) it = hours_.emplace(hour_key, dos_to_unix(hour_key << 11)).first;
    return it->second == kNoTime ? kNoTime : it->second + within;
  }

 private:
  std::unordered_map<uint32_t, int64_t> hours_;
};

int64_t entry_mtime(const ExtraTimes& t, uint32_t dos_time, DosClock& clock) {
  if (t.ntfs && t.ntfs_time != INT64_MIN) return t.ntfs_time;
  // An extended time field without a modification time leads straight to the DOS time, even when a
  // Unix field holds one.
  if (t.ut_present)
    return t.ut_has_mtime ? static_cast<int64_t>(t.ut_time) : clock.to_unix(dos_time);
  if (t.unix_has_time) return static_cast<int64_t>(t.unix_time);
  return clock.to_unix(dos_time);
}

bool folder_attribute(const ZipEntry& e) {
  const uint32_t type = (e.external_attrs >> 16) & 0xF000;
  // Unix type bits, when there are any, overrule the DOS folder bit: a regular file (0x8000) with
  // 0x10 set is no folder.
  if (e.unix_host() && type != 0) return type == 0x4000;
  return (e.external_attrs & 0x10) != 0;
}

}  // namespace

tq_result open_zip(const OpenParams& params, std::unique_ptr<Archive>& out) {
  auto zip = std::make_unique<ZipArchive>();
  const tq_result r = zip->open(params);
  if (r != TQ_OK) return r;
  out = std::move(zip);
  return TQ_OK;
}

tq_result ZipArchive::open(const OpenParams& params) {
  requested_codepage = params.codepage;
  path = params.path;
  passwords.archive_name = params.path;
  memory = params.memory;
  memory_size = params.memory_size;
  if (!params.password.empty()) passwords.add(params.password, true, false);
  return reopen();
}

// Serves both the first opening and the reading again after a rewrite, so it starts from a new
// reader and cleared flags. The names come after parse(), as they are decoded from its entries.
tq_result ZipArchive::reopen() {
  passwords.forget_items();
  reader = std::make_unique<VolumeReader>();
  const tq_result opened = memory ? reader->open_memory(memory, memory_size) : reader->open(path);
  if (opened != TQ_OK) return opened;
  size = reader->total;
  flags = 0;
  damage_note.clear();
  if (reader->volumes.size() > 1) flags |= kArchiveMultiVolume;
  const tq_result parsed = parse();
  if (parsed != TQ_OK) return parsed;
  decode_names(requested_codepage);
  // Decided last, when parse() and decode_names() have set their flags. An archive whose offsets
  // had to be repaired does not get the mark.
  if ((flags & 0x164) == 0 && !offsets_repaired) flags |= kArchiveModifiable;
  return TQ_OK;
}

std::vector<std::string> ZipArchive::volume_paths() const {
  if (memory) return {};
  std::vector<std::string> out;
  if (reader)
    for (const VolumeReader::Volume& v : reader->volumes) out.push_back(v.path);
  if (out.empty()) out.push_back(path);
  return out;
}

tq_result ZipArchive::parse() {
  entries.clear();
  offsets_repaired = false;
  const VolumeReader& r = *reader;
  const uint64_t S = r.total;
  if (S < kZipEndSize) return TQ_NOT_ARCHIVE;

  // The end record: nearest the end first; an earlier one only when its comment reaches
  // the end of the file (a stray signature inside a comment must not hide the real one).
  const uint64_t L = std::min<uint64_t>(S, kTailBytes);
  std::vector<uint8_t> tail(L);
  if (!r.pread(tail.data(), L, S - L)) return TQ_CANNOT_READ;
  const uint64_t base = S - L;
  auto valid = [&](uint64_t i) {
    const uint8_t* rec = tail.data() + i;
    // A ZIP64 locator directly in front is proof enough; the 32-bit fields may then be mere
    // placeholders.
    if (i >= kZip64LocatorSize && u32(rec - kZip64LocatorSize) == kZip64LocatorSig) return true;
    const uint64_t E = base + i;
    const uint32_t disk = u16(rec + 6);
    const uint64_t total = u16(rec + 10);
    const uint64_t dsize = u32(rec + 12);
    const uint64_t doff = u32(rec + 16);
    const uint64_t P = add_sat(r.disk_start(disk), doff);
    // An empty archive has no central record to check, so its end record must stand at the start
    // of the file or exactly where its own directory offset points.
    if (dsize == 0 && total == 0) return E == 0 || P == E;
    if (sig_at(r, P, kZipCentralSig)) return true;
    // Finds the directory by its size when bytes in front made the offset stale: with the record
    // at 6200, a size of 200 and a claimed offset of 5000, the signature is looked for at 6000.
    if (!r.disk_numbered && E >= dsize && sig_at(r, E - dsize, kZipCentralSig)) return true;
    return false;
  };
  int64_t taken = -1, fallback = -1;
  for (int64_t i = static_cast<int64_t>(L - kZipEndSize); i >= 0; --i) {
    const uint8_t* rec = tail.data() + i;
    if (u32(rec) != kZipEndSig) continue;
    const uint64_t c = u16(rec + 20);
    const uint64_t end = static_cast<uint64_t>(i) + kZipEndSize + c;
    if (end > L) continue;
    // The record nearest the end may have bytes after its comment. It is remembered even if it
    // fails the test, and is used when no earlier one passes.
    if (fallback < 0) {
      fallback = i;
      if (valid(i)) {
        taken = i;
        break;
      }
      continue;
    }
    if (end == L && valid(i)) {
      taken = i;
      break;
    }
  }
  if (taken < 0) {
    if (fallback < 0) return TQ_NOT_ARCHIVE;
    taken = fallback;
  }
  const uint64_t ti = static_cast<uint64_t>(taken);
  const uint8_t* rec = tail.data() + ti;
  const uint64_t E = base + ti;
  uint32_t dir_disk = u16(rec + 6);
  uint64_t total = u16(rec + 10);
  uint64_t dir_size = u32(rec + 12);
  uint64_t dir_off = u32(rec + 16);
  const uint16_t comment_len = u16(rec + 20);
  raw_comment.assign(reinterpret_cast<const char*>(rec + kZipEndSize), comment_len);

  // ZIP64: where the locator says, else where the record stands when the locator's offset
  // is stale (as after a prefix).
  bool zip64 = false;
  // D is where the directory should end: at the end record, or at the ZIP64 record once one is
  // found.
  uint64_t D = E;
  if (ti >= kZip64LocatorSize && u32(rec - kZip64LocatorSize) == kZip64LocatorSig) {
    const uint8_t* loc = rec - kZip64LocatorSize;
    uint8_t z[kZip64EndReadSize];
    const uint64_t at = add_sat(r.disk_start(u32(loc + 4)), u64(loc + 8));
    if (at <= S && S - at >= sizeof z && r.pread(z, sizeof z, at) && u32(z) == kZip64EndSig) {
      zip64 = true;
      D = at;
    } else if (!r.disk_numbered && E >= 76 && r.pread(z, sizeof z, E - 76) &&
               u32(z) == kZip64EndSig) {
      zip64 = true;
      // The 56-byte record is assumed to stand right before its 20-byte locator.
      D = E - 76;
    }
    if (zip64) {
      dir_disk = u32(z + 20);
      total = u64(z + 32);
      dir_size = u64(z + 40);
      dir_off = u64(z + 48);
    }
  }

  // Placing the directory.
  uint64_t C = add_sat(r.disk_start(dir_disk), dir_off);
  uint64_t prefix = 0;
  bool wrapped = false;
  // The claimed place is kept when the disks are numbered, when the size does not fit in front of
  // D, or when the directory ends exactly at D. Otherwise X is where it would have to start to end
  // there.
  if (!(r.disk_numbered || D < dir_size || add_sat(C, dir_size) == D)) {
    const uint64_t X = D - dir_size;
    bool prefix_case = false;
    if (total == 0) {
      prefix_case = dir_off < X;
    } else {
      const bool at_x = sig_at(r, X, kZipCentralSig);
      // The offset leads to a central record and X does not: the offset is believed and the size
      // is stretched to reach D.
      if (!at_x && C < D && sig_at(r, C, kZipCentralSig)) {
        flags |= kArchiveDamaged;
        dir_size = D - C;
      } else if (dir_off < X) {
        prefix_case = true;
      } else if (at_x) {
        flags |= kArchiveDamaged;
        C = X;
      }
    }
    if (prefix_case) {
      // With a claimed offset of 5000 and X at 6000, 1000 bytes stand in front, and each entry's
      // offset is shifted by as much.
      const uint64_t delta = X - dir_off;
      if (delta < k4G || zip64) {
        prefix = delta;
        flags |= kArchivePrefixData;
      } else {
        // Without ZIP64 an offset loses its multiples of 4 GiB. A directory at 5 GiB is stored as
        // 1 GiB, so delta is 4 GiB and the remainder 0: no prefix. A remainder is taken as bytes
        // in front.
        wrapped = true;
        prefix = delta % k4G;
        if (prefix != 0) flags |= kArchivePrefixData;
      }
      C = X;
    }
  }
  // Checked after the corrections above and before the buffer is allocated, so a false size cannot
  // ask for more memory than the file has bytes.
  if (dir_size > S || C > S || S - C < dir_size) return TQ_NOT_ARCHIVE;
  std::vector<uint8_t> dir(dir_size);
  if (dir_size && !r.pread(dir.data(), dir_size, C)) return TQ_CANNOT_READ;
  // The count is the file's claim: never reserve more records than the directory can hold.
  entries.reserve(std::min<uint64_t>({total, uint64_t(10000000), dir_size / kZipCentralSize}));

  DosClock clock;
  uint64_t p = 0;
  while (p + kZipCentralSize <= dir_size && u32(dir.data() + p) == kZipCentralSig) {
    const uint8_t* h = dir.data() + p;
    const uint16_t n = u16(h + 28), m = u16(h + 30), k = u16(h + 32);
    const uint64_t rec_end = p + kZipCentralSize + n + m + k;
    // A record reaching past the directory ends the reading; the entries before it are kept, and
    // the count below shows the loss.
    if (rec_end > dir_size) break;
    ZipEntry e;
    e.made_by = u16(h + 4);
    e.needed = u16(h + 6);
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.dos_time = u32(h + 12);
    e.crc = u32(h + 16);
    e.packed_size = u32(h + 20);
    e.size = u32(h + 24);
    uint32_t disk = u16(h + 34);
    e.internal_attrs = u16(h + 36);
    e.external_attrs = u32(h + 38);
    e.header_offset = u32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + kZipCentralSize), n);
    e.comment.assign(reinterpret_cast<const char*>(h + kZipCentralSize + n + m), k);
    ExtraTimes times;
    read_extra(h + kZipCentralSize + n, m, e, disk, times);
    e.mtime = entry_mtime(times, e.dos_time, clock);
    // Has to follow read_extra, which may replace both the offset and the disk number with their
    // ZIP64 values.
    e.header_offset = add_sat(e.header_offset, r.disk_numbered ? r.disk_start(disk) : prefix);
    const bool slash = !e.name.empty() && e.name.back() == '/';
    // On Unix a backslash is an ordinary character in a name. For other hosts this is a first
    // judgement on raw bytes, which decode_names revises on the decoded name.
    const bool backslash = !e.name.empty() && e.name.back() == '\\' && !e.unix_host();
    e.is_dir = slash || backslash || (e.size == 0 && folder_attribute(e));
    entries.push_back(std::move(e));
    p = rec_end;
  }

  if (entries.empty() && total > 0) return TQ_NOT_ARCHIVE;
  if (prefix != 0 && !wrapped && !entries.empty()) {
    const uint64_t first = entries.front().header_offset;
    // Some archives with bytes in front already count them in their offsets. If the first local
    // header is missing at the shifted place but present without the shift, the shift is taken
    // back for every entry.
    if (!sig_at(r, first, kZipLocalSig) && first >= prefix &&
        sig_at(r, first - prefix, kZipLocalSig)) {
      for (ZipEntry& e : entries) e.header_offset = e.header_offset >= prefix ? e.header_offset - prefix : 0;
      flags &= ~kArchivePrefixData;
      flags |= kArchiveDamaged;
    }
  }
  const uint64_t read = entries.size();
  // A plain end record has 16 bits for the count, so 70000 entries may stand as 4464. A count held
  // at 0xFFFF is accepted too when 65536 or more were read.
  const bool count_wrong = zip64 ? read != total
                                 : (read % 65536 != total && !(total == 0xFFFF && read >= 65536));
  if (count_wrong) flags |= kArchiveDamaged;
  // Comes before mark_overlaps, which compares the very offsets and packed sizes corrected here.
  if (wrapped) repair_wrapped(C);
  mark_overlaps();

  if (!r.disk_numbered) {
    // F is the lowest offset in use. Anything in front of it is foreign data, except a 4-byte
    // split mark at the very start.
    uint64_t F = C;
    for (const ZipEntry& e : entries) F = std::min(F, e.header_offset);
    bool split_mark = false;
    if (F == 4) {
      uint8_t b[4];
      split_mark = r.pread(b, 4, 0) && (u32(b) == kZipDescriptorSig || u32(b) == kZipSplitMarkPk00);
    }
    if (F == 0 || split_mark) {
      bool apk = false;
      if (C >= 16) {
        char magic[16];
        // An APK signing block ends with this text right before the directory. It belongs to no
        // entry, so it is flagged like bytes after the comment.
        apk = r.pread(magic, 16, C - 16) && std::memcmp(magic, "APK Sig Block 42", 16) == 0;
      }
      if (E + kZipEndSize + comment_len < S || apk) flags |= kArchiveTrailingData;
    } else {
      flags |= kArchiveTrailingData;
    }
  }
  return TQ_OK;
}

void ZipArchive::repair_wrapped(uint64_t C) {
  offsets_repaired = true;
  const VolumeReader& r = *reader;
  const uint64_t K = C >> 32;
  uint64_t last = 0;
  std::vector<uint8_t> head;
  for (ZipEntry& e : entries) {
    if (!e.offset32) continue;
    const uint64_t need = kZipLocalSize + e.name.size();
    head.resize(need);
    // Tries the missing multiples of 4 GiB, starting with the one that fitted the entry before, as
    // neighbours mostly share it. With the directory at 9 GiB, K is 2, and after a last hit of 1
    // the order is 1, 2, 0.
    for (uint64_t t = 0; t <= K; ++t) {
      const uint64_t k = (last + t) % (K + 1);
      const uint64_t P = e.header_offset + (k << 32);
      if (P < e.header_offset || P > C || C - P < need) continue;
      if (!r.pread(head.data(), need, P)) continue;
      // The signature alone could turn up by chance inside packed data, so the name must match
      // too. Without a match the offset stays as it was.
      if (u32(head.data()) != kZipLocalSig || u16(head.data() + 26) != e.name.size() ||
          std::memcmp(head.data() + kZipLocalSize, e.name.data(), e.name.size()) != 0)
        continue;
      e.header_offset = P;
      last = k;
      break;
    }
  }

  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].header_offset < entries[b].header_offset;
  });
  for (size_t j = 0; j < order.size(); ++j) {
    ZipEntry& e = entries[order[j]];
    if (!e.packed32 || e.is_dir) continue;
    // An entry's data cannot reach past the next local header, or past the directory for the last
    // entry; this bounds the packed size.
    const uint64_t end = j + 1 < order.size() ? entries[order[j + 1]].header_offset : C;
    uint16_t n = 0, m = 0;
    if (!local_lengths(r, e.header_offset, n, m)) continue;
    const uint64_t start = e.header_offset + kZipLocalSize + n + m;
    if (start > end) continue;
    const uint64_t room = end - start;
    const bool descriptor = (e.flags & kZipFlagDescriptor) != 0;
    uint64_t chosen = e.packed_size;
    bool tried = false;
    // Adds 4 GiB until the data fills the room: 1 GiB stored with 5 GiB of room becomes 5 GiB.
    // With a descriptor, 12 to 24 bytes must be left over. If no size fits exactly, the largest
    // that still fits is taken.
    for (uint64_t c = e.packed_size; c <= room; c += k4G) {
      tried = true;
      chosen = c;
      const uint64_t gap = room - c;
      if (descriptor ? (gap == 12 || gap == 16 || gap == 20 || gap == 24) : gap == 0) break;
      if (c > UINT64_MAX - k4G) break;
    }
    if (!tried) continue;
    e.packed_size = chosen;
    // Stored data without encryption is as long unpacked as packed, so the corrected size serves
    // for both.
    if (e.method == kZipStore && !e.encrypted()) {
      e.size = chosen;
      e.size32 = false;
    }
  }
}

void ZipArchive::mark_overlaps() {
  if (entries.size() < 2) return;
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  const bool sorted = std::is_sorted(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].header_offset < entries[b].header_offset;
  });
  if (!sorted)
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return entries[a].header_offset < entries[b].header_offset;
    });
  for (ZipEntry& e : entries) e.overlaps = false;
  bool have_end = false;
  uint64_t end = 0;
  uint64_t count = 0;
  for (size_t i : order) {
    ZipEntry& e = entries[i];
    if (e.is_dir) continue;
    if (!have_end || e.header_offset >= end) {
      // The span leaves out the local name and extra lengths, which saves a read per entry and can
      // only make it shorter. An entry at 0 with 100 packed bytes ends at 130, so one starting at
      // 120 overlaps.
      end = std::max(end, add_sat(e.header_offset, add_sat(kZipLocalSize, e.packed_size)));
      have_end = true;
    } else {
      // A marked entry does not move the end, so the following ones are measured only against
      // entries that keep their data.
      e.overlaps = true;
      ++count;
    }
  }
  if (count != 0) {
    flags |= kArchiveDamaged;
    damage_note = std::to_string(count) +
                  " items share their data with other items (a zip bomb with overlapping "
                  "items): they are not extracted";
  }
}

bool ZipArchive::data_start(size_t index, uint64_t& start) const {
  if (index >= entries.size()) return false;
  uint16_t n = 0, m = 0;
  const uint64_t at = entries[index].header_offset;
  if (!local_lengths(*reader, at, n, m)) return false;
  // The sum saturates and is not compared with the file's size here.
  start = add_sat(at, kZipLocalSize + n + m);
  return true;
}

bool ZipArchive::local_name_matches(size_t index) const {
  if (index >= entries.size()) return false;
  const ZipEntry& e = entries[index];
  uint16_t n = 0, m = 0;
  if (!local_lengths(*reader, e.header_offset, n, m) || n != e.name.size()) return false;
  // Two empty names are equal, so there is nothing left to read.
  if (n == 0) return true;
  const uint64_t at = add_sat(e.header_offset, kZipLocalSize);
  if (at > reader->total || reader->total - at < n) return false;
  std::string local(n, '\0');
  return reader->pread(local.data(), n, at) && local == e.name;
}

// Gives the bytes an entry takes up from its local header to the end of its data descriptor. The
// descriptor's length is recorded nowhere and has to be judged from the bytes after the data.
bool ZipArchive::entry_span(size_t index, uint64_t& start, uint64_t& length) const {
  if (index >= entries.size()) return false;
  const ZipEntry& e = entries[index];
  const VolumeReader& r = *reader;
  uint64_t data = 0;
  if (!data_start(index, data)) return false;
  const uint64_t end = add_sat(data, e.packed_size);
  start = e.header_offset;
  uint64_t d = 0;
  if (e.flags & kZipFlagDescriptor) {
    const bool big = e.packed_size >= 0xFFFFFFFFu || e.size >= 0xFFFFFFFFu;
    const uint64_t S = r.total;
    if (end >= S || S - end < 4) {
      // Too few bytes are left to look for a signature, so the form without one is assumed.
      d = big ? 20 : 12;
    } else {
      const uint64_t n = std::min<uint64_t>(24, S - end);
      uint8_t b[24] = {};
      if (!r.pread(b, n, end)) return false;
      const bool signed_desc = u32(b) == kZipDescriptorSig;
      // The CRC and two 4-byte sizes make 12 bytes, 8-byte sizes add 8, and the optional signature
      // 4.
      d = 12 + (big ? 8 : 0) + (signed_desc ? 4 : 0);
      // Some writers use 8-byte sizes for small entries too. If no header follows after 16 bytes
      // but one does after 24, the longer form is taken.
      if (n == 24 && signed_desc && !big) {
        const uint32_t at16 = u32(b + 16);
        if (at16 != kZipCentralSig && at16 != kZipLocalSig) {
          const bool after = sig_at(r, end + 24, kZipLocalSig) || sig_at(r, end + 24, kZipCentralSig);
          if (after) d = 24;
        }
      }
    }
  }
  // A saturated end means that the sizes are nonsense; it is refused before d could make the sum
  // wrap.
  if (end == UINT64_MAX) return false;
  length = end + d - start;
  return true;
}

bool zip_method_supported(const ZipEntry& e) {
  if (e.flags & kZipFlagStrong) return false;
  uint16_t m = e.method;
  if (m == kZipAes) {
    if (e.aes_strength < 1 || e.aes_strength > 3) return false;
    // For AES the field holds only a marker, and the real method stands in the extra field.
    m = e.aes_method;
  }
  // The mask ignores bit 3 alone, so just 0 (Store) and 8 (Deflate) pass; 9 leaves 1 and 12 leaves
  // 4.
  return (m & 0xFFF7) == 0;
}

const char* zip_method_name(uint16_t method) {
  switch (method) {
    case 0: return "Store";
    case 1: return "Shrink";
    case 6: return "Implode";
    case 8: return "Deflate";
    case 9: return "Deflate64";
    case 12: return "BZip2";
    case 14: return "LZMA";
    // 20 is the older number for Zstandard, 93 the current one.
    case 20:
    case 93: return "Zstd";
    case 95: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES";
    default: return "Unknown";
  }
}

}  // namespace tq
