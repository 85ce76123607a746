/*
 * Normalises and folds UTF-8 through one utf8proc helper, falling back to the input text when the
 * mapping fails, and answers letter-class questions from the general category.
 */
#include "platform/unicode/Normalize.h"

#include <utf8proc.h>

#include <cstdlib>

namespace plat {
namespace {

// One utf8proc mapping; nullopt-like false when the bytes are not valid UTF-8.
bool Map(const std::string& in, int options, std::string& out) {
  utf8proc_uint8_t* result = nullptr;
  // The explicit length bounds the input, so embedded NUL bytes are mapped like other characters.
  // The result is allocated by utf8proc and must be freed here.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                    static_cast<utf8proc_ssize_t>(in.size()), &result,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) {
    std::free(result);
    return false;
  }
  out.assign(reinterpret_cast<const char*>(result), static_cast<size_t>(n));
  std::free(result);
  return true;
}

}  // namespace

std::string NormalizeNfc(const std::string& utf8) {
  std::string out;
  if (utf8.empty() || !Map(utf8, UTF8PROC_STABLE | UTF8PROC_COMPOSE, out)) return utf8;
  return out;
}

std::string NormalizeNfd(const std::string& utf8) {
  std::string out;
  if (utf8.empty() || !Map(utf8, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE, out)) return utf8;
  return out;
}

std::string NfcCaseFold(const std::string& utf8) {
  std::string out;
  if (utf8.empty() ||
      !Map(utf8, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD, out))
    return utf8;
  return out;
}

size_t DecomposedUtf16Length(const std::string& utf8) {
  std::string nfd = NormalizeNfd(utf8);
  size_t units = 0;
  // A lead byte of 0xF0 or more stands for a code point that needs a surrogate pair, hence the
  // second unit. A precomposed "é" decomposes to 65 CC 81 and counts 2.
  for (unsigned char c : nfd) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

bool IsLowercaseLetter(uint32_t codePoint) {
  // Only category Ll counts, so a titlecase letter such as U+01C5 is neither lowercase nor
  // uppercase here.
  return utf8proc_category(static_cast<utf8proc_int32_t>(codePoint)) == UTF8PROC_CATEGORY_LL;
}

bool IsUppercaseLetter(uint32_t codePoint) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(codePoint)) == UTF8PROC_CATEGORY_LU;
}

}  // namespace plat
