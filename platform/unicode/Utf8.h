// UTF-8 and wide strings (one 32-bit code point per element). Header-only: the facade, the
// engine and the archiver convert names with it and link no text library for that.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::unicode {

// What a byte string that is not well-formed UTF-8 turns into.
enum class BadUtf8 : uint8_t {
  // One U+FFFD per ill-formed piece: a sequence cut short by the end or by a byte that does
  // not continue it gives one for the bytes it took and decoding resumes at the breaking byte;
  // a complete sequence that is overlong, a surrogate or above U+10FFFF gives one for all of it.
  ReplacePiece,
  // One U+FFFD for the first byte of anything ill-formed; decoding resumes at the next byte.
  ReplaceByte,
  // As ReplaceByte, but the byte b becomes U+DC00 + b, so that the bytes can be had back.
  EscapeByte,
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends c (a code point, not a surrogate) as 1 to 4 bytes.
inline void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

inline std::wstring Utf8ToWide(std::string_view bytes, BadUtf8 bad) {
  std::wstring out;
  if (bytes.size() > 4) out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  const bool perByte = bad != BadUtf8::ReplacePiece;
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    const wchar_t badChar = static_cast<wchar_t>(bad == BadUtf8::EscapeByte ? 0xDC00 + b : kReplacementChar);
    size_t len = 0;
    uint32_t value = 0, minimum = 0;
    if ((b & 0xE0) == 0xC0) len = 2, value = b & 0x1F, minimum = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, value = b & 0x0F, minimum = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, value = b & 0x07, minimum = 0x10000;
    if (len == 0) {  // a stray continuation byte, or 0xF8..0xFF
      out.push_back(badChar);
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken < len && i + taken < n && (p[i + taken] & 0xC0) == 0x80) {
      value = (value << 6) | (p[i + taken] & 0x3F);
      ++taken;
    }
    if (taken < len) {
      out.push_back(badChar);
      i += perByte ? 1 : taken;
      continue;
    }
    if ((value & 0x1FF800) == 0xD800 || value >= 0x110000 || value < minimum) {
      out.push_back(badChar);
      i += perByte ? 1 : len;
      continue;
    }
    out.push_back(static_cast<wchar_t>(value));
    i += len;
  }
  return out;
}

// Surrogates and values above U+10FFFF become U+FFFD; with unescapeBytes, U+DC80..U+DCFF go
// back to the single byte EscapeByte made of them.
inline std::string WideToUtf8(std::wstring_view text, bool unescapeBytes = false) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (unescapeBytes && c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
      continue;
    }
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace plat::unicode
