/*
 * Decodes the item names of an archive to UTF-8 in two passes. The first settles each name that
 * its flag, its Unicode alternative, its own page or a forced page can decide, and puts the
 * doubtful ones in `pending`. The second judges those together, because a single short name says
 * little about its code page, and writes them back by index. The piece helpers handle names whose
 * folders and file were written in different encodings.
 */
#include "tq/core/name_decoding.h"

#include <unordered_set>

#include "tq/core/codepage.h"
#include "tq/core/codepage_detect.h"
#include "tq/core/unicode.h"

namespace tq {
namespace {

// Callers test for well-formed UTF-8 first, so such a byte means a sequence of three or four
// bytes. Two-byte sequences such as C3 A9 do not count, as they are easily legacy text as well.
bool has_high_lead(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0xE0) return true;
  return false;
}

bool is_utf8_piece(const std::string& piece, bool strict) {
  if (piece.empty() || is_ascii(piece) || !is_valid_utf8(piece)) return false;
  return strict || has_high_lead(piece);
}

bool open_page(int given) { return given == 0 || given == 65001; }

// Calls f(piece, ended_by_slash) for every '/'-separated piece.
template <typename F>
void for_each_piece(const std::string& name, F f) {
  // "a/b/" gives "a" and "b", both with a slash, then an empty last piece without one; an empty
  // name gives one empty piece.
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    if (slash == std::string::npos) {
      f(name.substr(start), false);
      return;
    }
    f(name.substr(start, slash - start), true);
    start = slash + 1;
  }
}

enum class PieceMode { kWhole, kLenient, kStrict };

// `sample` is only what detection looks at and may lack the UTF-8 pieces; decoding goes back to
// the raw name through `index`.
struct Pending {
  size_t index;
  std::string sample;
  bool raw_utf8;
  PieceMode mode;
};

}  // namespace

bool has_utf8_piece(const std::string& name, bool strict) {
  bool found = false;
  for_each_piece(name, [&](const std::string& piece, bool) {
    if (!found && is_utf8_piece(piece, strict)) found = true;
  });
  return found;
}

std::string without_utf8_pieces(const std::string& name, bool strict) {
  std::string out;
  for_each_piece(name, [&](const std::string& piece, bool) {
    if (is_utf8_piece(piece, strict)) return;
    if (!out.empty()) out.push_back('/');
    out += piece;
  });
  // A sample must not be empty, so a name with nothing left is returned whole.
  return out.empty() ? name : out;
}

std::string utf8_nfc(const std::string& name) {
  if (is_valid_utf8(name)) return to_nfc(name);
  std::string lenient;
  decode_codepage(name, 65001, lenient, false);
  return to_nfc(lenient);
}

// Tries the strict readings before the lossy ones. UTF-8 with a high lead byte goes ahead of a
// double-byte page, since that page could often decode the same bytes without an error.
// Replacement characters come in only when neither the page nor UTF-8 fits.
std::string decode_chosen(const std::string& name, int page) {
  if (page == 65001) return utf8_nfc(name);
  const bool utf8 = is_valid_utf8(name);
  if (utf8 && is_dbcs_codepage(page) && has_high_lead(name)) return to_nfc(name);
  std::string out;
  if (decode_codepage(name, page, out, true)) return out;
  if (utf8) return to_nfc(name);
  // Without a table for the page there is nothing to decode with, so lenient UTF-8 is the last
  // resort.
  if (!table_for(page)) return utf8_nfc(name);
  decode_codepage(name, page, out, false);
  return out;
}

// Each piece is judged alone, so a UTF-8 folder and a legacy file name can share one path; slashes
// go back where they stood.
std::string decode_pieces(const std::string& name, bool strict, int page) {
  std::string out;
  for_each_piece(name, [&](const std::string& piece, bool slash) {
    if (piece.empty()) {
    } else if (is_utf8_piece(piece, strict)) {
      out += to_nfc(piece);
    } else if (!is_ascii(piece)) {
      out += decode_chosen(piece, page);
    } else {
      out += piece;
    }
    if (slash) out.push_back('/');
  });
  return out;
}

