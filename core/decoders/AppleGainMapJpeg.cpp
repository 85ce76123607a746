// The Apple gain map of a JPEG: a later image of the MPF index whose XMP names the map, and
// the side channel composed from the full-size primary and that map.
#include "core/decoders/AppleGainMapJpeg.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/AppleGainMap.h"
#include "core/color/HdrSideChannel.h"
#include "core/decoders/JpegDecoder.h"
#include "platform/formats/JpegMarkers.h"

namespace pellcore {
namespace {

constexpr size_t kPrimaryScanBytes = 1048576;
constexpr size_t kCandidateScanBytes = 262144;

// Where the map's bytes lie, counted from the start of the file, and the headroom read from its
// XMP.
struct GainMapRef {
  uint64_t offset = 0;
  uint64_t size = 0;
  float headroom = 0;
};

// Checks the whole index before looking at candidates, so one bad entry rejects the file even if
// an earlier image would have matched. ref is written just before success is returned and keeps
// its old value otherwise.
bool FindAppleGainMap(const uint8_t* data, size_t size, GainMapRef& ref) {
  if (!data || size < 64 || data[0] != 0xFF || data[1] != 0xD8) return false;
  plat::formats::JpegMarkers primary;
  plat::formats::ReadJpegMarkers(data, std::min(size, kPrimaryScanBytes), primary);
  // The index begins with a TIFF header, which takes 8 bytes, so a shorter payload cannot hold
  // one.
  if (primary.mpf.size() + 4 < 12) return false;
  plat::formats::MpfIndex index;
  const auto* tiff = reinterpret_cast<const uint8_t*>(primary.mpf.data());
  if (!plat::formats::ReadMpfIndex(tiff, primary.mpf.size(), index) || !index.magicOk) return false;
  if (index.ifdEntries < 1 || index.ifdEntries > 64 || !index.entriesFit) return false;
  if (!index.hasImageCount || index.imageCount < 2 || index.imageCount > 32 || !index.hasEntryTable) return false;
  // An entry takes 16 bytes. The table offset is compared with the size first, because the
  // subtraction after it would otherwise wrap.
  if (index.tableBytes < 16 * index.imageCount || index.tableOffset > index.size ||
      index.size - index.tableOffset < index.tableBytes)
    return false;
  struct Entry {
    uint64_t offset, size;
  };
  std::vector<Entry> images;
  // Entry 0 is the primary image itself, so the search starts at 1.
  for (uint32_t k = 1; k < index.imageCount; ++k) {
    plat::formats::MpEntry e;
    if (!plat::formats::ReadMpEntry(index, k, e)) return false;
    // Entry offsets count from mpfOffset, not from the start of the file.
    const uint64_t offset = uint64_t(primary.mpfOffset) + e.dataOffset;
    if (offset >= size) return false;
    uint64_t bytes = e.size;
    // A size of zero, or one that runs past the end, is replaced by the rest of the file: offset
    // 900 and size 500 in 1000 bytes give 100.
    if (bytes == 0 || bytes > size - offset) bytes = size - offset;
    images.push_back({offset, bytes});
  }
  for (const Entry& image : images) {
    const uint8_t* p = data + image.offset;
    // The length test comes first, so the two marker bytes can be read.
    if (image.size < 64 || p[0] != 0xFF || p[1] != 0xD8) continue;
    plat::formats::JpegMarkers mk;
    plat::formats::ReadJpegMarkers(p, size_t(std::min<uint64_t>(image.size, kCandidateScanBytes)), mk);
    const auto* xmp = reinterpret_cast<const uint8_t*>(mk.xmpMain.data());
    float headroom = 0;
    if (mk.xmpMain.empty() || !applegm::XmpContains(xmp, mk.xmpMain.size()) ||
        !applegm::XmpFloat(xmp, mk.xmpMain.size(), headroom))
      continue;
    ref = {image.offset, image.size, headroom};
    return true;
  }
  return false;
}

}  // namespace

bool HasAppleGainMap(const uint8_t* data, size_t size) {
  GainMapRef ref;
  return FindAppleGainMap(data, size, ref);
}

bool DecodeAppleGainMapLinear(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                              const CancelToken* token) {
  // The image must already hold a picture, since the side channel is attached to it.
  if (!data || size == 0 || !image.Valid() || IsStale(token)) return false;
  GainMapRef ref;
  if (!FindAppleGainMap(data, size, ref)) return false;
  const double t0 = QpcNowMs();
  const uint8_t* map = data + ref.offset;
  const size_t mapSize = size_t(ref.size);
  // Both sizes come from the headers, so a refused picture is never decoded.
  uint32_t bw = 0, bh = 0, gw = 0, gh = 0;
  // The primary's header is sought in the bytes before the map. If it cannot be read, control
  // falls through and the same limits are applied to the decoded sizes below.
  if (ReadJpegDimensions(data, size_t(ref.offset), bw, bh)) {
    if (bw > hdr::kMaxSideChannelSide || bh > hdr::kMaxSideChannelSide) {
      perf::Log("hdr", "apple-gainmap skip size %ux%u", bw, bh);
      return false;
    }
    // A map larger than its base adds nothing and costs a decode.
    if (ReadJpegDimensions(map, mapSize, gw, gh) && (gw > bw || gh > bh)) {
      perf::Log("hdr", "apple-gainmap skip gain %ux%u > base %ux%u", gw, gh, bw, bh);
      return false;
    }
  }
  JpegTurboDecoder decoder;
  ImageData base;
  if (!decoder.DecodeMemory(data, size, 0, 0, ScaleMode::FullQuality, base, token) || !base.Valid()) return false;
  if (base.width > hdr::kMaxSideChannelSide || base.height > hdr::kMaxSideChannelSide) {
    perf::Log("hdr", "apple-gainmap skip size %ux%u", base.width, base.height);
    return false;
  }
  // Cancellation is tested between the two decodes, so a stale request does not pay for the second
  // one.
  if (IsStale(token)) return false;
  ImageData gain;
  if (!decoder.DecodeMemory(map, mapSize, 0, 0, ScaleMode::FullQuality, gain, token) || !gain.Valid()) {
    perf::Log("hdr", "apple-gainmap aux decode FAIL off=%zu size=%zu", size_t(ref.offset), mapSize);
    return false;
  }
  if (IsStale(token)) return false;
  // Repeats the header test for files whose dimensions could not be read up front.
  if (gain.width > base.width || gain.height > base.height) {
    perf::Log("hdr", "apple-gainmap skip gain %ux%u > base %ux%u", gain.width, gain.height, base.width, base.height);
    return false;
  }
  const std::vector<uint8_t> icc = ExtractJpegIcc(data, size);
  // base and gain own the pixels passed here, so both must live until the call returns. The
  // profile is the primary's, and a display boost below 1 is raised to 1.
  const bool ok = ComposeAppleGainMapLinear(image, base.pixels.get(), base.width, base.height, base.stride,
                                            gain.pixels.get(), gain.width, gain.height, gain.stride, icc.data(),
                                            icc.size(), ref.headroom, std::max(1.0f, displayBoost), "apple-gainmap",
                                            token);
  perf::Log("hdr", "apple-gainmap total %.1fms ok=%d", QpcNowMs() - t0, int(ok));
  return ok;
}

}  // namespace pellcore
