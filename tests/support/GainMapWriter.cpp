/*
 * Builds JPEG files and metadata blocks byte by byte for gain map tests. Base images come from
 * cjpeg; Segment wraps a payload as a JPEG segment, and WithSegments places segments right after
 * the start marker. JoinWithMpf appends further images to a primary and writes the table that
 * locates them, with overrides for producing tables that disagree with the file. The remaining
 * functions make the XMP, ISO and maker note metadata that describes a map. JPEG segment lengths
 * are big-endian, while the byte order inside a TIFF block is chosen separately.
 */
#include "tests/support/GainMapWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/support/TestSupport.h"

namespace gainmaptest {
namespace {

// Only the low 16 bits are written; higher bits of v are dropped.
void Put16(Bytes& b, uint32_t v, bool le) {
  if (le) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  } else {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
}
void Put32(Bytes& b, uint32_t v, bool le) {
  // The shift runs 0, 8, 16, 24 for little-endian and 24, 16, 8, 0 for big-endian, so 0x01020304
  // is stored as 04 03 02 01 or 01 02 03 04.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (le ? 8 * i : 24 - 8 * i)));
}
// Overwrites four bytes already in the buffer and never grows it, so the space must have been
// reserved first.
void Set32(Bytes& b, size_t at, uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (le ? 8 * i : 24 - 8 * i));
}

std::string Num(float v) {
  char t[32];
  // Six significant digits: 0.015625 is written exactly, but a longer fraction is rounded in the
  // XMP text.
  std::snprintf(t, sizeof t, "%.6g", double(v));
  return t;
}

}  // namespace