std::vector<std::string> decode_archive_names(const std::vector<NameSource>& sources, int given,
                                              int& page, bool* legacy) {
  std::vector<std::string> result(sources.size());
  std::vector<Pending> pending;
  bool legacy_seen = false, utf8_seen = false, strong_utf8 = false, given_used = false;
  size_t utf8_names = 0;  // names other than ASCII taken as UTF-8
  int item_page = 0;
  int pending_page = 0;

  for (size_t i = 0; i < sources.size(); ++i) {
    const NameSource& src = sources[i];
    // Skipped names keep an empty string, so results stay aligned with sources.
    if (!src.raw || src.raw->empty()) continue;
    const std::string& r = *src.raw;
    if (is_ascii(r)) {
      if (!src.utf8_flag && src.unicode) {
        result[i] = to_nfc(*src.unicode);
        if (!is_ascii(*src.unicode)) utf8_seen = true;
      } else {
        result[i] = r;
      }
      continue;
    }
    const bool v = is_valid_utf8(r);
    if (src.utf8_flag && v) {
      result[i] = to_nfc(r);
      utf8_seen = true;
      ++utf8_names;
    } else if (src.unicode) {
      result[i] = to_nfc(*src.unicode);
      if (!is_ascii(*src.unicode)) {
        utf8_seen = true;
        ++utf8_names;
      }
    } else if (src.utf8_flag && has_utf8_piece(r, true)) {
      // Flagged, but only some pieces are UTF-8: the others are legacy bytes.
      legacy_seen = true;
      if (open_page(given)) {
        pending.push_back({i, without_utf8_pieces(r, true), false, PieceMode::kStrict});
      } else {
        result[i] = decode_pieces(r, true, given);
        given_used = true;
      }
    } else if (open_page(given)) {
      legacy_seen = true;
      const int item = src.codepage;
      // A page named by the item counts only when there is a table for it; otherwise the name is
      // judged like one without a page.
      if (item != 0 && item != 65001 && table_for(item)) {
        result[i] = decode_chosen(r, item);
        if (item_page == 0) item_page = item;
      } else if (!v) {
        if (has_utf8_piece(r, false))
          pending.push_back({i, without_utf8_pieces(r, false), false, PieceMode::kLenient});
        else
          pending.push_back({i, r, false, PieceMode::kWhole});
      } else if (has_high_lead(r)) {
        result[i] = to_nfc(r);
        strong_utf8 = true;
        ++utf8_names;
      } else if (given == 65001 || src.unix_origin) {
        result[i] = to_nfc(r);
        utf8_seen = true;
        ++utf8_names;
      } else {
        // Two-byte UTF-8 only: could as well be legacy bytes; the archive decides.
        pending.push_back({i, r, true, PieceMode::kWhole});
      }
    } else {
      legacy_seen = true;
      given_used = true;
      if (!v && is_dbcs_codepage(given) && has_utf8_piece(r, false))
        result[i] = decode_pieces(r, false, given);
      else
        result[i] = decode_chosen(r, given);
    }
  }

  if (!pending.empty()) {
    std::vector<std::string> samples;
    samples.reserve(pending.size());
    bool all_utf8 = true;
    size_t not_utf8 = 0;
    for (const Pending& p : pending) {
      samples.push_back(p.sample);
      if (!p.raw_utf8) {
        all_utf8 = false;
        ++not_utf8;
      }
    }
    bool settled = false;
    // The names as a whole are UTF-8: a few bad bytes are damage, not a code page. Unless
    // replacement characters would make two names one, which a guessed page keeps apart.
    std::vector<std::string> lenient;
    // UTF-8 must win by majority: with 5 UTF-8 names, 2 malformed ones are read as damaged UTF-8,
    // but with 2 against 2 a page is detected.
    if (!all_utf8 && utf8_names > not_utf8) {
      std::unordered_set<std::string> seen;
      // Pending names are still empty in `result`, so only names already settled are entered here.
      for (size_t i = 0; i < result.size(); ++i)
        if (!result[i].empty()) seen.insert(result[i]);
      bool distinct = true;
      lenient.reserve(pending.size());
      for (const Pending& p : pending) {
        lenient.push_back(utf8_nfc(*sources[p.index].raw));
        if (!seen.insert(lenient.back()).second) distinct = false;
      }
      // An empty `lenient` sends the names on to page detection below.
      if (!distinct) lenient.clear();
    }
    if (!lenient.empty()) {
      pending_page = 65001;
      for (size_t k = 0; k < pending.size(); ++k) result[pending[k].index] = std::move(lenient[k]);
      settled = true;
    } else if (all_utf8) {
      bool korean = false;
      // One name with a high lead byte is evidence enough for UTF-8, so the Korean test is
      // skipped.
      if (!strong_utf8) {
        korean = device_cjk_codepage() == 949 ? looks_cp949_on_korean_device(samples)
                                              : looks_korean_cp949(samples, false);
      }
      if (!korean) {
        pending_page = 65001;
        for (const Pending& p : pending) result[p.index] = to_nfc(*sources[p.index].raw);
        settled = true;
      } else {
        pending_page = 949;
      }
    } else {
      const int d = device_cjk_codepage();
      if (d == 949 && looks_cp949_on_korean_device(samples))
        pending_page = 949;
      else
        pending_page = detect_impl(samples, d, oem_for(d), false, false, true);
    }
    if (!settled) {
      for (const Pending& p : pending) {
        // Strict decoding comes first. A name that does not fit the page falls back to its own
        // valid UTF-8 if it has that, and only then to a lossy reading.
        const std::string& raw = *sources[p.index].raw;
        std::string& out = result[p.index];
        if (p.mode != PieceMode::kWhole) {
          out = decode_pieces(raw, p.mode == PieceMode::kStrict, pending_page);
        } else if (decode_codepage(raw, pending_page, out, true)) {
        } else if (p.raw_utf8) {
          out = to_nfc(raw);
        } else if (!decode_codepage(raw, pending_page, out, false)) {
          out = utf8_nfc(raw);
        }
      }
    }
  }

  if (legacy) *legacy = legacy_seen;
  // The order is the precedence. A forced page is reported only if some name came to it: with 932
  // given, names all in ASCII yield 0, and names flagged as UTF-8 yield 65001.
  if (given_used) page = given;
  else if (given == 65001 && (legacy_seen || utf8_seen)) page = 65001;
  else if (pending_page != 0) page = pending_page;
  else if (item_page != 0) page = item_page;
  else if (utf8_seen || strong_utf8) page = 65001;
  else page = 0;
  return result;
}

}  // namespace tq
