// The one reader of an ICC profile's tag table: the count at byte 128, then 12-byte entries of
// signature, offset and size from byte 132. Every bound is checked in 64 bits; it allocates
// nothing, and what a tag holds is the caller's.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::formats {

constexpr uint32_t IccSignature(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

// What a caller refuses, besides a table or tag that does not lie inside the bytes.
struct IccTagRules {
  uint32_t maxTags;         // a larger tag count
  uint32_t minTagBytes;     // a shorter tag
  uint32_t minTagOffset;    // a tag that starts earlier
  bool headerSizeFits;      // the profile size in the header must not pass the bytes given
};

// The description readers (tag dump, HDR transfer from the text).
inline constexpr IccTagRules kIccTextRules{256, 12, 0, false};
// The colour readers (matrix, curves, adaptation).
inline constexpr IccTagRules kIccColourRules{1024, 8, 128, true};

struct IccTag {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// The first table entry with the signature decides: false when there is none, or when that
// tag breaks the rules.
bool FindIccTag(const uint8_t* profile, size_t size, uint32_t signature, const IccTagRules& rules, IccTag& out);

}  // namespace plat::formats
