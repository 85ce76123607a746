// The item list from the plug-in's entries, with the side tables extraction consults and
// the archive-level facts: flags, code page, comment and damage note.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "tq/core/names.h"
#include "tq/core/time_convert.h"
#include "tq/core/unicode.h"
#include "tq/ops/name_filters.h"
#include "tq/sevenzip/decoded_stream.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_values.h"
#include "tq/sevenzip/sz_zstd.h"

namespace tq {

using namespace sz;

namespace {

// The files of a split ZIP the plug-in opened beside the last one ("name.z01" is disk 0),
// by disk number.
std::map<uint32_t, std::string> zip_disk_files(const std::vector<std::string>& volumes,
                                               const std::string& last) {
  // The stem keeps its dot: for "/a/name.zip" it is "/a/name.", so "/a/name.z02" leaves the digits
  // "02" and becomes disk 1. The last file itself drops out because "ip" is not a number. A last
  // name without an extension gives an empty map.
  std::map<uint32_t, std::string> out;
  const size_t dot = last.rfind('.'), slash = last.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return out;
  const std::string stem = last.substr(0, dot + 1);
  for (const std::string& v : volumes) {
    // Room for 'z' or 'Z' and one to nine digits, so stoull below gets a number and cannot
    // overflow.
    if (v.size() < stem.size() + 2 || v.size() > stem.size() + 10 ||
        v.compare(0, stem.size(), stem) != 0 || (v[stem.size()] | 0x20) != 'z')
      continue;
    const std::string digits = v.substr(stem.size() + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const uint64_t n = std::stoull(digits);
    // Number 0 is left out because n - 1 would wrap. When two names give the same number, such as
    // z1 and z01, emplace keeps the first.
    if (n >= 1 && n <= UINT32_MAX) out.emplace(static_cast<uint32_t>(n - 1), v);
  }
  return out;
}

// False covers both a failed call and a value of another kind, so callers set their own default
// after it. The item_ readers below work the same way.
bool item_bool(IInArchive* a, uint32_t i, PROPID id, bool& out) {
  Prop v;
  return a->GetProperty(i, id, &v) == S_OK && v.get_bool(out);
}
bool item_u32(IInArchive* a, uint32_t i, PROPID id, uint32_t& out) {
  Prop v;
  return a->GetProperty(i, id, &v) == S_OK && v.get_u32(out);
}
bool item_u64(IInArchive* a, uint32_t i, PROPID id, uint64_t& out) {
  Prop v;
  return a->GetProperty(i, id, &v) == S_OK && v.get_u64(out);
}
bool item_str(IInArchive* a, uint32_t i, PROPID id, std::string& out, bool* report = nullptr) {
  Prop v;
  return a->GetProperty(i, id, &v) == S_OK && v.get_str(out, report);
}
// The arc_ readers accept a null archive and return false for it.
bool arc_bool(IInArchive* a, PROPID id, bool& out) {
  Prop v;
  return a && a->GetArchiveProperty(id, &v) == S_OK && v.get_bool(out);
}
bool arc_u32(IInArchive* a, PROPID id, uint32_t& out) {
  Prop v;
  return a && a->GetArchiveProperty(id, &v) == S_OK && v.get_u32(out);
}
bool arc_u64(IInArchive* a, PROPID id, uint64_t& out) {
  Prop v;
  return a && a->GetArchiveProperty(id, &v) == S_OK && v.get_u64(out);
}
// The archive's offset in the stream. It is signed: the plug-in gives a negative one (in an
// unsigned value) when the end record places the archive before the start of the file.
bool arc_i64(IInArchive* a, PROPID id, int64_t& out) {
  Prop v;
  if (!a || a->GetArchiveProperty(id, &v) != S_OK) return false;
  if (v.vt == VT_I8) {
    out = v.hVal;
    return true;
  }
  // An unsigned value is reinterpreted as signed: 0xFFFFFFFFFFFFFFF0 becomes -16.
  uint64_t u = 0;
  if (!v.get_u64(u)) return false;
  out = static_cast<int64_t>(u);
  return true;
}
// `offset` moved by the archive's offset, when that stays inside 64 bits.
bool shifted(uint64_t offset, int64_t base, uint64_t& out) {
  if (base >= 0) {
    if (offset > UINT64_MAX - static_cast<uint64_t>(base)) return false;
    out = offset + static_cast<uint64_t>(base);
  } else {
    // The distance is computed in unsigned arithmetic, which holds even for INT64_MIN. A base of
    // -16 gives 16: offset 100 becomes 84, while offset 10 is refused.
    const uint64_t back = 0 - static_cast<uint64_t>(base);
    if (offset < back) return false;
    out = offset - back;
  }
  return true;
}
bool arc_str(IInArchive* a, PROPID id, std::string& out) {
  Prop v;
  return a && a->GetArchiveProperty(id, &v) == S_OK && v.get_str(out);
}

// The plug-in stands each byte it could not decode for U+EF80..U+EFFF: back to the byte.
std::string raw_from_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    // U+EF80 to U+EFFF are the UTF-8 sequences EE BE 80 to EE BF BF. EE BE 80 decodes to 0xEF80,
    // and less 0xEF00 that is byte 0x80; EE BF BF gives 0xFF. Other sequences, and one cut off at
    // the end, are copied unchanged.
    if (b0 == 0xEE && i + 2 < text.size()) {
      const auto b1 = static_cast<uint8_t>(text[i + 1]);
      const auto b2 = static_cast<uint8_t>(text[i + 2]);
      if ((b1 == 0xBE || b1 == 0xBF) && (b2 & 0xC0) == 0x80) {
        const uint32_t cp = 0xE000u | (uint32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
        out.push_back(static_cast<char>(cp - 0xEF00u));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// Names an entry that has no name, from the archive's file name. With extension "tgz" and addition
// ".tar", "a.tgz" becomes "a.tar". If the extension does not match, the part after the last dot is
// replaced instead; a name with no dot, or only a leading one, gets the addition or "~" appended,
// as in ".profile~".
std::string sz::default_item_name(const std::string& name, const FormatInfo* format) {
  const std::string ext = ext_lower(name);
  std::string E, A;
  if (format && !format->exts.empty()) {
    int k = format->find_ext(ext);
    // An extension the format does not list borrows the first listed one's addition.
    if (k < 0) k = 0;
    E = format->exts[k];
    if (static_cast<size_t>(k) < format->add_exts.size()) A = format->add_exts[k];
  }
  std::string out;
  if (!E.empty() && name.size() > E.size() + 1 && name[name.size() - E.size() - 1] == '.' &&
      lower_ascii(name.substr(name.size() - E.size())) == E) {
    out = name.substr(0, name.size() - E.size() - 1) + A;
  } else {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0)
      out = name.substr(0, dot) + A;
    else
      out = name + (A.empty() ? "~" : A);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Walks the items in listing order, while `at` holds for each wanted target the handler index of
// the latest entry seen under that path, or -1. A link therefore finds only entries listed before
// it. With file a at index 4, link b to a gets 4 and records 4 under its own path, so link c to b
// also resolves to 4. A folder cannot be a source.
void SevenZipArchive::find_link_sources() {
  if (hard_links.empty()) return;
  std::unordered_map<std::string, int32_t> at;
  for (const auto& [h, link] : hard_links) at.emplace(link.target, -1);
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t h = item_to_handler[i];
    int32_t c;
    auto link = hard_links.find(h);
    if (link != hard_links.end()) {
      c = at[link->second.target];
      link->second.source = c;
    } else {
      c = (items[i].flags & kItemFolder) ? -1 : static_cast<int32_t>(h);
    }
    auto own = at.find(items[i].path);
    if (own != at.end()) own->second = c;
  }
}

// True when the archive starts at offset 0 and reaches the end of the file. A tar may also be
// followed by zero bytes: with 9216 of 10240 bytes used, the last 1024 must all be zero. May set
// kArchiveDamaged as a side effect.
bool SevenZipArchive::fills_file(IInArchive* a, bool is_tar) {
  uint64_t off = 0;
  if (arc_u64(a, kpidOffset, off) && off != 0) return false;
  uint64_t phys = 0;
  if (!arc_u64(a, kpidPhySize, phys)) return false;
  if (phys >= size) return phys == size;
  if (!is_tar || !input || memory) return false;
  const uint64_t tail = size - phys;
  // At most 1 MiB is read. A longer tail, or a short read, fails the size comparison at the end
  // and counts as not filling the file.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(tail, 1u << 20));
  std::string bytes(want, '\0');
  bool short_read = false;
  bytes.resize(input->peek(bytes.data(), want, phys, short_read));
  // What follows looks like another tar header, so there are entries beyond the ones the plug-in
  // counted.
  if (looks_like_tar(bytes.substr(0, std::min<size_t>(512, bytes.size())))) flags |= kArchiveDamaged;
  return bytes.size() == tail && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

namespace {

// Listing the plug-in's entries one by one: the format's ways, the ZIP streams the zstd
// checks read, and what the archive-level facts are made of.
class EntryLister {
 public:
  EntryLister(SevenZipArchive& a, const std::string& name);
  // The entry into the item list and its side tables, unless it is left out.
  void list(uint32_t e);
  void finish();

  bool any_encrypted = false;

 private:
  struct Names {
    std::string path, raw;
    bool lossy = false;
  };
  bool hidden(uint32_t e) const;
  Names read_name(uint32_t e) const;
  void read_sparse(uint32_t e, uint64_t& size, Names& n);
  void read_times_and_sums(uint32_t e, bool dir, uint64_t size, Item& it, uint64_t& packed, uint32_t& crc) const;
  void classify(uint32_t e, bool dir, uint32_t& mode, Item& it);
  void note_zip_span(uint32_t e, bool enc, const Item& it);
  IInStream* stream_of(uint32_t volume);
  uint64_t zstd_window_of(uint32_t volume, uint64_t offset, uint64_t packed);
  void note_locked(uint32_t e, const ZipSpan& z);

  SevenZipArchive& a_;
  IInArchive* L;
  std::string D;  // the name of an entry without one
  bool is_tar = false, is_xar = false, is_hfs = false, is_zip = false;
  bool dedupe = false;
  // Keys of the entries already listed, filled only when dedupe is on.
  std::unordered_set<std::string> seen_keys;
  std::vector<ZipSpan> spans;
  IInStream* zip_in = nullptr;
  bool by_disk = false;
  bool zstd_checkable = false;
  int64_t zip_base = 0;
  std::map<uint32_t, std::string> disks;
  std::map<uint32_t, Ref<IInStream>> disk_streams;
  // Set once a path inside the HFS+ private folder is seen; finish() then looks for links whose
  // data lies there.
  bool any_non_ascii = false, hfs_private = false;
};

EntryLister::EntryLister(SevenZipArchive& a, const std::string& name) : a_(a), L(a.listed.get()) {
  const FormatInfo* lf = a.listing_format();
  D = default_item_name(name, lf);
  const std::string fname = lf ? lower_ascii(lf->name) : std::string();
  is_tar = fname == "tar";
  is_xar = fname == "xar";
  is_hfs = fname == "hfs";
  is_zip = fname == "zip";
  // For these formats read_name() turns '/' into '\' in the raw bytes of a lossy name.
  a.backslash_names = fname == "rar" || fname == "cab" || fname == "lzh" || fname == "nsis";
  if (is_zip) {
    uint32_t ef = 0;
    dedupe = arc_u32(L, kpidErrorFlags, ef) && (ef & 0x22);
  }
  // Entry offsets count from the start of the zip's own stream, which may follow a stub: the
  // file (volumes joined by name count as one), the entry of an enclosing archive, or in a set
  // the plug-in opened volume by volume, the volume holding the local header.
  zip_in = a.nested ? a.streams.back().get() : static_cast<IInStream*>(a.input);
  // More volumes are known than the input stream joins, so an entry's offset counts within its own
  // disk and stream_of() must build a stream for it.
  by_disk = !a.nested && a.input && a.volumes.size() > a.input->vols().size();
  zstd_checkable = is_zip && zip_in;
  if (zstd_checkable && !arc_i64(L, kpidOffset, zip_base)) zip_base = 0;
  if (zstd_checkable && by_disk) disks = zip_disk_files(a.volumes, a.input->vols().back().path);
}

// A disk's stream continues through the disks after it and then the input's own volumes, so data
// that crosses a disk boundary can be read on. With disks 0 and 1 known, volume 1 joins z02 and
// the last file. Streams are cached by volume, and callers must handle a null result.
IInStream* EntryLister::stream_of(uint32_t volume) {
  // One stream holds every entry the plug-in reads, whatever disk its headers name (a
  // broken end record can make it report disk 65535 for the entries of a single file).
  if (!by_disk) return zip_in;
  Ref<IInStream>& s = disk_streams[volume];
  if (!s) {
    std::vector<std::string> files;
    for (uint32_t d = volume; disks.count(d); ++d) files.push_back(disks[d]);
    for (const InFileStream::Vol& v : a_.input->vols()) files.push_back(v.path);
    int err = 0;
    s = Ref<IInStream>(InFileStream::open(files, err));
  }
  return s.get();
}

// Tries the offset as reported, then the offset moved by zip_base if the first place shows no
// window. A result of 0 means that neither did, or that no stream could be had.
uint64_t EntryLister::zstd_window_of(uint32_t volume, uint64_t offset, uint64_t packed) {
  IInStream* s = stream_of(volume);
  if (!s) return 0;
  const uint64_t w = zip_entry_zstd_window(s, offset, packed, a_.cancel_flag());
  uint64_t at = 0;
  if (w != 0 || zip_base == 0 || !shifted(offset, zip_base, at)) return w;
  return zip_entry_zstd_window(s, at, packed, a_.cancel_flag());
}

// Tries the same two places as zstd_window_of(), and records the entry only when one of them is
// recognised.
void EntryLister::note_locked(uint32_t e, const ZipSpan& z) {
  IInStream* s = stream_of(z.volume);
  LockedZstd locked;
  uint64_t at = 0;
  if (s && (zip_locked_zstd(s, z.offset, z.packed, locked) ||
            (zip_base != 0 && shifted(z.offset, zip_base, at) && zip_locked_zstd(s, at, z.packed, locked))))
    a_.locked_zstd.emplace(e, std::move(locked));
}

// Alternate streams, deleted entries and anti-items are left out; a property that cannot be read
// does not hide the entry.
bool EntryLister::hidden(uint32_t e) const {
  bool b = false;
  return (item_bool(L, e, kpidIsAltStream, b) && b) || (item_bool(L, e, kpidIsDeleted, b) && b) ||
         (item_bool(L, e, kpidIsAnti, b) && b);
}

// The raw bytes are filled only for a lossy name, and stay empty otherwise.
EntryLister::Names EntryLister::read_name(uint32_t e) const {
  Names n;
  if (!item_str(L, e, kpidPath, n.path, &n.lossy)) n.path.clear();
  if (n.lossy) {
    n.raw = raw_from_escaped(n.path);
    if (a_.backslash_names) std::replace(n.raw.begin(), n.raw.end(), '/', '\\');
  }
  return n;
}

// A tar entry's sparse map, which may also carry its name and real size.
void EntryLister::read_sparse(uint32_t e, uint64_t& size, Names& n) {
  Prop c;
  std::string records;
  if (L->GetProperty(e, kpidComment, &c) != S_OK || !c.get_narrow(records)) return;
  SparseInfo info;
  if (!parse_sparse_records(records, size, info)) return;
  if (!info.name.empty()) {
    // A valid name from the records replaces the path and clears the lossy state. An invalid one
    // is kept as raw bytes, with the default name standing in as the path.
    if (is_valid_utf8(info.name)) {
      n.path = info.name;
      n.raw.clear();
      n.lossy = false;
    } else {
      n.lossy = true;
      n.raw = info.name;
      n.path = D;
    }
  }
  if (info.supported) {
    // The listed size becomes the expanded one; an unsupported map keeps the stored size and gets
    // a refusal, but the entry is still listed.
    size = info.real_size;
    a_.sparse_infos.emplace(e, std::move(info));
  } else {
    a_.refusals.emplace(e, "sparse file of an unsupported kind");
  }
}

void EntryLister::read_times_and_sums(uint32_t e, bool dir, uint64_t size, Item& it, uint64_t& packed,
                                      uint32_t& crc) const {
  if (!item_u64(L, e, kpidPackSize, packed)) packed = 0;
  // A zero packed size for a file with content is taken as unknown, and for tar the figure is
  // dropped in every case. The flag sets this apart from a true zero.
  if (!dir && (is_tar || (packed == 0 && size != 0))) {
    packed = 0;
    it.flags |= kItemNoPackedSize;
  }
  uint64_t ft = 0;
  Prop v;
  // INT64_MIN marks an entry without a usable time.
  it.mtime = L->GetProperty(e, kpidMTime, &v) == S_OK && v.get_filetime(ft) ? filetime_to_unix_s(ft) : INT64_MIN;
  // Zero is a possible checksum, so the flag, not the value, tells whether one is known.
  if (item_u32(L, e, kpidCRC, crc)) {
    it.flags |= kItemCrcKnown;
  } else {
    crc = 0;
  }
}

// Folder, symbolic link, hard link or file, from the mode and the link properties.
void EntryLister::classify(uint32_t e, bool dir, uint32_t& mode, Item& it) {
  std::string S, H;
  if (!dir) {
    if (!item_str(L, e, kpidSymLink, S)) S.clear();
    if (!item_str(L, e, kpidHardLink, H)) H.clear();
  }
  if (dir) {
    it.flags |= kItemFolder;
    // Adds the folder type to a mode that carries permissions only: 0x01ED (0755) becomes 0x41ED.
    if (mode != 0 && (mode & 0xF000) == 0) mode |= 0x4000;
  } else if ((mode & 0xF000) == 0xA000 || !S.empty()) {
    it.flags |= kItemSymlink;
    // Forces the symbolic link type and keeps the low 12 bits: 0x81FF becomes 0xA1FF.
    mode = (mode & 0x0FFF) | 0xA000;
    if (!S.empty()) a_.symlinks.emplace(e, S);
  } else {
    // Normalised like the item paths, so find_link_sources() can compare the two. The source stays
    // -1 until then.
    const std::string target = normalize_path(H);
    if (!target.empty()) a_.hard_links.emplace(e, SevenZipArchive::HardLink{target, -1});
  }
}

void EntryLister::note_zip_span(uint32_t e, bool enc, const Item& it) {
  ZipSpan s;
  s.entry = e;
  // Without both offset and packed size there is no range to check for overlap and nothing to
  // locate for the zstd checks.
  if (!item_u64(L, e, kpidOffset, s.offset) || !item_u64(L, e, kpidPackSize, s.packed)) return;
  if (!item_u32(L, e, kpidVolumeIndex, s.volume)) s.volume = 0;
  spans.push_back(s);
  // The plug-in's zstd decoder allocates the window a frame asks for before it decodes.
  if (zstd_checkable && lower_ascii(it.method).rfind("zstd", 0) == 0 &&
      zstd_window_of(s.volume, s.offset, s.packed) > kZstdWindowMax)
    a_.refusals.emplace(e, kZstdWindowRefusal);
  if (zstd_checkable && enc) note_locked(e, s);
}

void EntryLister::list(uint32_t e) {
  if (hidden(e)) return;
  Item it;
  Names n = read_name(e);
  bool dir = false;
  uint32_t attrib = 0;
  const bool have_attrib = item_u32(L, e, kpidAttrib, attrib);
  // Without a folder property, the Windows directory attribute decides.
  if (!item_bool(L, e, kpidIsDir, dir)) dir = have_attrib && (attrib & 0x10);
  uint32_t mode = 0;
  if (!item_u32(L, e, kpidPosixAttrib, mode)) {
    mode = 0;
    // Bit 0x8000 says that the upper half holds a Unix mode: 0x81A48000 gives 0x81A4, a regular
    // file with 0644.
    if (have_attrib && (attrib & 0x8000)) mode = attrib >> 16;
  }
  uint64_t size = 0;
  if (!item_u64(L, e, kpidSize, size)) size = 0;
  // Runs before the path is normalised and the size is used, because it may replace both.
  if (is_tar && !dir) read_sparse(e, size, n);
  std::string p = normalize_path(n.path);
  // A folder without a name is dropped; a file gets the default name, plus the entry's own
  // extension if it has one.
  if (p.empty()) {
    if (dir) return;
    p = D;
    std::string ext;
    if (item_str(L, e, kpidExtension, ext) && !ext.empty()) p += "." + ext;
  }
  uint64_t packed = 0;
  uint32_t crc = 0;
  read_times_and_sums(e, dir, size, it, packed, crc);
  // Needs the final path, size and checksum, and comes before the steps that fill the link,
  // refusal and span tables, so a repeated entry leaves nothing there. The "/" keeps a folder's
  // key apart from a file's.
  if (dedupe) {
    const std::string key = dir ? p + "/" : p + "|" + std::to_string(size) + "|" + std::to_string(crc);
    if (!seen_keys.insert(key).second) return;
  }
  bool enc = false;
  if (!item_bool(L, e, kpidEncrypted, enc)) enc = false;
  if (!item_str(L, e, kpidMethod, it.method)) it.method.clear();
  classify(e, dir, mode, it);
  if (is_xar && !dir && size == 0) {
    std::string type;
    if (item_str(L, e, kpidType, type) && type == "hardlink")
      a_.refusals.emplace(e, "hard link (the file was not stored here)");
  }
  if (is_hfs && !hfs_private && p.find("[HFS+ Private Data]/iNode") != std::string::npos) hfs_private = true;
  it.path = p;
  it.size = size;
  it.packed_size = packed;
  it.crc = crc;
  it.mode = mode;
  if (enc) {
    it.flags |= kItemEncrypted;
    any_encrypted = true;
  }
  if (n.lossy) it.flags |= kItemLossyName;
  if (is_mac_meta_name(p)) it.flags |= kItemMacMeta;
  if (!is_ascii(p)) any_non_ascii = true;
  if (is_zip && !dir) note_zip_span(e, enc, it);
  // The index is taken before the push. items, item_to_handler and raw_names grow together and
  // must stay parallel; an entry that returned early keeps -1 here.
  a_.handler_to_item[e] = static_cast<int32_t>(a_.items.size());
  a_.item_to_handler.push_back(e);
  a_.items.push_back(std::move(it));
  a_.raw_names.push_back(std::move(n.raw));
}

// After the last entry: overlapping ZIP data, hidden HFS+ links, link sources, the zstd
// size and the names' code page.
void EntryLister::finish() {
  // Consumes the spans, so finish() can do this work only once.
  for (uint32_t e : overlapping_zip_items(std::move(spans))) a_.overlaps.insert(e);
  if (hfs_private) {
    // Waits until all entries are listed, since the private folder may come after the links. Mode
    // 0x8124 is a regular file with 0444; together with size 0 it marks such a link.
    for (size_t i = 0; i < a_.items.size(); ++i) {
      const Item& it = a_.items[i];
      if (!(it.flags & 0x05) && it.size == 0 && it.mode == 0x8124)
        a_.refusals.emplace(a_.item_to_handler[i], "hard link (its data is in the hidden iNode files)");
    }
  }
  // Runs before decode_raw_names(), so link targets are compared with the paths as list() stored
  // them.
  a_.find_link_sources();
  // The zstd handler lists its one item without a size; the frames may store it.
  if (a_.arc_format && lower_ascii(a_.arc_format->name) == "zstd" && a_.enclosing.empty() && a_.input &&
      a_.items.size() == 1 && a_.items[0].size == 0 && !(a_.items[0].flags & kItemFolder)) {
    uint64_t total = 0;
    if (zstd_content_size(a_.input, a_.cancel_flag(), total)) a_.items[0].size = total;
  }
  // 65001 is the UTF-8 code page; it is reported only if some path goes beyond ASCII.
  a_.codepage = any_non_ascii ? 65001 : 0;
  a_.decode_raw_names(a_.requested_codepage);
}

void clear_listing(SevenZipArchive& a) {
  a.items.clear();
  a.raw_names.clear();
  a.item_to_handler.clear();
  a.hard_links.clear();
  a.sparse_infos.clear();
  a.refusals.clear();
  a.locked_zstd.clear();
  a.overlaps.clear();
  a.symlinks.clear();
  a.split_items.clear();
  a.missing_volume.clear();
  a.damage_note.clear();
  a.handler_count = 0;
  // A failed count gives an empty listing. The count must be settled before the tables below are
  // sized, and -1 marks an entry that is not listed.
  if (!a.listed || a.listed->GetNumberOfItems(&a.handler_count) != S_OK) a.handler_count = 0;
  a.handler_to_item.assign(a.handler_count, -1);
  a.items.reserve(a.handler_count);
  a.item_to_handler.reserve(a.handler_count);
}

// Encryption, solidity, leading data, damage, overlaps and volumes, from the archive's properties.
void note_archive_flags(SevenZipArchive& a, bool any_encrypted) {
  // Facts about the entries come from the listed archive; position in the file and volume count
  // come from the outermost one.
  IInArchive* L = a.listed.get();
  IInArchive* outer = a.outermost();
  bool bv = false;
  uint32_t u = 0;
  uint64_t off = 0;
  if (any_encrypted) a.flags |= kArchiveHasEncrypted;
  if (arc_bool(L, kpidSolid, bv) && bv) a.flags |= kArchiveSolid;
  const bool prefix = arc_u64(outer, kpidOffset, off) && off != 0;
  if (prefix) a.flags |= kArchivePrefixData | kArchiveTrailingData;
  if (arc_u32(L, kpidErrorFlags, u) && (u & 0x626)) a.flags |= kArchiveDamaged;
  // Relies on finish() having filled overlaps. A missing volume noted later replaces this text,
  // but the damage flag stays.
  if (!a.overlaps.empty()) {
    a.flags |= kArchiveDamaged;
    a.damage_note = std::to_string(a.overlaps.size()) +
                    " items share their data with other items (a zip bomb with overlapping "
                    "items): they are not extracted";
  }
  if (arc_u32(outer, kpidNumVolumes, u) && u > 1) a.flags |= kArchiveMultiVolume;
  if (a.volumes.size() > 1) a.flags |= kArchiveMultiVolume;
}

// A volume the plug-in missed (or was not let open), and the entries split across it.
void note_missing_volume(SevenZipArchive& a) {
  IInArchive* L = a.listed.get();
  std::string err;
  static const std::string kMissing = "Missing volume : ";
  // Depends on the exact prefix of the plug-in's message: "Missing volume : a.part2.rar" yields
  // "a.part2.rar", and other errors are left alone here.
  if (!arc_str(a.outermost(), kpidError, err) || !starts_with(err, kMissing)) return;
  a.missing_volume = err.substr(kMissing.size());
  a.flags |= kArchiveDamaged | kArchiveMultiVolume;
  if (std::find(a.refused_volumes.begin(), a.refused_volumes.end(), a.missing_volume) != a.refused_volumes.end())
    a.damage_note = "not opened: " + a.missing_volume +
                    " (a part of an archive is read only from a file in the archive's own folder)";
  else
    a.damage_note = "missing volume " + a.missing_volume + ": the files in it and after it are not listed";
  // The missing volume belongs to the outermost archive, so with an enclosing one the split marks
  // of the inner entries say nothing about it.
  if (!a.enclosing.empty()) return;
  bool bv = false;
  for (uint32_t e = 0; e < a.handler_count; ++e)
    if (item_bool(L, e, kpidSplitAfter, bv) && bv) a.split_items.insert(e);
}

// One volume of a set given in memory: the entries that continue in another volume.
void note_split_in_memory(SevenZipArchive& a) {
  IInArchive* L = a.listed.get();
  bool found = false;
  for (uint32_t e = 0; e < a.handler_count; ++e) {
    // Either side counts, because only this one volume is in memory: data may be lacking before it
    // or after it.
    bool before = false, after = false;
    if ((item_bool(L, e, kpidSplitBefore, before) && before) || (item_bool(L, e, kpidSplitAfter, after) && after)) {
      a.split_items.insert(e);
      found = true;
    }
  }
  if (!found) return;
  // A volume name or damage note set by the earlier steps is kept.
  if (a.missing_volume.empty()) a.missing_volume = "(another volume \xE2\x80\x94 only one volume was given in memory)";
  a.flags |= kArchiveDamaged | kArchiveMultiVolume;
  if (a.damage_note.empty()) a.damage_note = "only one volume of a multi-volume archive was given (opened from memory)";
}

// Whether the plug-in may write the archive anew: 7z, tar and wim files it fills and does not
// call read-only.
void note_modifiable(SevenZipArchive& a) {
  if (!a.arc_format) return;
  const std::string F = lower_ascii(a.arc_format->name);
  if (!a.arc_format->update || (F != "7z" && F != "tar" && F != "wim")) return;
  if (a.nested) return;
  IInArchive* outer = a.outermost();
  // Must run before the flags are tested below, because fills_file() can also set the damage flag.
  if (!a.fills_file(outer, F == "tar")) a.flags |= kArchiveTrailingData;
  bool bv = false;
  uint32_t warn = 0;
  // For tar, a warning from the plug-in is enough to make the archive read-only.
  if ((arc_bool(outer, kpidReadOnly, bv) && bv) ||
      (F == "tar" && arc_u32(outer, kpidWarningFlags, warn) && warn != 0)) {
    a.flags |= kArchiveReadOnly;
    return;
  }
  if (!(a.flags & 0x164)) a.flags |= kArchiveModifiable;
}

}  // namespace

// The order matters: clear_listing() sizes the tables that list() writes by index, finish() finds
// the overlaps that note_archive_flags() reports, and note_modifiable() comes last because it
// judges by the flags collected before it.
void SevenZipArchive::load_items(const std::string& name) {
  clear_listing(*this);
  EntryLister lister(*this, name);
  for (uint32_t e = 0; e < handler_count; ++e) lister.list(e);
  lister.finish();
  note_archive_flags(*this, lister.any_encrypted);
  note_missing_volume(*this);
  if (memory && enclosing.empty()) note_split_in_memory(*this);
  std::string c;
  if (arc_str(outermost(), kpidComment, c)) comment = c;
  note_modifiable(*this);
}

}  // namespace tq