// Wraps the samples in a binary PNM, P5 for one channel and P6 otherwise, and has cjpeg encode it.
// The samples must be width x height x channels bytes, top row first, because the maximum of 255
// means one byte each.
Bytes CjpegJpeg(uint32_t width, uint32_t height, uint32_t channels, const Bytes& samples) {
  testsupport::TempDir dir;
  std::string header = (channels == 1 ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) +
                       "\n255\n";
  Bytes pnm(header.begin(), header.end());
  pnm.insert(pnm.end(), samples.begin(), samples.end());
  testsupport::WriteBytes(dir / "in.pnm", pnm);
  // Quality 100 and 1x1 sampling keep the decoded values close to the input and the colour planes
  // at full resolution.
  const auto r = testsupport::Run("/usr/bin/cjpeg -quality 100 -sample 1x1 -outfile " +
                                  testsupport::Quote((dir / "out.jpg").string()) + " " +
                                  testsupport::Quote((dir / "in.pnm").string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return testsupport::ReadBytes(dir / "out.jpg");
}

Bytes FlatJpeg(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  Bytes px;
  px.reserve(size_t(width) * height * 3);
  // Widened before multiplying so that large sides do not wrap in 32 bits.
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    px.push_back(r);
    px.push_back(g);
    px.push_back(b);
  }
  return CjpegJpeg(width, height, 3, px);
}

Bytes Segment(uint8_t marker, const std::string& payload) {
  Bytes b = {0xFF, marker};
  // The length counts its own two bytes but not the marker. It has 16 bits, so a payload may hold
  // at most 65533 bytes.
  Put16(b, uint32_t(payload.size() + 2), false);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes XmpSegment(const std::string& packet) {
  // The explicit length of 29 keeps the terminating zero, which is part of the identifier; a plain
  // string conversion would stop before it.
  return Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
}

// Needs at least the two bytes of the start marker. Called twice, it puts the later segments ahead
// of the earlier ones.
Bytes WithSegments(const Bytes& jpeg, const Bytes& segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes JoinWithMpf(const Bytes& primary, const std::vector<Bytes>& images, const MpfLayout& layout) {
  const bool le = layout.littleEndian;
  // Zero means that the table follows imageCount. Another value makes the table's length disagree
  // with the stated count.
  const uint32_t tableImages = layout.entryTableImages ? layout.entryTableImages : layout.imageCount;
  const uint32_t ifdCount = 1 + (layout.writeImageCount ? 1 : 0) + 1 + layout.extraIfdEntries;
  // TIFF block: header, IFD (count, entries, next-IFD offset), then the MP entry table.
  const uint32_t tableAt = 8 + 2 + 12 * ifdCount + 4;
  // With the count entry and no extras there are three IFD entries, so the table starts at 8 + 2 +
  // 36 + 4 = 50 from the TIFF header.
  Bytes t = le ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
  Put32(t, 8, le);
  Put16(t, ifdCount, le);
  Put16(t, 0xB000, le);  // MPF version "0100"
  Put16(t, 7, le);
  Put32(t, 4, le);
  // Four bytes fit in the entry's value field, so the version is stored there and not behind an
  // offset.
  t.insert(t.end(), {'0', '1', '0', '0'});
  if (layout.writeImageCount) {
    Put16(t, 0xB001, le);
    Put16(t, 4, le);
    Put32(t, 1, le);
    Put32(t, layout.imageCount, le);
  }
  Put16(t, 0xB002, le);
  Put16(t, 7, le);
  Put32(t, 16 * tableImages, le);
  Put32(t, tableAt, le);
  // Each extra entry moves the table 12 bytes further on, which ifdCount has already allowed for.
  for (uint32_t i = 0; i < layout.extraIfdEntries; ++i) {
    Put16(t, 0xB101 + i, le);  // tags the reader has no use for
    Put16(t, 4, le);
    Put32(t, 1, le);
    Put32(t, 0, le);
  }
  Put32(t, 0, le);
  const size_t tableStart = t.size();
  // Reserved as zeros and filled in below, once the total size is known. Fields that are not set
  // stay zero.
  t.resize(t.size() + 16 * size_t(tableImages), 0);
  const std::string payloadHead("MPF\0", 4);
  const size_t segmentSize = 4 + payloadHead.size() + t.size();
  const size_t tiffStart = 2 + 4 + payloadHead.size();  // SOI, marker and length, "MPF\0"
  // The new segment lies inside the primary, so its own size is part of the primary's and must be
  // known before the table is filled.
  const size_t primarySize = primary.size() + segmentSize;
  size_t at = primarySize;
  for (uint32_t k = 0; k < tableImages; ++k) {
    const size_t e = tableStart + 16 * size_t(k);
    if (k == 0) {
      // The first entry keeps an offset of zero, since the primary starts the file.
      Set32(t, e, 0x030000, le);
      Set32(t, e + 4, uint32_t(primarySize), le);
      continue;
    }
    uint32_t offset = 0, size = 0;
    if (k - 1 < images.size()) {
      // Offsets count from the TIFF header, 10 bytes into the file, not from the file's start.
      // With a 1000-byte primary, a two-image table and three IFD entries, the segment is 90
      // bytes, the second image starts at 1090 and its offset is 1080. Table entries with no image
      // behind them keep zero for both fields.
      offset = uint32_t(at - tiffStart);
      size = uint32_t(images[k - 1].size());
      at += images[k - 1].size();
    }
    // All bits set means no override. The running position has already moved by the real size, so
    // a false offset or size here does not disturb later entries.
    if (k == 1 && layout.secondOffset != ~0u) offset = layout.secondOffset;
    if (k == 1 && layout.secondSize != ~0u) size = layout.secondSize;
    Set32(t, e + 4, size, le);
    Set32(t, e + 8, offset, le);
  }
  const Bytes mpf = Segment(0xE2, payloadHead + std::string(t.begin(), t.end()));
  Bytes out = WithSegments(primary, mpf);
  // Images are joined without gaps in the order the offsets assumed. All of them are appended,
  // even those the table has no room for.
  for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

std::string UltraHdrPrimaryXmp() {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" hdrgm:Version=\"1.0\"/>"
         "</rdf:RDF></x:xmpmeta>";
}

std::string UltraHdrMapXmp(float gainMapMin, float gainMapMax, float gamma, float offsetSdr, float offsetHdr,
                           float capacityMin, float capacityMax) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" hdrgm:Version=\"1.0\" "
         "hdrgm:GainMapMin=\"" + Num(gainMapMin) + "\" hdrgm:GainMapMax=\"" + Num(gainMapMax) +
         "\" hdrgm:Gamma=\"" + Num(gamma) + "\" hdrgm:OffsetSDR=\"" + Num(offsetSdr) + "\" hdrgm:OffsetHDR=\"" +
         Num(offsetHdr) + "\" hdrgm:HDRCapacityMin=\"" + Num(capacityMin) + "\" hdrgm:HDRCapacityMax=\"" +
         Num(capacityMax) + "\"/></rdf:RDF></x:xmpmeta>";
}

// An empty headroom leaves the property out, and element then has no effect. Otherwise it is
// written as an attribute or as a child element, two XMP spellings of the same property. The text
// goes in unescaped and unchecked, so it need not be a number.
std::string AppleMapXmp(const std::string& headroom, bool element) {
  std::string s =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:HDRGainMap=\"http://ns.apple.com/HDRGainMap/1.0/\" "
      "xmlns:apdi=\"http://ns.apple.com/pixeldatainfo/1.0/\" "
      "apdi:AuxiliaryImageType=\"urn:com:apple:photo:2020:aux:hdrgainmap\" HDRGainMap:HDRGainMapVersion=\"65536\"";
  if (headroom.empty()) return s + "/></rdf:RDF></x:xmpmeta>";
  if (!element) return s + " HDRGainMap:HDRGainMapHeadroom=\"" + headroom + "\"/></rdf:RDF></x:xmpmeta>";
  return s + "><HDRGainMap:HDRGainMapHeadroom>" + headroom +
         "</HDRGainMap:HDRGainMapHeadroom></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// Big-endian throughout: 21 bytes of header, then 40 for each channel, so 61 bytes for one channel
// and 141 for three.
Bytes IsoMetadata(const IsoBlock& k) {
  Bytes b;
  Put16(b, k.minVersion, false);
  Put16(b, 0, false);
  b.push_back(k.flags);
  Put32(b, k.baseHeadroomN, false);
  Put32(b, k.baseHeadroomD, false);
  Put32(b, k.altHeadroomN, false);
  Put32(b, k.altHeadroomD, false);
  // The top flag bit decides how many channels follow; with it clear only channel[0] is written.
  const int channels = (k.flags & 0x80) ? 3 : 1;
  for (int c = 0; c < channels; ++c) {
    const IsoBlock::Channel& ch = k.channel[c];
    // Signed numerators keep their bit pattern through the cast, so -1 is stored as FF FF FF FF.
    Put32(b, uint32_t(ch.minN), false);
    Put32(b, ch.minD, false);
    Put32(b, uint32_t(ch.maxN), false);
    Put32(b, ch.maxD, false);
    Put32(b, ch.gammaN, false);
    Put32(b, ch.gammaD, false);
    Put32(b, uint32_t(ch.baseOffsetN), false);
    Put32(b, ch.baseOffsetD, false);
    Put32(b, uint32_t(ch.altOffsetN), false);
    Put32(b, ch.altOffsetD, false);
  }
  return b;
}

Bytes IsoSegment(const Bytes& block) {
  // Here too the length, 28, includes the terminating zero. JoinWithMpf uses the same marker, so
  // only the leading text tells the two segments apart.
  return Segment(0xE2, std::string("urn:iso:std:iso:ts:21496:-1\0", 28) + std::string(block.begin(), block.end()));
}

// Puts a big-endian maker note inside a little-endian TIFF block, so a reader has to switch byte
// order on entering the note. The result begins at the TIFF header, without a segment or prefix
// around it.
Bytes AppleMakerNoteExif(int32_t num33, int32_t den33, int32_t num48, int32_t den48, uint16_t type) {
  const bool le = true;
  // Maker note: "Apple iOS\0", 2 bytes, "MM", entry count at 14, entries at 16, values after.
  Bytes note = {'A', 'p', 'p', 'l', 'e', ' ', 'i', 'O', 'S', 0, 0, 1, 'M', 'M'};
  const uint32_t entries = 2;
  Put16(note, entries, false);
  // Two entries end at 16 + 24 = 40, so the values lie at 40 and 48, counted from the start of the
  // note and not of the TIFF block.
  const uint32_t values = 16 + 12 * entries;
  const int32_t v[2][2] = {{num33, den33}, {num48, den48}};
  const uint16_t tags[2] = {33, 48};
  for (uint32_t i = 0; i < entries; ++i) {
    Put16(note, tags[i], false);
    // The type is written as given, while the values are always 8-byte pairs, so a test can
    // declare a type that does not match them.
    Put16(note, type, false);
    Put32(note, 1, false);
    Put32(note, values + 8 * i, false);
  }
  for (const auto& r : v) {
    Put32(note, uint32_t(r[0]), false);
    Put32(note, uint32_t(r[1]), false);
  }
  // TIFF: header, IFD0 with the EXIF pointer, EXIF IFD with the maker note, then the note.
  Bytes t = {'I', 'I', 42, 0};
  Put32(t, 8, le);
  Put16(t, 1, le);
  Put16(t, 0x8769, le);
  Put16(t, 4, le);
  Put32(t, 1, le);
  // An IFD with one entry takes 2 + 12 + 4 = 18 bytes. The first starts at 8, the EXIF one
  // therefore at 26, and the note at 44; adding an entry to either would shift these offsets.
  Put32(t, 8 + 18, le);
  Put32(t, 0, le);
  Put16(t, 1, le);
  Put16(t, 0x927C, le);
  Put16(t, 7, le);
  Put32(t, uint32_t(note.size()), le);
  Put32(t, 8 + 18 + 18, le);
  Put32(t, 0, le);
  t.insert(t.end(), note.begin(), note.end());
  return t;
}

}  // namespace gainmaptest
