// Test-side writer of gain-map files no Debian tool makes: JPEGs from cjpeg joined through an
// MPF index, the XMP and ISO 21496-1 metadata that name their maps, and an Apple maker note.
// It is written from the formats' layouts, apart from the engine's readers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace gainmaptest {

using Bytes = std::vector<uint8_t>;

// A baseline JPEG from cjpeg (quality 100, no chroma subsampling) of a grey (channels 1) or
// RGB picture given as rows of 8-bit samples.
Bytes CjpegJpeg(uint32_t width, uint32_t height, uint32_t channels, const Bytes& samples);
// The same of one flat colour.
Bytes FlatJpeg(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);

// A marker segment: FF, marker, big-endian length, payload.
Bytes Segment(uint8_t marker, const std::string& payload);
// An APP1 XMP segment holding the packet.
Bytes XmpSegment(const std::string& packet);
// The JPEG with the segments placed right after its SOI.
Bytes WithSegments(const Bytes& jpeg, const Bytes& segments);

// How the MPF index of a joined file is laid out.
struct MpfLayout {
  bool littleEndian = false;
  uint32_t imageCount = 2;       // the 0xB001 value
  uint32_t entryTableImages = 0; // MP entries written; 0 = imageCount
  uint32_t extraIfdEntries = 0;  // padding tags added to the IFD
  bool writeImageCount = true;
  // Overrides of the second entry (index 1): its data offset and size; ~0 = computed.
  uint32_t secondOffset = ~0u;
  uint32_t secondSize = ~0u;
};
// primary (with its own segments) + an MPF APP2 after its SOI + the images appended in order;
// entry k >= 1 points at image k - 1 of `images`.
Bytes JoinWithMpf(const Bytes& primary, const std::vector<Bytes>& images, const MpfLayout& layout = {});

// XMP packets.
std::string UltraHdrPrimaryXmp();
// hdrgm values of the map: one channel.
std::string UltraHdrMapXmp(float gainMapMin, float gainMapMax, float gamma, float offsetSdr, float offsetHdr,
                           float capacityMin, float capacityMax);
// Apple's map description; headroom "" leaves the value out, element = the element form.
std::string AppleMapXmp(const std::string& headroom, bool element);

// ISO 21496-1 block, all fractions with the given denominators (non-common form).
struct IsoBlock {
  uint16_t minVersion = 0;
  uint8_t flags = 0;  // 0x80 multichannel, 0x40 base colour space
  uint32_t baseHeadroomN = 0, baseHeadroomD = 1, altHeadroomN = 1, altHeadroomD = 1;
  struct Channel {
    int32_t minN = 0;
    uint32_t minD = 1;
    int32_t maxN = 1;
    uint32_t maxD = 1;
    uint32_t gammaN = 1, gammaD = 1;
    int32_t baseOffsetN = 0;
    uint32_t baseOffsetD = 1;
    int32_t altOffsetN = 0;
    uint32_t altOffsetD = 1;
  } channel[3];
};
Bytes IsoMetadata(const IsoBlock& block);
// The APP2 of an ISO gain map: URN, NUL, then the block (or, in the primary, the 4 version bytes).
Bytes IsoSegment(const Bytes& block);

// An EXIF TIFF block (little-endian) whose EXIF IFD holds an Apple maker note with tags 33
// and 48 as rationals of the given type (5 or 10).
Bytes AppleMakerNoteExif(int32_t num33, int32_t den33, int32_t num48, int32_t den48, uint16_t type = 5);

}  // namespace gainmaptest
