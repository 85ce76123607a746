// Archive entry names in unknown legacy encodings: code-page detection, the name decoding
// of a whole archive and plain page decoding.
// Input: a page selector, a flag byte, then the names separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tq/core/codepage.h"
#include "tq/core/codepage_detect.h"
#include "tq/core/name_decoding.h"

namespace {
// 0: the system page, 65001: UTF-8, then every legacy page, and one that does not exist.
constexpr int kPages[] = {0,   65001, 437, 720, 737, 775, 850, 852, 855,  857,  860,  861,  862,  863,  865, 866,
                          869, 874,   932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 12345};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int page = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  const uint8_t flags = data[1];
  std::vector<std::string> names;
  std::string cur;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0) {
      names.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  names.push_back(cur);
  if (names.size() > 64) names.resize(64);

  (void)tq::detect_codepage(names, page);
  (void)tq::choose_legacy_codepage(names);

  std::vector<tq::NameSource> sources(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    tq::NameSource& s = sources[i];
    s.raw = &names[i];
    s.utf8_flag = (flags >> (i % 4)) & 1;
    s.unix_origin = flags & 0x10;
    // A format-named page on some items; a Unicode alternative (the next name) on others.
    if (flags & 0x20) s.codepage = kPages[(data[0] + i) % (sizeof kPages / sizeof kPages[0])];
    if ((flags & 0x40) && i + 1 < names.size()) s.unicode = &names[i + 1];
  }
  int settled = 0;
  bool legacy = false;
  const std::vector<std::string> decoded = tq::decode_archive_names(sources, page, settled, &legacy);
  if (decoded.size() != names.size()) __builtin_trap();

  for (const std::string& name : names) {
    std::string out;
    (void)tq::decode_codepage(name, page, out, flags & 0x80);
    (void)tq::decode_pieces(name, flags & 0x80, page);
  }
  return 0;
}
