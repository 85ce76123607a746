/*
 * Turns a TIFF-structured metadata block into the display strings and coordinates of an ExifInfo.
 * ParseTiffBlock checks the header, walks the first directory and notes the offsets of the Exif
 * and GPS directories, which it parses afterwards, so first-directory values are in place when
 * ParseExifIfd fills gaps such as the date. Entries pass through ReadEntry, which locates their
 * value bytes, and the typed readers index from there. A bad entry is skipped, while a bad header
 * or first directory fails the parse. Numbers go through Fmt, which pins the C locale for the
 * duration of one call.
 */
#include "core/meta/TiffDirectories.h"

#include <locale.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <vector>

#include "core/meta/LegacyText.h"
#include "core/meta/MetaDump.h"

namespace pellcore {
namespace {

// Created once under call_once and kept for the life of the process. Stays null if newlocale
// fails, and Fmt then formats under the locale already in force.
locale_t CLocale() {
  static std::once_flag once;
  static locale_t loc = nullptr;
  std::call_once(once, [] { loc = newlocale(LC_ALL_MASK, "C", nullptr); });
  return loc;
}

// Only types 2 (ASCII) and 7 (undefined) are taken as text. Other types give an empty string,
// which callers that assign directly store over an earlier value.
std::wstring DecodedText(const TiffBlock& b, const TiffEntry& e) {
  if (e.type != 2 && e.type != 7) return {};
  return AcpOrUtf8ToWide(b.data + e.valueOffset, static_cast<size_t>(e.byteCount));
}

// Values are 1-based, so 6 reads kNames[5], "Rotated 90 CW". Zero and values past 8 give empty
// text here, not "Unknown".
const wchar_t* OrientationText(uint32_t v) {
  static const wchar_t* const kNames[] = {L"Normal",     L"Flipped H",     L"Rotated 180",
                                          L"Flipped V",  L"Transposed",    L"Rotated 90 CW",
                                          L"Transverse", L"Rotated 90 CCW"};
  return v >= 1 && v <= 8 ? kNames[v - 1] : L"";
}

const wchar_t* ExposureProgramText(uint32_t v) {
  static const wchar_t* const kNames[] = {L"Not defined",       L"Manual",           L"Program AE",
                                          L"Aperture Priority", L"Shutter Priority", L"Creative",
                                          L"Action",            L"Portrait",         L"Landscape"};
  return v <= 8 ? kNames[v] : L"Unknown";
}

const wchar_t* MeteringModeText(uint32_t v) {
  static const wchar_t* const kNames[] = {L"Unknown",    L"Average", L"Center-weighted", L"Spot",
                                          L"Multi-spot", L"Pattern", L"Partial"};
  // 255 lies far outside the table, so it is answered before the range test that would call it
  // "Unknown".
  if (v == 255) return L"Other";
  return v <= 6 ? kNames[v] : L"Unknown";
}

const wchar_t* LightSourceText(uint32_t v) {
  switch (v) {
    case 1: return L"Daylight";
    case 2: return L"Fluorescent";
    case 3: return L"Tungsten";
    case 4: return L"Flash";
    case 9: return L"Fine weather";
    case 10: return L"Cloudy";
    case 11: return L"Shade";
    case 12: return L"Daylight fluorescent";
    case 13: return L"Day white fluorescent";
    case 14: return L"Cool white fluorescent";
    case 15: return L"White fluorescent";
    case 17: return L"Standard light A";
    case 18: return L"Standard light B";
    case 19: return L"Standard light C";
    case 20: return L"D55";
    case 21: return L"D65";
    case 22: return L"D75";
    case 23: return L"D50";
    case 24: return L"ISO studio tungsten";
    case 255: return L"Other";
    default: return L"Unknown";
  }
}

const wchar_t* SensingMethodText(uint32_t v) {
  switch (v) {
    case 1: return L"Not defined";
    case 2: return L"One-chip color area";
    case 3: return L"Two-chip color area";
    case 4: return L"Three-chip color area";
    case 5: return L"Color sequential area";
    case 7: return L"Trilinear";
    case 8: return L"Color sequential linear";
    default: return L"Unknown";
  }
}

// The returned pointer outlives the list: the list's array dies with the call expression, but its
// elements point to string literals.
const wchar_t* Pick(uint32_t v, std::initializer_list<const wchar_t*> names) {
  return v < names.size() ? names.begin()[v] : L"Unknown";
}

// Unpacks a bit field: bit 0 fired, bits 1-2 return light, bits 3-4 mode, bit 6 red-eye. For
// example 0x5F gives "Fired, Return detected, Auto, Red-eye reduction", and 0x19 gives "Fired,
// Auto".
std::wstring FlashText(uint32_t f) {
  std::wstring s = (f & 1) ? L"Fired" : L"Not fired";
  switch (f & 6) {
    case 4: s += L", No return"; break;
    case 6: s += L", Return detected"; break;
    default: break;
  }
  switch ((f >> 3) & 3) {
    case 1: s += L", Forced"; break;
    case 2: s += L", Suppressed"; break;
    case 3: s += L", Auto"; break;
    default: break;
  }
  if (f & 0x40) s += L", Red-eye reduction";
  return s;
}

// Tab, line feed, carriage return and printable ASCII. ApplyUserComment counts these to judge
// which byte order makes sense.
bool IsPlain(uint32_t c) { return c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126); }

// UTF-16 units of one byte order, up to the end or the first 0 unit.
std::wstring ReadUtf16(const uint8_t* p, uint64_t n, bool littleEndian) {
  std::wstring out;
  // An odd trailing byte is ignored. Surrogates are stored as separate units, so the caller has to
  // join them afterwards.
  for (uint64_t i = 0; i + 2 <= n; i += 2) {
    const uint32_t u = plat::bytes::U16(p + i, !littleEndian);
    if (u == 0) break;
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

// The value starts with an 8-byte character code followed by the text, hence the minimum of 9
// bytes. An unrecognised code leaves info.comment as it was.
void ApplyUserComment(const TiffBlock& b, const TiffEntry& e, ExifInfo& info) {
  if (e.type != 7 || e.byteCount < 9) return;
  const uint8_t* p = b.data + e.valueOffset;
  const uint8_t* rest = p + 8;
  const uint64_t n = e.byteCount - 8;
  if (std::memcmp(p, "ASCII\0\0\0", 8) == 0) {
    info.comment = AcpOrUtf8ToWide(rest, static_cast<size_t>(n));
    return;
  }
  if (std::memcmp(p, "UNICODE\0", 8) != 0) return;
  std::wstring text;
  // A byte order mark decides the order regardless of the block's own, and is skipped so that it
  // does not end up in the text.
  if (n >= 2 && rest[0] == 0xFE && rest[1] == 0xFF) {
    text = ReadUtf16(rest + 2, n - 2, false);
  } else if (n >= 2 && rest[0] == 0xFF && rest[1] == 0xFE) {
    text = ReadUtf16(rest + 2, n - 2, true);
  } else {
    // Without a mark both orders are decoded and the one with more plain characters wins. Bytes 00
    // 41 give 0x41 ("A", plain) big-endian but 0x4100 little-endian. A tie keeps the block's
    // order. A zero unit is zero either way, so both candidates have the same length and the
    // counts compare directly.
    std::wstring same = ReadUtf16(rest, n, b.littleEndian);
    std::wstring other = ReadUtf16(rest, n, !b.littleEndian);
    size_t plainSame = 0, plainOther = 0;
    for (wchar_t c : same) plainSame += IsPlain(static_cast<uint32_t>(c));
    for (wchar_t c : other) plainOther += IsPlain(static_cast<uint32_t>(c));
    text = plainOther > plainSame ? std::move(other) : std::move(same);
  }
  JoinSurrogatePairs(text);
  if (!text.empty()) info.comment = std::move(text);
}

// A rational of a GPS time field into an int without leaving int's range.
int ClampToInt(double v) {
  // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
  // Converting NaN or an out-of-range double to int is undefined behaviour.
  if (!(v >= 0)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

}  // namespace

// littleEndian and magic may already be written when an unlisted magic makes this return false, so
// callers must go by the result.
bool ReadTiffHeader(const uint8_t* data, uint64_t size, bool& littleEndian, uint16_t& magic) {
  plat::formats::TiffView v;
  if (!plat::formats::ReadTiffHeader(data, size, v, magic)) return false;
  littleEndian = !v.bigEndian;
  return magic == 42 || magic == 85 || magic == 0x4F52 || magic == 0x5352;
}

// A directory that fails Fits() is refused as a whole; none of its entries are walked.
bool ReadWholeIfd(const TiffBlock& b, uint64_t offset, plat::formats::TiffIfd& ifd) {
  return plat::formats::ReadTiffIfd(b.View(), offset, ifd) && ifd.Fits();
}

// Fills e from the 12-byte record at p. On false e may be partly filled, so callers skip the
// entry. Counts above 16777216 (2^24) are refused before the value is located.
bool ReadEntry(const TiffBlock& b, uint64_t p, TiffEntry& e) {
  const plat::formats::TiffView v = b.View();
  if (!v.Has(p, 12)) return false;
  const plat::formats::TiffIfdEntry raw = plat::formats::ReadTiffEntry(v, p);
  e.tag = raw.tag;
  e.type = raw.type;
  e.count = raw.count;
  if (e.count > 16777216u) return false;
  return plat::formats::LocateTiffValue(v, raw, e.valueOffset, e.byteCount);
}

// Returns 0 for a missing index, an unsupported type or bytes outside the block, so a caller
// cannot tell these from a stored 0.
uint32_t EntryUint(const TiffBlock& b, const TiffEntry& e, uint32_t i) {
  if (i >= e.count) return 0;
  const uint32_t sz = TiffTypeSize(e.type);
  // The index is widened before multiplying so that the product cannot wrap at 32 bits.
  const uint64_t off = e.valueOffset + static_cast<uint64_t>(i) * sz;
  switch (e.type) {
    case 1:
    case 7:
      return b.Has(off, 1) ? b.data[off] : 0;
    case 3:
      return b.Has(off, 2) ? b.U16(off) : 0;
    case 4:
      return b.Has(off, 4) ? b.U32(off) : 0;
    default:
      return 0;
  }
}

// Leaves out untouched on failure, which includes a zero denominator. Callers therefore use the
// value only after a true result.
bool EntryRational(const TiffBlock& b, const TiffEntry& e, uint32_t i, double& out) {
  if ((e.type != 5 && e.type != 10) || i >= e.count) return false;
  const uint64_t off = e.valueOffset + static_cast<uint64_t>(i) * 8;
  if (!b.Has(off, 8)) return false;
  const uint32_t num = b.U32(off), den = b.U32(off + 4);
  if (den == 0) return false;
  // Type 5 is unsigned and type 10 signed. The words FFFFFFFF and 00000003 give 1431655765 as type
  // 5 but -1/3 as type 10.
  if (e.type == 5)
    out = static_cast<double>(num) / static_cast<double>(den);
  else
    out = static_cast<double>(static_cast<int32_t>(num)) / static_cast<double>(static_cast<int32_t>(den));
  return true;
}

// Formats with "." as the decimal point whatever the user's locale, which TrimNumberText relies
// on. The result is at most 255 characters, and empty if formatting fails.
std::wstring Fmt(const wchar_t* format, ...) {
  locale_t c = CLocale();
  // uselocale affects only the calling thread. The previous handle is kept because the thread must
  // get its own locale back before returning.
  locale_t previous = c ? uselocale(c) : nullptr;
  wchar_t buffer[256];
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buffer, 256, format, args);
  va_end(args);
  std::wstring out;
  if (n >= 0) {
    out.assign(buffer, static_cast<size_t>(n));
  } else {
    // vswprintf does not tell truncation from failure: try once with room to spare.
    std::vector<wchar_t> big(8192);
    // The first call consumed the argument list, so it has to be started again for the second
    // pass.
    va_start(args, format);
    n = std::vswprintf(big.data(), big.size(), format, args);
    va_end(args);
    // Cut to what the first buffer could have held, so the length limit is the same on both paths.
    if (n >= 0) out.assign(big.data(), std::min<size_t>(static_cast<size_t>(n), 255));
  }
  if (previous) uselocale(previous);
  return out;
}

void TrimNumberText(std::wstring& s) {
  // Without a point the zeros are significant: "100" must not become "1". With one, "2.80" becomes
  // "2.8" and "5.00" becomes "5".
  if (s.find(L'.') == std::wstring::npos) return;
  while (!s.empty() && s.back() == L'0') s.pop_back();
  if (!s.empty() && s.back() == L'.') s.pop_back();
}

std::wstring TrimZeros(double v) {
  std::wstring s = Fmt(L"%.2f", v);
  TrimNumberText(s);
  return s;
}

// A false return comes before info is touched. Once the first directory is readable the result is
// true, even if the Exif or GPS directory turns out unreadable.
bool ParseTiffBlock(const uint8_t* bytes, uint64_t size, ExifInfo& info, MetaDump* dump) {
  if (!bytes || size < 8) return false;
  bool le = true;
  uint16_t magic = 0;
  if (!ReadTiffHeader(bytes, size, le, magic)) return false;
  // The block only borrows bytes, so the buffer must stay alive for the whole parse.
  const TiffBlock b{bytes, size, le};
  plat::formats::TiffIfd ifd0;
  // The first directory's offset sits at byte 4; the size check above guarantees those four bytes
  // exist.
  if (!ReadWholeIfd(b, b.U32(4), ifd0)) return false;

  // Offsets are noted here and followed after the loop. Zero means none was found, and a repeated
  // pointer tag overwrites the earlier one.
  uint32_t exifPtr = 0, gpsPtr = 0;
  for (uint32_t i = 0; i < ifd0.count; ++i) {
    TiffEntry e;
    if (!ReadEntry(b, ifd0.EntryAt(i), e)) continue;
    double r = 0;
    switch (e.tag) {
      case 23:
        // Tag 23 counts as ISO only under this magic. A non-zero tag 34855 in the Exif directory
        // later replaces it.
        if (magic == 85) {
          if (uint32_t v = EntryUint(b, e, 0)) info.iso = Fmt(L"%u", v);
        }
        break;
      case 270: info.description = DecodedText(b, e); break;
      case 271: info.make = DecodedText(b, e); break;
      case 272: info.model = DecodedText(b, e); break;
      case 274: {
        // EntryUint would return 0 for other types as well; checking here makes the rule explicit,
        // and either way the orientation text is empty.
        const bool integer = e.type == 1 || e.type == 7 || e.type == 3 || e.type == 4;
        info.orientation = integer && e.count > 0 ? OrientationText(EntryUint(b, e, 0)) : L"";
        break;
      }
      case 282:
        if (EntryRational(b, e, 0, r)) info.xResolution = TrimZeros(r);
        break;
      case 283:
        if (EntryRational(b, e, 0, r)) info.yResolution = TrimZeros(r);
        break;
      case 296: {
        const uint32_t v = EntryUint(b, e, 0);
        if (v == 2) info.resolutionUnit = L"inches";
        if (v == 3) info.resolutionUnit = L"centimeters";
        break;
      }
      case 305: info.software = DecodedText(b, e); break;
      case 306:
        if (info.dateTime.empty()) info.dateTime = DecodedText(b, e);
        break;
      case 315: info.artist = DecodedText(b, e); break;
      case 33432: info.copyright = DecodedText(b, e); break;
      case 34665:
        plat::formats::ReadTiffPointer(b.View(), e.valueOffset, exifPtr);
        break;
      case 34853:
        plat::formats::ReadTiffPointer(b.View(), e.valueOffset, gpsPtr);
        break;
      default:
        break;
    }
  }
  // The directory begins with a 2-byte entry count, so an offset without room for it is not
  // followed.
  if (exifPtr != 0 && b.Has(exifPtr, 2)) ParseExifIfd(b, exifPtr, info);
  if (gpsPtr != 0 && b.Has(gpsPtr, 2)) ParseGpsIfd(b, gpsPtr, info);
  // The dump is a separate walk over the same bytes and does not affect what was stored in info.
  if (dump) EnumTiffBlockTags(bytes, size, *dump);
  info.containerParsed = true;
  return true;
}

void ParseExifIfd(const TiffBlock& b, uint64_t d, ExifInfo& info) {
  plat::formats::TiffIfd ifd;
  if (!ReadWholeIfd(b, d, ifd) || ifd.count == 0) return;
  for (uint32_t i = 0; i < ifd.count; ++i) {
    TiffEntry e;
    if (!ReadEntry(b, ifd.EntryAt(i), e)) continue;
    double r = 0;
    // Read up front for the enumerated tags. It is 0 for rational and text entries, whose cases
    // use their own readers.
    const uint32_t v = EntryUint(b, e, 0);
    switch (e.tag) {
      case 33434:
        if (e.type == 5 && e.count > 0) {
          const uint32_t num = b.U32(e.valueOffset), den = b.U32(e.valueOffset + 4);
          // Leaves the switch, keeping exposureTime unchanged and avoiding a division by zero.
          if (den == 0) break;
          // One second or longer is shown as a decimal: 5/2 gives "2.5 sec". Shorter times become
          // a unit fraction by integer division: 10/2500 gives "1/250 sec", and 2/5 gives "1/2
          // sec". A zero numerator must take the first form, since the second divides by it.
          if (num == 0 || den <= num)
            info.exposureTime = Fmt(L"%.1f sec", static_cast<double>(num) / den);
          else
            info.exposureTime = Fmt(L"1/%u sec", den / num);
        }
        break;
      case 33437:
        if (EntryRational(b, e, 0, r)) info.fNumber = L"f/" + TrimZeros(r);
        break;
      case 34850: info.exposureProgram = ExposureProgramText(v); break;
      case 34855:
        // A zero keeps any ISO already taken from the first directory.
        if (v) info.iso = Fmt(L"%u", v);
        break;
      case 36864:
        // The four bytes are characters, not numbers: "0231" is shown as "02.31".
        if (e.type == 7 && e.count == 4) {
          const uint8_t* p = b.data + e.valueOffset;
          info.exifVersion = Fmt(L"%lc%lc.%lc%lc", static_cast<wint_t>(p[0]), static_cast<wint_t>(p[1]),
                                 static_cast<wint_t>(p[2]), static_cast<wint_t>(p[3]));
        }
        break;
      case 36867:
        info.dateTimeOriginal = DecodedText(b, e);
        // Only a fallback: a date from the first directory takes precedence.
        if (info.dateTime.empty()) info.dateTime = info.dateTimeOriginal;
        break;
      case 36868: info.dateTimeDigitized = DecodedText(b, e); break;
      case 37380:
        if (e.type == 10 && EntryRational(b, e, 0, r)) info.exposureBias = Fmt(L"%+.1f EV", r);
        break;
      case 37381:
        // The stored value is logarithmic (APEX), with f-number = 2^(value/2). A value of 4 gives
        // "f/4", and 3 gives "f/2.83".
        if (EntryRational(b, e, 0, r)) info.maxAperture = L"f/" + TrimZeros(std::pow(2.0, r * 0.5));
        break;
      case 37382:
        if (EntryRational(b, e, 0, r)) info.subjectDistance = TrimZeros(r) + L" m";
        break;
      case 37383: info.meteringMode = MeteringModeText(v); break;
      case 37384: info.lightSource = LightSourceText(v); break;
      case 37385: info.flash = FlashText(v); break;
      case 37386:
        if (EntryRational(b, e, 0, r)) info.focalLength = TrimZeros(r) + L" mm";
        break;
      case 37510: ApplyUserComment(b, e, info); break;
      // Both tags feed one field, and the first non-empty text in directory order is kept.
      case 37520:
      case 37521:
        if (info.subSecTime.empty()) info.subSecTime = DecodedText(b, e);
        break;
      case 40961:
        info.colorSpace = v == 1 ? L"sRGB" : v == 65535 ? L"Uncalibrated" : L"Adobe RGB";
        break;
      case 41495: info.sensingMethod = SensingMethodText(v); break;
      case 41985: info.customRendered = v == 0 ? L"Normal" : L"Custom"; break;
      case 41986: info.exposureMode = Pick(v, {L"Auto", L"Manual", L"Auto bracket"}); break;
      case 41987: info.whiteBalance = v == 0 ? L"Auto" : L"Manual"; break;
      case 41988:
        if (EntryRational(b, e, 0, r) && r > 0) info.digitalZoom = TrimZeros(r) + L"x";
        break;
      case 41989:
        if (v) info.focalLength35mm = Fmt(L"%u mm", v);
        break;
      case 41990:
        info.sceneCaptureType = Pick(v, {L"Standard", L"Landscape", L"Portrait", L"Night scene"});
        break;
      case 41991:
        info.gainControl =
            Pick(v, {L"None", L"Low gain up", L"High gain up", L"Low gain down", L"High gain down"});
        break;
      case 41992: info.contrast = Pick(v, {L"Normal", L"Low", L"High"}); break;
      case 41993: info.saturation = Pick(v, {L"Normal", L"Low", L"High"}); break;
      case 41994: info.sharpness = Pick(v, {L"Normal", L"Low", L"High"}); break;
      case 41996:
        // The empty first name only shifts the list so that 1 to 3 index it directly; the range
        // test keeps 0 from selecting it.
        info.subjectDistanceRange = v >= 1 && v <= 3 ? Pick(v, {L"", L"Macro", L"Close", L"Distant"}) : L"Unknown";
        break;
      case 42036: info.lensModel = DecodedText(b, e); break;
      default:
        break;
    }
  }
}

// Values and their reference letters are separate entries, so they are gathered in the loop and
// combined after it, whatever their order.
void ParseGpsIfd(const TiffBlock& b, uint64_t d, ExifInfo& info) {
  plat::formats::TiffIfd ifd;
  if (!ReadWholeIfd(b, d, ifd)) return;
  // -1 marks a value not yet seen; the checks after the loop accept only values of zero or more.
  double lat = -1, lon = -1, alt = -1, hour = -1, minute = -1, second = -1;
  wchar_t latRef = 0, lonRef = 0;
  uint32_t altRef = 0;
  for (uint32_t i = 0; i < ifd.count; ++i) {
    TiffEntry e;
    if (!ReadEntry(b, ifd.EntryAt(i), e)) continue;
    double r0 = 0, r1 = 0, r2 = 0;
    switch (e.tag) {
      case 1:
      case 3:
        if (e.type == 2 || e.type == 7) {
          const std::wstring t = DecodedText(b, e);
          if (!t.empty()) (e.tag == 1 ? latRef : lonRef) = t[0];
        }
        break;
      case 2:
      case 4:
        // Degrees, minutes and seconds are folded into decimal degrees: 48, 51, 29.6 gives 48 +
        // 0.85 + 0.008222 = 48.858222. If one of the three is unreadable, the coordinate is left
        // unset.
        if (e.count >= 3 && EntryRational(b, e, 0, r0) && EntryRational(b, e, 1, r1) &&
            EntryRational(b, e, 2, r2))
          (e.tag == 2 ? lat : lon) = r0 + r1 / 60.0 + r2 / 3600.0;
        break;
      case 5: altRef = EntryUint(b, e, 0); break;
      case 6:
        if (EntryRational(b, e, 0, r0)) alt = r0;
        break;
      case 7:
        if (e.count >= 3) {
          if (EntryRational(b, e, 0, r0)) hour = r0;
          if (EntryRational(b, e, 1, r1)) minute = r1;
          if (EntryRational(b, e, 2, r2)) second = r2;
        }
        break;
      case 27:
        // The 8-byte character code is stripped when text follows it; otherwise the whole value is
        // decoded as it stands.
        if (e.type == 7 && e.byteCount >= 9 && std::memcmp(b.data + e.valueOffset, "ASCII\0\0\0", 8) == 0)
          info.gpsProcessingMethod =
              AcpOrUtf8ToWide(b.data + e.valueOffset + 8, static_cast<size_t>(e.byteCount - 8));
        else
          info.gpsProcessingMethod = DecodedText(b, e);
        break;
      case 29: info.gpsDate = DecodedText(b, e); break;
      default:
        break;
    }
  }
  bool latText = false, lonText = false;
  if (latRef && lat >= 0) {
    info.gpsLatitude = Fmt(L"%.6f\u00B0 %lc", lat, static_cast<wint_t>(latRef));
    latText = true;
  }
  if (lon >= 0 && lonRef) {
    info.gpsLongitude = Fmt(L"%.6f\u00B0 %lc", lon, static_cast<wint_t>(lonRef));
    lonText = true;
  }
  // The texts carry the hemisphere as a letter, the numbers as a sign: south and west become
  // negative. hasGps requires both halves, so a lone latitude yields text only.
  if (latText && lonText) {
    info.latitude = (latRef == L'S' || latRef == L's') ? -lat : lat;
    info.longitude = (lonRef == L'W' || lonRef == L'w') ? -lon : lon;
    info.hasGps = true;
  }
  // The stored altitude is a magnitude; reference 1 means below sea level and supplies the minus
  // sign.
  if (alt >= 0) info.gpsAltitude = (altRef == 1 ? L"-" : L"") + TrimZeros(alt) + L" m";
  // All three parts are required. Fractions are dropped, not rounded, so 59.9 seconds shows as 59.
  if (hour >= 0 && minute >= 0 && second >= 0)
    info.gpsTime = Fmt(L"%02d:%02d:%02d", ClampToInt(hour), ClampToInt(minute), ClampToInt(second));
}

}  // namespace pellcore
