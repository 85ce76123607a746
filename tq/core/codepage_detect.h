// Guessing the legacy code page of an archive's raw names: a script score over a few
// candidate readings, a double-byte stage for Chinese, Japanese and Korean pages, and a
// single-byte stage of letter-level plausibility rules. Trace lines ("[cp-trace] ...")
// go to standard error only when the trace flag is set.
#pragma once
#include <string>
#include <vector>

#include "tq/core/codepage.h"

namespace tq {

// What one East-Asian page makes of all names.
struct DbcsShape {
  bool valid = false;    // every name non-empty and fully defined in the page
  int typical = 0;       // characters of the page's main block
  int other = 0;         // high characters neither typical nor symbols
  int symbols = 0;       // characters of the page's symbol rows
  int standalone = 0;    // typical characters not glued alone to a lowercase letter
  int kana = 0;          // 932 only
  int jamo = 0;          // 949 only: compatibility jamo
  bool has_run = false;  // two or more typical characters in a row somewhere
  bool latin_like = false;  // every high character reads as an accented Latin letter
};

// The whole detector: the page in which `names` read most plausibly.
int detect_impl(const std::vector<std::string>& names, int primary, int oem, bool trace,
                bool script_only, bool legacy);
// Primary `cp`, or the system page when `cp` is 0 or unknown.
int detect_codepage(const std::vector<std::string>& names, int cp);
// The page for legacy strings when nothing else names one (leans to the device's page).
int choose_legacy_codepage(const std::vector<std::string>& names);

DbcsShape dbcs_shape_of(const std::vector<std::string>& names, int page);
// Reads a name cell by cell (undefined cells as their carried code point); true when the
// name is non-empty and every cell is defined.
bool win_decode(const CpTable& table, const std::string& name, std::u32string* out);
// Korean syllables that read like real words in page 949.
bool looks_korean_cp949(const std::vector<std::string>& names, bool trace);
// The stricter test used when the device itself is Korean.
bool looks_cp949_on_korean_device(const std::vector<std::string>& names);

}  // namespace tq
