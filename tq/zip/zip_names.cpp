// Names, comment and items of a ZIP archive from the raw central directory.
#include <unordered_map>

#include "tq/core/checksum.h"
#include "tq/core/codepage.h"
#include "tq/core/codepage_detect.h"
#include "tq/core/name_decoding.h"
#include "tq/core/unicode.h"
#include "tq/ops/name_filters.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_bytes.h"

namespace tq {
namespace {

using zipbytes::bytes;
using zipbytes::u16;
using zipbytes::u32;

// The Info-ZIP Unicode path of an entry, when it belongs to the stored name.
bool unicode_path(const ZipEntry& e, std::string& out) {
  const std::string& x = e.extra;
  if (x.size() < 4) return false;
  const uint8_t* d = bytes(x);
  size_t p = 0;
  while (p + 4 <= x.size()) {
    const uint16_t id = u16(d + p);
    const uint16_t size = u16(d + p + 2);
    // A field that claims more bytes than are left ends the search, as nothing after it can be
    // placed.
    if (p + 4 + size > x.size()) return false;
    if (id == kZipExtraUnicodePath) {
      // The field holds a version byte, the CRC-32 of the stored name and then the UTF-8 name, so
      // 6 bytes is the least for a one-letter name. A size of 15 gives 10 name bytes from p + 9.
      if (size < 6 || d[p + 4] != 1) return false;
      // A different CRC means that the stored name was changed without this field, so the field no
      // longer speaks for the entry.
      if (crc32_update(0, e.name.data(), e.name.size()) != u32(d + p + 5)) return false;
      std::string name(x, p + 9, size - 5);
      if (name.find('\0') != std::string::npos || !is_valid_utf8(name)) return false;
      out = std::move(name);
      return true;
    }
    p += 4 + size;
  }
  return false;
}

bool dos_folder(const ZipEntry& e) { return (e.external_attrs & 0x10) != 0; }

}  // namespace

tq_result ZipArchive::set_codepage(int32_t cp) {
  requested_codepage = cp;
  decode_names(cp);
  return TQ_OK;
}

void ZipArchive::decode_names(int32_t cp) {
  items.assign(entries.size(), Item{});
  // Few entries carry a Unicode path: keep only theirs (nodes do not move).
  std::unordered_map<size_t, std::string> overrides;
  // The sources only point at names in `entries` and `overrides`, so neither may change before
  // decode_archive_names returns.
  std::vector<NameSource> sources(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    std::string unicode;
    sources[i].raw = &e.name;
    if (e.extra.size() >= 4 && unicode_path(e, unicode))
      sources[i].unicode = &(overrides[i] = std::move(unicode));
    sources[i].utf8_flag = (e.flags & kZipFlagUtf8) != 0;
    sources[i].unix_origin = e.unix_host();
  }
  int page = 0;
  bool legacy = false;
  std::vector<std::string> names = decode_archive_names(sources, cp, page, &legacy);
  codepage = page;
  legacy_names = legacy;

  comment.clear();
  if (is_ascii(raw_comment)) {
    comment = raw_comment;
  } else if ((cp == 0 || cp == 65001) && is_valid_utf8(raw_comment)) {
    comment = raw_comment;
  } else {
    // The page asked for comes first, then the one the names gave, then a guess from the comment
    // alone. 0 and 65001 are passed over because they name no legacy page.
    int comment_page = cp;
    if (comment_page == 0 || comment_page == 65001) comment_page = page;
    if (comment_page == 0 || comment_page == 65001)
      comment_page = choose_legacy_codepage({raw_comment});
    if (!decode_codepage(raw_comment, comment_page, comment, true))
      decode_codepage(raw_comment, 65001, comment, false);
  }

  // Only the two flags worked out below are cleared, so decoding again with another code page
  // keeps what parse() found.
  flags &= ~(kArchiveHasEncrypted | kArchiveForeignMethods);
  for (size_t i = 0; i < entries.size(); ++i) {
    ZipEntry& e = entries[i];
    std::string name = i < names.size() ? std::move(names[i]) : std::string();
    if (!e.unix_host()) {
      // A trail byte 0x5C of a double-byte character is no folder mark: judge the decoded name.
      if (!e.name.empty() && static_cast<uint8_t>(e.name.back()) == 0x5C)
        e.is_dir = (!name.empty() && (name.back() == '\\' || name.back() == '/')) ||
                   (dos_folder(e) && e.size == 0);
      for (char& c : name)
        if (c == '\\') c = '/';
    }
    Item& it = items[i];
    it.path = clean_path(name);
    if (it.path.empty() && !name.empty() && name[0] == '.') it.path = ".";
    it.method = zip_method_name(e.real_method());
    it.size = e.size;
    it.packed_size = e.packed_size;
    it.mtime = e.mtime;
    it.crc = e.crc;
    // The upper half of the attributes is a Unix mode only for entries from a Unix host:
    // 0xA1FF0000 gives 0xA1FF, whose type bits 0xA000 mean a symbolic link.
    it.mode = e.unix_host() ? e.external_attrs >> 16 : 0;
    uint32_t f = 0;
    if (e.is_dir) f |= kItemFolder;
    if (e.encrypted()) {
      f |= kItemEncrypted;
      flags |= kArchiveHasEncrypted;
    }
    if ((it.mode & 0xF000) == 0xA000) f |= kItemSymlink;
    if (e.crc_known()) f |= kItemCrcKnown;
    if (!e.is_dir && !zip_method_supported(e)) {
      f |= kItemForeignMethod;
      flags |= kArchiveForeignMethods;
    }
    if (is_mac_meta_name(it.path)) f |= kItemMacMeta;
    it.flags = f;
  }
}

}  // namespace tq
