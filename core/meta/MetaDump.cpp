/*
 * Turns an image's metadata into rows of group, tag, type, count, name and readable text.
 * ParseMetaDump chooses the container by its leading bytes and runs the ordinary walkers with the
 * dump attached; the ExifInfo they fill is scratch, of which only the AI text is used. Within a
 * TIFF block, EnumTiffBlockTags visits IFD0, Exif, GPS, interop and IFD1 in that order, and
 * EnumIfdTags collects the offsets that lead from one to another. The row limit is shared by all
 * directories of a dump.
 */
#include "core/meta/MetaDump.h"

#include <cstring>

#include "core/meta/IccSummary.h"
#include "core/meta/Isobmff.h"
#include "core/meta/LegacyText.h"
#include "core/meta/MetaContainers.h"
#include "core/meta/TiffDirectories.h"
#include "core/meta/XmpFlatten.h"
#include "platform/formats/ByteOrder.h"

namespace pellcore {
namespace {

constexpr size_t kMaxRows = 1024;
// Bounds the UTF-16 text of a single tag, counted in units before surrogate pairs are joined.
constexpr size_t kMaxUnits = 4096;

struct TagNameRow {
  uint16_t tag;
  const wchar_t* name;
};

// Serves IFD0, Exif and IFD1 alike. The search is linear, so the rows need no order.
constexpr TagNameRow kTiffTagNames[] = {
    {256, L"ImageWidth"}, {257, L"ImageHeight"}, {258, L"BitsPerSample"}, {259, L"Compression"},
    {262, L"PhotometricInterpretation"}, {270, L"ImageDescription"}, {271, L"Make"}, {272, L"Model"},
    {273, L"StripOffsets"}, {274, L"Orientation"}, {277, L"SamplesPerPixel"}, {278, L"RowsPerStrip"},
    {279, L"StripByteCounts"}, {282, L"XResolution"}, {283, L"YResolution"}, {284, L"PlanarConfiguration"},
    {322, L"TileWidth"}, {323, L"TileLength"}, {296, L"ResolutionUnit"}, {301, L"TransferFunction"},
    {305, L"Software"}, {306, L"ModifyDate"}, {315, L"Artist"}, {318, L"WhitePoint"},
    {319, L"PrimaryChromaticities"}, {513, L"ThumbnailOffset"}, {514, L"ThumbnailLength"},
    {529, L"YCbCrCoefficients"}, {530, L"YCbCrSubSampling"}, {531, L"YCbCrPositioning"},
    {532, L"ReferenceBlackWhite"}, {700, L"ApplicationNotes"}, {18246, L"Rating"}, {18249, L"RatingPercent"},
    {33432, L"Copyright"}, {34665, L"ExifOffset"}, {34675, L"ICC_Profile"}, {34853, L"GPSInfo"},
    {33434, L"ExposureTime"}, {33437, L"FNumber"}, {34850, L"ExposureProgram"}, {34852, L"SpectralSensitivity"},
    {34855, L"ISO"}, {34864, L"SensitivityType"}, {34865, L"StandardOutputSensitivity"},
    {34866, L"RecommendedExposureIndex"}, {36864, L"ExifVersion"}, {36867, L"DateTimeOriginal"},
    {36868, L"CreateDate"}, {36880, L"OffsetTime"}, {36881, L"OffsetTimeOriginal"},
    {36882, L"OffsetTimeDigitized"}, {37121, L"ComponentsConfiguration"}, {37122, L"CompressedBitsPerPixel"},
    {37377, L"ShutterSpeedValue"}, {37378, L"ApertureValue"}, {37379, L"BrightnessValue"},
    {37380, L"ExposureCompensation"}, {37381, L"MaxApertureValue"}, {37382, L"SubjectDistance"},
    {37383, L"MeteringMode"}, {37384, L"LightSource"}, {37385, L"Flash"}, {37386, L"FocalLength"},
    {37396, L"SubjectArea"}, {37500, L"MakerNote"}, {37510, L"UserComment"}, {37520, L"SubSecTime"},
    {37521, L"SubSecTimeOriginal"}, {37522, L"SubSecTimeDigitized"}, {40091, L"XPTitle"}, {40092, L"XPComment"},
    {40093, L"XPAuthor"}, {40094, L"XPKeywords"}, {40095, L"XPSubject"}, {40960, L"FlashpixVersion"},
    {40961, L"ColorSpace"}, {40962, L"ExifImageWidth"}, {40963, L"ExifImageHeight"}, {40964, L"RelatedSoundFile"},
    {40965, L"InteropOffset"}, {41483, L"FlashEnergy"}, {41486, L"FocalPlaneXResolution"},
    {41487, L"FocalPlaneYResolution"}, {41488, L"FocalPlaneResolutionUnit"}, {41492, L"SubjectLocation"},
    {41493, L"ExposureIndex"}, {41495, L"SensingMethod"}, {41728, L"FileSource"}, {41729, L"SceneType"},
    {41730, L"CFAPattern"}, {41985, L"CustomRendered"}, {41986, L"ExposureMode"}, {41987, L"WhiteBalance"},
    {41988, L"DigitalZoomRatio"}, {41989, L"FocalLengthIn35mmFormat"}, {41990, L"SceneCaptureType"},
    {41991, L"GainControl"}, {41992, L"Contrast"}, {41993, L"Saturation"}, {41994, L"Sharpness"},
    {41996, L"SubjectDistanceRange"}, {42016, L"ImageUniqueID"}, {42032, L"OwnerName"}, {42033, L"SerialNumber"},
    {42034, L"LensInfo"}, {42035, L"LensMake"}, {42036, L"LensModel"}, {42037, L"LensSerialNumber"},
    {42080, L"CompositeImage"}, {59932, L"Padding"}, {59933, L"OffsetSchema"}};
static_assert(sizeof(kTiffTagNames) / sizeof(kTiffTagNames[0]) == 112);

// GPS and interop need tables of their own because their numbers overlap: tag 1 is GPSLatitudeRef
// in one and InteropIndex in the other.
constexpr TagNameRow kGpsTagNames[] = {
    {0, L"GPSVersionID"}, {1, L"GPSLatitudeRef"}, {2, L"GPSLatitude"}, {3, L"GPSLongitudeRef"},
    {4, L"GPSLongitude"}, {5, L"GPSAltitudeRef"}, {6, L"GPSAltitude"}, {7, L"GPSTimeStamp"},
    {8, L"GPSSatellites"}, {9, L"GPSStatus"}, {10, L"GPSMeasureMode"}, {11, L"GPSDOP"},
    {12, L"GPSSpeedRef"}, {13, L"GPSSpeed"}, {14, L"GPSTrackRef"}, {15, L"GPSTrack"},
    {16, L"GPSImgDirectionRef"}, {17, L"GPSImgDirection"}, {18, L"GPSMapDatum"}, {19, L"GPSDestLatitudeRef"},
    {20, L"GPSDestLatitude"}, {21, L"GPSDestLongitudeRef"}, {22, L"GPSDestLongitude"}, {23, L"GPSDestBearingRef"},
    {24, L"GPSDestBearing"}, {25, L"GPSDestDistanceRef"}, {26, L"GPSDestDistance"}, {27, L"GPSProcessingMethod"},
    {28, L"GPSAreaInformation"}, {29, L"GPSDateStamp"}, {30, L"GPSDifferential"}, {31, L"GPSHPositioningError"}};
static_assert(sizeof(kGpsTagNames) / sizeof(kGpsTagNames[0]) == 32);

constexpr TagNameRow kInteropTagNames[] = {{1, L"InteropIndex"},
                                           {2, L"InteropVersion"},
                                           {4096, L"RelatedImageFileFormat"},
                                           {4097, L"RelatedImageWidth"},
                                           {4098, L"RelatedImageHeight"}};

// UTF-16 units from p, at most maxUnits, ending at a 0 unit.
std::wstring Utf16Units(const uint8_t* p, uint64_t units, bool littleEndian, bool blankControls) {
  // The caller must make sure that 2 * units bytes can be read at p; a 0 unit may end the text
  // earlier.
  std::wstring out;
  for (uint64_t i = 0; i < units; ++i) {
    const uint32_t u = littleEndian ? (p[2 * i] | p[2 * i + 1] << 8) : (p[2 * i] << 8 | p[2 * i + 1]);
    if (u == 0) break;
    // With blankControls, units below 0x20 other than tab become blanks, line breaks included.
    out.push_back(static_cast<wchar_t>(blankControls && u < 0x20 && u != 9 ? 0x20 : u));
  }
  // Pairs are joined only once all units are collected, since the two halves arrive as separate
  // elements.
  JoinSurrogatePairs(out);
  return out;
}

// Relies on e having passed ReadEntry: the value's offset and length are used without another
// check.
std::wstring AllBytes(const TiffBlock& b, const TiffEntry& e) {
  return AcpOrUtf8ToWide(b.data + e.valueOffset, static_cast<size_t>(e.byteCount));
}

// The value may open with an 8-byte character code. "ASCII" and "UNICODE" are cut off and steer
// the decoding; with another code the whole value is read as plain text, prefix included. Types
// other than 2 and 7 give an empty string.
std::wstring CharacterCodeText(const TiffBlock& b, const TiffEntry& e) {
  // More than 8 bytes are required, so that text remains after the code and the comparisons stay
  // inside the value.
  if (e.type == 7 && e.byteCount > 8) {
    const uint8_t* p = b.data + e.valueOffset;
    if (std::memcmp(p, "ASCII\0\0\0", 8) == 0) return AcpOrUtf8ToWide(p + 8, static_cast<size_t>(e.byteCount - 8));
    if (std::memcmp(p, "UNICODE\0", 8) == 0)
      return Utf16Units(p + 8, std::min<uint64_t>((e.byteCount - 8) / 2, kMaxUnits), b.littleEndian, false);
    return AllBytes(b, e);
  }
  if (e.type == 7 || e.type == 2) return AllBytes(b, e);
  return {};
}

uint64_t ReadU64(const TiffBlock& b, uint64_t off) { return plat::bytes::U64(b.data + off, !b.littleEndian); }

std::wstring Trimmed6(double v) {
  std::wstring s = Fmt(L"%.6f", v);
  TrimNumberText(s);
  return s;
}

// Lists the values separated by blanks. At most 8 rationals or reals, or 24 integers, are shown:
// 30 shorts give 24 numbers followed by " ... (30)".
std::wstring NumberList(const TiffBlock& b, const TiffEntry& e) {
  const uint32_t size = TiffTypeSize(e.type);
  const bool rational = e.type == 5 || e.type == 10;
  const bool real = e.type == 11 || e.type == 12;
  const uint32_t shown = std::min<uint32_t>(e.count, rational || real ? 8 : 24);
  std::wstring out;
  for (uint32_t i = 0; i < shown; ++i) {
    const uint64_t off = e.valueOffset + static_cast<uint64_t>(i) * size;
    std::wstring piece;
    switch (e.type) {
      case 1: piece = Fmt(L"%u", static_cast<unsigned>(b.data[off])); break;
      case 3: piece = Fmt(L"%u", static_cast<unsigned>(b.U16(off))); break;
      case 4: piece = Fmt(L"%u", b.U32(off)); break;
      case 6: piece = Fmt(L"%d", static_cast<int>(static_cast<int8_t>(b.data[off]))); break;
      case 8: piece = Fmt(L"%d", static_cast<int>(static_cast<int16_t>(b.U16(off)))); break;
      case 9: piece = Fmt(L"%d", static_cast<int32_t>(b.U32(off))); break;
      case 5:
      case 10: {
        const uint32_t num = b.U32(off), den = b.U32(off + 4);
        // A zero denominator prints as "0/0" whatever the numerator, which avoids the division.
        if (den == 0)
          piece = L"0/0";
        else if (e.type == 5)
          piece = Trimmed6(static_cast<double>(num) / den);
        else
          piece = Trimmed6(static_cast<double>(static_cast<int32_t>(num)) / static_cast<int32_t>(den));
        break;
      }
      case 11: {
        const uint32_t bits = b.U32(off);
        float f;
        // Copying the bits reinterprets them as a float without breaking the aliasing rules; the
        // double below works the same way.
        std::memcpy(&f, &bits, 4);
        piece = Trimmed6(f);
        break;
      }
      case 12: {
        const uint64_t bits = ReadU64(b, off);
        double d;
        std::memcpy(&d, &bits, 8);
        piece = Trimmed6(d);
        break;
      }
      default: break;
    }
    if (!out.empty()) out += L' ';
    out += piece;
  }
  // The total is added for integers and rationals only; a shortened list of floats or doubles ends
  // without it.
  if (!real && e.count > shown) out += Fmt(L" ... (%u)", e.count);
  return out;
}

// Picks one of three forms. Up to 64 printable bytes are shown as text, so "0230" stays 0230.
// Otherwise up to 16 bytes are listed as numbers, so 1, 2, 3, 0 gives "1 2 3 0". Anything else
// gives its size, such as "(20 bytes)".
std::wstring UndefinedText(const TiffBlock& b, const TiffEntry& e) {
  const uint8_t* p = b.data + e.valueOffset;
  const uint64_t n = e.byteCount;
  if (n == 0) return {};
  bool printable = n <= 64;
  // A NUL is accepted only as the last byte; one in the middle marks the value as binary.
  for (uint64_t i = 0; printable && i < n; ++i)
    printable = (p[i] >= 0x20 && p[i] <= 0x7E) || (p[i] == 0 && i + 1 == n);
  if (printable) return AllBytes(b, e);
  if (n > 16) return Fmt(L"(%u bytes)", static_cast<unsigned>(n));
  std::wstring out;
  for (uint64_t i = 0; i < n; ++i) {
    if (!out.empty()) out += L' ';
    out += Fmt(L"%u", static_cast<unsigned>(p[i]));
  }
  return out;
}

}  // namespace

// Groups are 0 for IFD0, 1 for Exif, 2 for GPS, 3 for interop and 4 for IFD1. An unknown tag gives
// an empty string, not null, so the result can be used directly.
const wchar_t* TagName(int32_t group, uint16_t tag) {
  const TagNameRow* rows = kTiffTagNames;
  size_t count = sizeof(kTiffTagNames) / sizeof(kTiffTagNames[0]);
  if (group == 2) {
    rows = kGpsTagNames;
    count = sizeof(kGpsTagNames) / sizeof(kGpsTagNames[0]);
  } else if (group == 3) {
    rows = kInteropTagNames;
    count = sizeof(kInteropTagNames) / sizeof(kInteropTagNames[0]);
  }
  for (size_t i = 0; i < count; ++i)
    if (rows[i].tag == tag) return rows[i].name;
  return L"";
}

// Tags with a form of their own are handled before the type decides. The group is tested first
// because GPS numbers mean something else; there only tag 27 carries a character code.
std::wstring TagValueText(const TiffBlock& b, const TiffEntry& e, int32_t group) {
  if (group != 2) {
    // XMP, maker note and ICC profile can be large and binary, so only their size is shown.
    if (e.tag == 700 || e.tag == 37500 || e.tag == 34675) return Fmt(L"(%u bytes)", static_cast<unsigned>(e.byteCount));
    // The XP tags hold UTF-16 in a byte array and are read as little-endian even in a big-endian
    // block, hence the fixed true.
    if (e.tag >= 40091 && e.tag <= 40095 && e.type == 1)
      return Utf16Units(b.data + e.valueOffset, std::min<uint64_t>(e.byteCount / 2, kMaxUnits), true, true);
    if (e.tag == 37510) return CharacterCodeText(b, e);
  } else if (e.tag == 27) {
    return CharacterCodeText(b, e);
  }
  if (e.count == 0) return {};
  switch (e.type) {
    case 2: return AllBytes(b, e);
    case 7: return UndefinedText(b, e);
    default: return NumberList(b, e);
  }
}

// Adds one directory to the dump. Pointer tags go to the out parameters instead of becoming rows;
// where the caller passes null, the same tag is listed as an ordinary row.
void EnumIfdTags(const TiffBlock& b, uint64_t offset, int32_t group, MetaDump& dump, uint32_t* exifOut,
                 uint32_t* gpsOut, uint32_t* interopOut) {
  plat::formats::TiffIfd ifd;
  if (!ReadWholeIfd(b, offset, ifd) || ifd.count == 0) return;
  for (uint32_t i = 0; i < ifd.count; ++i) {
    TiffEntry e;
    // An unreadable entry is skipped alone, and the rest of the directory is still listed.
    if (!ReadEntry(b, ifd.EntryAt(i), e)) continue;
    if (group != 2 && group != 3) {
      uint32_t* out = e.tag == 34665 ? exifOut : e.tag == 34853 ? gpsOut : e.tag == 40965 ? interopOut : nullptr;
      if (out) {
        plat::formats::ReadTiffPointer(b.View(), e.valueOffset, *out);
        continue;
      }
      // XMP and ICC embedded in a TIFF tag are read only while the dump has none yet. The tag
      // still gets its row, which shows the size.
      if (e.tag == 700 && (e.type == 7 || e.type == 1) && !dump.hasXmp)
        FlattenXmpPacket(b.data + e.valueOffset, static_cast<size_t>(e.byteCount), dump);
      if (e.tag == 34675 && e.type == 7 && !dump.hasIcc)
        SummarizeIccProfile(b.data + e.valueOffset, static_cast<size_t>(e.byteCount), dump);
    }
    // Counts rows from earlier directories too, so a full dump ends this directory at its next
    // ordinary entry.
    if (dump.rows.size() >= kMaxRows) return;
    dump.rows.push_back(MetaTagRow{group, e.tag, e.type, e.count, TagName(group, e.tag), TagValueText(b, e, group)});
  }
}

void EnumTiffBlockTags(const uint8_t* data, uint64_t size, MetaDump& dump) {
  bool le = true;
  uint16_t magic = 0;
  if (!ReadTiffHeader(data, size, le, magic) || size < 8) return;
  const TiffBlock b{data, size, le};
  // The header holds the offset of IFD0 in bytes 4 to 7, counted, like the other offsets here,
  // from the start of the block.
  const uint64_t ifd0 = b.U32(4);
  // Read separately from the listing because the link to IFD1, needed at the end, belongs to this
  // directory.
  plat::formats::TiffIfd head;
  if (!plat::formats::ReadTiffIfd(b.View(), ifd0, head)) return;
  uint32_t exif = 0, gps = 0, interop = 0;
  // The interop offset is accepted from IFD0 or from Exif, so both must be walked before it is
  // followed.
  EnumIfdTags(b, ifd0, 0, dump, &exif, &gps, &interop);
  // An offset of 0 means the pointer was absent. Has(..., 2) asks for room for the directory's
  // two-byte entry count.
  if (exif != 0 && b.Has(exif, 2)) EnumIfdTags(b, exif, 1, dump, nullptr, nullptr, &interop);
  if (gps != 0 && b.Has(gps, 2)) EnumIfdTags(b, gps, 2, dump, nullptr, nullptr, nullptr);
  if (interop != 0 && b.Has(interop, 2)) EnumIfdTags(b, interop, 3, dump, nullptr, nullptr, nullptr);
  // IFD1 is followed once, and not when it links back to IFD0.
  uint32_t link = 0;
  if (!plat::formats::ReadTiffLink(b.View(), head, link)) return;
  // With null out parameters, pointers found in IFD1 are listed but not followed, so the walk ends
  // here.
  if (link != 0 && link != ifd0 && b.Has(link, 2)) EnumIfdTags(b, link, 4, dump, nullptr, nullptr, nullptr);
}

// Returns whether the bytes were recognised; the tests run in the same order as in ParseExifFull.
// For TIFF and MRW the answer is ParseTiffBlock's own result.
bool ParseMetaDump(const uint8_t* d, size_t n, const std::wstring& ext, MetaDump& dump) {
  if (!d || n < 8) return false;
  ExifInfo scratch;
  // Called for JPEG, WebP and RAF, whose walkers leave AI text in scratch.aiRaw. The PNG branch
  // does without it, since that walker passes the dump to FinishPngAi.
  auto parametersRow = [&] {
    if (!scratch.aiRaw.empty()) dump.ai.emplace_back(L"parameters", scratch.aiRaw);
  };
  if (d[0] == 0x89 && d[1] == 0x50) {
    ParsePngContainer(d, n, scratch, &dump);
    dump.parsed = true;
    return true;
  }
  if (d[0] == 0xFF && d[1] == 0xD8) {
    ParseJpegContainer(d, n, scratch, &dump);
    parametersRow();
    dump.parsed = true;
    return true;
  }
  if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0) {
    ParseWebPContainer(d, n, scratch, &dump);
    parametersRow();
    dump.parsed = true;
    return true;
  }
  if ((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M')) {
    dump.parsed = ParseTiffBlock(d, n, scratch, &dump);
    return dump.parsed;
  }
  if (IsIsobmffContainer(d, n)) {
    // The whole file is in memory: no path, so nothing is ever opened by a name.
    ParseIsobmffContainer(IsobmffSource{d, n, std::nullopt}, scratch, &dump, nullptr);
    dump.parsed = true;
    return true;
  }
  uint64_t off = 0, len = 0;
  if (FindMrwTiffBlock(d, n, off, len)) {
    // The block is passed as if it were a whole TIFF file, so its offsets count from d + off and
    // not from the start of the image.
    dump.parsed = ParseTiffBlock(d + off, len, scratch, &dump);
    return dump.parsed;
  }
  if (FindRafJpegSpan(d, n, off, len)) {
    ParseJpegContainer(d + off, len, scratch, &dump);
    parametersRow();
    dump.parsed = true;
    return true;
  }
  return false;
}

}  // namespace pellcore
