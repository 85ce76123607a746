// Turning an archive's raw item names into UTF-8: trusted UTF-8 comes back in NFC, legacy
// bytes are decoded together in one code page (given, named by the format, or detected).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tq {

// One item's name as the format reader found it. Nothing here is owned.
struct NameSource {
  const std::string* raw = nullptr;      // the name as stored; null or empty: no name
  const std::string* unicode = nullptr;  // verified UTF-8 alternative (Info-ZIP Unicode Path)
  bool utf8_flag = false;                // the format marks the name as UTF-8
  bool unix_origin = false;              // written on a Unix-like host
  int32_t codepage = 0;                  // a page the format names for this item, 0 for none
};

// One string per source, in order. `given` 0 or 65001 leaves the page open; any other
// value forces it for legacy names. `page` receives the page settled on (0 when nothing
// needed one); `legacy` (may be null) whether some name needed a legacy decision.
std::vector<std::string> decode_archive_names(const std::vector<NameSource>& sources, int given,
                                              int& page, bool* legacy);

// Pieces are the parts of a name between '/'. A strict UTF-8 piece is non-empty, not
// ASCII and well-formed; a lenient one must also hold a byte of 0xE0 or more.
bool has_utf8_piece(const std::string& name, bool strict);
std::string without_utf8_pieces(const std::string& name, bool strict);
std::string decode_pieces(const std::string& name, bool strict, int page);
std::string decode_chosen(const std::string& name, int page);
std::string utf8_nfc(const std::string& name);

}  // namespace tq
