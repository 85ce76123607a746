/*
 * Reads a few fixed header fields and the description tag of an ICC profile and appends them to a
 * dump as label and text pairs. The description is located through the tag table and decoded by
 * its type, and a missing or malformed one only leaves out its own row.
 */
#include "core/meta/IccSummary.h"

#include <cstring>

#include "core/meta/LegacyText.h"
#include "core/meta/MetaDump.h"
#include "core/meta/TiffDirectories.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/IccTags.h"

namespace pellcore {
namespace {

using plat::bytes::Be32;

std::wstring Description(const uint8_t* d, uint64_t n) {
  plat::formats::IccTag desc;
  if (!plat::formats::FindIccTag(d, n, plat::formats::IccSignature("desc"), plat::formats::kIccTextRules, desc))
    return {};
  const uint8_t* tag = desc.data;
  const uint64_t len = desc.size;
  std::wstring text;
  if (std::memcmp(tag, "desc", 4) == 0) {
    const uint64_t ascii = Be32(tag + 8);
    if (ascii != 0 && 12 + ascii <= len) text = AcpOrUtf8ToWide(tag + 12, static_cast<size_t>(ascii));
  } else if (std::memcmp(tag, "mluc", 4) == 0) {
    if (len < 28 || Be32(tag + 8) == 0) return {};
    // Only the first record of the tag is used. Its offset counts from the start of the tag, and
    // testing it against len first keeps the subtraction from wrapping.
    const uint64_t strLen = Be32(tag + 20), strOff = Be32(tag + 24);
    if (strLen < 2 || strLen > 1024 || strOff > len || strLen > len - strOff) return {};
    for (uint64_t k = 0; k + 2 <= strLen; k += 2) {
      const uint32_t unit = plat::bytes::Be16(tag + strOff + k);
      if (unit == 0) break;
      text.push_back(static_cast<wchar_t>(unit));
    }
  }
  // The text was pushed one UTF-16 unit at a time, so pairs still have to be merged.
  JoinSurrogatePairs(text);
  return text;
}

}  // namespace

std::wstring IccFourcc(const uint8_t* four) {
  std::wstring s;
  for (int i = 0; i < 4; ++i)
    if (four[i] >= 0x20 && four[i] <= 0x7E) s.push_back(static_cast<wchar_t>(four[i]));
  while (!s.empty() && s.back() == L' ') s.pop_back();
  return s;
}

void SummarizeIccProfile(const uint8_t* d, size_t n, MetaDump& dump) {
  // 128 header bytes plus the 4-byte tag count.
  if (!d || n < 132) return;
  dump.hasIcc = true;
  dump.iccBytes = n;
  // The second version byte holds two digits: bytes 04 and 30 hex give "4.3.0".
  dump.icc.emplace_back(L"ver", Fmt(L"%u.%u.%u", d[8], d[9] >> 4, d[9] & 15u));
  dump.icc.emplace_back(L"class", IccFourcc(d + 12));
  dump.icc.emplace_back(L"cs", IccFourcc(d + 16));
  dump.icc.emplace_back(L"pcs", IccFourcc(d + 20));
  std::wstring desc = Description(d, n);
  if (!desc.empty()) dump.icc.insert(dump.icc.begin(), {L"desc", std::move(desc)});
}

}  // namespace pellcore
