// Metadata text bytes to wide strings: UTF-8 when the bytes are valid UTF-8, otherwise the
// legacy Windows code page of the user's preferred languages, chosen once per process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellcore {

// The one decoder of metadata text; trailing NULs dropped, control characters other than
// tab and line feed blanked, blanks and line breaks trimmed from both ends. Never fails.
std::wstring AcpOrUtf8ToWide(const uint8_t* bytes, size_t size);
inline std::wstring AcpOrUtf8ToWide(std::string_view bytes) {
  return AcpOrUtf8ToWide(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The bytes through code page cp alone (no UTF-8 test, no clean-up): an undecodable byte
// becomes U+FFFD and decoding goes on after it; a code page the converter lacks reads each
// byte as the character of the same value.
std::wstring LegacyBytesToWide(unsigned codePage, const uint8_t* bytes, size_t size);

struct LangTagParts {
  std::string language;
  std::string script;
  std::string region;
};
LangTagParts SplitLangTag(std::string_view tag);

unsigned LegacyCodePageForLanguage(std::string_view tag);
unsigned LegacyCodePageForRegion(std::string_view region);
unsigned LegacyCodePageForLanguages(const std::vector<std::string>& tags);

// The user's preferred languages ("ko-KR", "en-US", ...).
std::vector<std::string> PreferredLanguagesMac();
// The process-wide code page, computed on first use and then kept.
unsigned LegacyCodePageMac();

// Merges UTF-16 surrogate pairs held one unit per element; unpaired units stay.
void JoinSurrogatePairs(std::wstring& text);

}  // namespace pellcore
