// Unicode normalisation, case folding and letter classes of UTF-8 text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// NFC form; the text unchanged when it is not valid UTF-8.
std::string NormalizeNfc(const std::string& utf8);
// NFD form; the text unchanged when it is not valid UTF-8.
std::string NormalizeNfd(const std::string& utf8);
// NFC, then case-folded without locale; unchanged when not valid UTF-8.
std::string NfcCaseFold(const std::string& utf8);
// Length of the NFD form in UTF-16 code units; for invalid UTF-8 the UTF-16 length
// the bytes would count (one unit per non-continuation byte, two for 4-byte leads).
size_t DecomposedUtf16Length(const std::string& utf8);

bool IsLowercaseLetter(uint32_t codePoint);
bool IsUppercaseLetter(uint32_t codePoint);

}  // namespace plat
