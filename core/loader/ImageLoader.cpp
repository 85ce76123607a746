/*
 * Turns a path, an archive entry or a buffer into a decoded picture. A path is first tried as a
 * RAW preview straight from the file and otherwise read whole into memory; the memory loader then
 * picks a format row, checks its header against the budget and runs either the row's road or its
 * plain decoder. A refusal, failure or exception there leads to the platform decoder, first on the
 * bytes and, for a plain file, once more on the path. The cancel token is tested before each of
 * these fallbacks, so a stale request ends instead of starting another decode. HDR work sits on
 * top of a finished SDR picture, done at once or handed to the defer queue, and its failure leaves
 * the SDR result standing.
 */
#include "core/loader/ImageLoader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "core/loader/DecodeSettings.h"
#include "core/ExtensionSets.h"
#include "core/loader/ImageFormats.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/anim/Ugoira.h"
#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/decoders/AppleGainMapJpeg.h"
#include "core/decoders/DecoderRoster.h"
#include "core/decoders/FileHead.h"
#include "core/decoders/JpegDecoder.h"
#include "core/decoders/PackedImage.h"
#include "core/decoders/PlatformHdr.h"
#include "core/decoders/WicDecoder.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/IccTags.h"
#include "platform/formats/PngChunks.h"

namespace pellcore {

namespace {

constexpr size_t kExifScanBytes = 98304;  // the EXIF scan reads at most the first 96 KiB
// Longest side the 16-bit PNG road accepts; PngRoad also uses it to send larger pictures to the
// platform decoder when a box is given.
constexpr uint32_t kPngHdrSide = 16384;

using plat::bytes::Be32;

// Visits the whole chunks before the image data; the visitor answers false to stop.
template <class Visit>
void WalkPngChunks(const uint8_t* data, size_t size, Visit&& visit) {
  // 20 bytes are the 8-byte signature and the 12 bytes of length, type and CRC that even an empty
  // chunk takes.
  if (!data || size < 20) return;
  plat::formats::WalkPngChunks(data, size, [&](const plat::formats::PngChunkView& c) {
    // Stopping at an incomplete chunk lets visitors read length bytes of the body without a bounds
    // check of their own.
    if (!c.complete || std::memcmp(c.type, "IDAT", 4) == 0 || std::memcmp(c.type, "IEND", 4) == 0) return false;
    return visit(c.type, c.payload, c.length);
  });
}

double ElapsedSince(double startMs) { return QpcNowMs() - startMs; }

// Converts the JPEG's pixels from its embedded profile, or as untagged sRGB.
void ApplyJpegColour(const uint8_t* data, size_t size, ImageData& out, double& convertMs) {
  const double t0 = QpcNowMs();
  const std::vector<uint8_t> icc = ExtractJpegIcc(data, size);
  // Without a profile the pixels count as sRGB; both branches rewrite them in place, so this must
  // run once per decoded picture.
  if (icc.empty())
    ApplyAssumedSrgbToBgra(out.pixels.get(), out.width, out.height, out.stride);
  else
    ApplyIccToBgra(out.pixels.get(), out.width, out.height, out.stride, icc.data(), icc.size());
  // Added, not assigned, so the time already counted by the caller is kept.
  convertMs += ElapsedSince(t0);
}

// Tries the Ultra HDR form first and Apple's gain map only if that left no side channel. The
// decoders' own results are ignored: the presence of hdrSide decides, for the direct call and for
// the deferred one.
bool JpegGainMapWork(const uint8_t* data, size_t size, ImageData& image, float boost, const CancelToken* token) {
  if (IsUltraHdrJpeg(data, size)) DecodeUltraHdrLinear(data, size, image, boost, token);
  if (!image.hdrSide && !IsStale(token)) DecodeAppleGainMapLinear(data, size, image, boost, token);
  return image.hdrSide != nullptr;
}

// Decodes the SDR base, corrects its colour, then looks for a gain map. Only a failed base decode
// returns false; once the base is there, cancellation or a missing gain map still returns true
// with the SDR picture.
bool JpegRoad(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
              const CancelToken* token, double& convertMs) {
  const double p0 = QpcNowMs();
  const JpegExifSummary exif = ParseJpegExif(data, std::min(size, kExifScanBytes));
  const double parseMs = ElapsedSince(p0);
  uint32_t boxW = maxW, boxH = maxH;
  // Orientations 5 to 8 exchange the axes on display, while the decoder works on the stored sides.
  // For a 1920x1080 box and orientation 6 it therefore gets 1080x1920; without the swap the
  // picture would be fitted to the wrong sides.
  if (mode == ScaleMode::DisplayTarget && exif.orientation >= 5 && exif.orientation <= 8) std::swap(boxW, boxH);
  JpegTurboDecoder decoder;
  if (!decoder.DecodeMemory(data, size, boxW, boxH, mode, out, token)) return false;
  out.orientation = exif.orientation;
  perf::Log("exif", "orient=%d parse %.4fms (mem %zuKB)", int(exif.orientation), parseMs, size / 1024);

  if (ColorManagementEnabled() && !IsStale(token)) ApplyJpegColour(data, size, out, convertMs);

  if (!hdr::GateEnabled()) return true;
  if (IsStale(token)) return true;
  const float boost = hdr::MaxDisplayBoost();
  if (hdr::DeferActive(hdr::kDeferGainMap)) {
    // Checked before deferring so that a JPEG without a gain map registers no job.
    if (!IsUltraHdrJpeg(data, size) && !HasAppleGainMap(data, size)) return true;
    // Captures only the boost, by value. The bytes arrive as arguments when the job runs, so no
    // pointer into this call's buffer is kept.
    auto closure = [boost](const uint8_t* d, size_t n, ImageData& image, const CancelToken* t) {
      return JpegGainMapWork(d, n, image, boost, t);
    };
    // When the queue does not take the job, control falls through and the same work is done here.
    if (hdr::Defer(hdr::kDeferGainMap, "jpeg-gainmap", closure)) return true;
  }
  JpegGainMapWork(data, size, out, boost, token);
  return true;
}

// PQ / HLG PNG through 16-bit samples: an SDR rendition now, the side channel now or later.
bool DecodePngCicp(const uint8_t* data, size_t size, uint8_t primaries, uint8_t transfer, ImageData& out,
                   double& convertMs, const CancelToken* token) {
  // Until the tone mapping has succeeded nothing is written to out or convertMs, so PngRoad can
  // fall back to the 8-bit decoder with both untouched.
  SharedBytes rgba;
  uint32_t width = 0, height = 0;
  if (!DecodePngRgba16(data, size, rgba, width, height, token) || !rgba) return false;
  if (width > kPngHdrSide || height > kPngHdrSide) return false;
  const uint64_t bytes = SafeCalcImageBuffer(width, height);
  // 0 is the buffer rule's refusal, not an empty picture.
  if (bytes == 0) return false;
  SharedBytes bgra = AllocateSharedBytes(size_t(bytes));
  if (!bgra) return false;
  // Four 16-bit samples make 8 bytes a pixel: a row 1000 pixels wide takes 8000 bytes here and
  // 4000 in the BGRA output.
  const size_t srcStride = size_t(width) * 8;
  const double t0 = QpcNowMs();
  if (!hdr::TonemapCicpToBgra8(bgra.get(), size_t(width) * 4, rgba.get(), srcStride, width, height, 4,
                               hdr::CicpSample::Uint16, 16, transfer, primaries, "png", token))
    return false;
  convertMs = ElapsedSince(t0);
  SetPackedImage(out, std::move(bgra), width, height, width, height);
  if (hdr::GateEnabled() && !IsStale(token)) {
    // Holds its own handle on the 16-bit samples, because a deferred run reads them after this
    // function has returned. Capturing rgba by reference would leave it dangling.
    auto build = [rgba, srcStride, width, height, transfer, primaries](ImageData& image, const CancelToken* t) {
      const bool ok = hdr::BuildCicpSideChannel(image, rgba.get(), srcStride, width, height, 4,
                                                hdr::CicpSample::Uint16, 16, transfer, primaries, "png-cicp", t);
      perf::Log("hdr", "png-cicp %ux%u tf=%u prim=%u ok=%d", width, height, unsigned(transfer), unsigned(primaries),
                int(ok));
      return ok;
    };
    // Ignores the file bytes it is offered: the decoded samples are already in the closure, so the
    // PNG is not decoded twice.
    auto closure = [build](const uint8_t*, size_t, ImageData& image, const CancelToken* t) { return build(image, t); };
    // The side channel is built here only if the queue refuses the job. Its result is dropped,
    // since the SDR rendition in out is complete either way.
    if (!hdr::Defer(hdr::kDeferCicp, "png-cicp", closure)) build(out, token);
  }
  return true;
}

// Looks for PQ or HLG first in the cICP chunk, then in the ICC profile's description, and sends
// such a file through 16-bit samples. Other files, and those where that road fails, go to the
// row's 8-bit decoder followed by orientation and colour.
bool PngRoad(const ImageFormat& row, const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
             ImageData& out, const CancelToken* token, double& convertMs) {
  uint32_t w = 0, h = 0;
  const bool header = loader::PngHeaderDimensions(data, size, w, h);
  // Returning false here makes LoadImageFromMemory try the platform decoder. With no box the
  // oversized picture goes on to the built-in decoder instead, but hdrSized keeps it off the
  // 16-bit road.
  if (maxW != 0 && maxH != 0 && header && (w > kPngHdrSide || h > kPngHdrSide)) {
    perf::Log("decode", "png wic-route %ux%u target %ux%u (>16384 축)", w, h, maxW, maxH);
    return false;
  }
  const bool hdrSized = header && w <= kPngHdrSide && h <= kPngHdrSide;
  bool hdrRoad = false;
  uint8_t primaries = 0, transfer = 0;
  WalkPngChunks(data, size, [&](const uint8_t* type, const uint8_t* body, uint32_t length) {
    if (std::memcmp(type, "cICP", 4) != 0 || length != 4) return true;
    // The body holds primaries, transfer, matrix and range flag. Only transfer 16 (PQ) or 18 (HLG)
    // with matrix 0 (RGB) and full range qualifies: 9, 16, 0, 1 takes the HDR road, 9, 16, 0, 0
    // does not. Animated files stay on the 8-bit road.
    if ((body[1] == 16 || body[1] == 18) && body[2] == 0 && body[3] == 1 && hdrSized &&
        !loader::PngHasAnimationControl(data, size)) {
      hdrRoad = true;
      primaries = body[0];
      transfer = body[1];
    }
    // The first cICP chunk of the right length settles the matter, whether it qualified or not.
    return false;
  });
  // Bytes 24 and 25 are IHDR's bit depth and colour type, after 8 bytes of signature, 8 of chunk
  // header and 8 of sides; hence the minimum of 26. Only 16-bit truecolour, with or without alpha,
  // is worth looking up a profile for.
  if (!hdrRoad && size >= 26 && data[24] == 16 && (data[25] == 2 || data[25] == 6) && hdrSized &&
      !loader::PngHasAnimationControl(data, size)) {
    std::vector<uint8_t> icc;
    if (ExtractPngIcc(data, size, icc) && !icc.empty()) {
      const uint32_t tf = loader::IccDescHdrTransfer(icc.data(), icc.size());
      if (tf == 16 || tf == 18) {
        perf::Log("hdr", "png icc-hdr desc→tf=%u (cICP 부재 실표본 경로)", tf);
        hdrRoad = true;
        // The description yields only a transfer, so the primaries are set to 9, the BT.2020 code
        // in cICP's numbering.
        primaries = 9;
        transfer = uint8_t(tf);
      }
    }
  }
  bool skipColour = false;
  if (hdrRoad) {
    if (DecodePngCicp(data, size, primaries, transfer, out, convertMs, token)) return true;
    // Tells a cancelled decode from a failed one: only the latter goes on to the 8-bit fallback.
    if (IsStale(token)) return false;
    perf::Log("hdr", "png tf=%u 고정밀 경로 폴백 — 8bit SDR", unsigned(transfer));
    // The fallback's samples are still PQ or HLG coded, so the profile and sRGB steps below are
    // skipped for them.
    skipColour = true;
  }
  if (IsStale(token)) return false;
  // The slot owns the storage behind png, so it has to live as long as the pointer is used.
  DecoderSlot slot;
  IDecoder* png = BuildDecoder(row, slot);
  if (!png || !png->DecodeMemory(data, size, maxW, maxH, mode, out, token)) return false;
  convertMs = png->conversionMs;
  out.animated = loader::PngHasAnimationControl(data, size);
  // The orientation of an eXIf chunk, by the rule the platform codec applies to PNGs too.
  plat::formats::PngLayout layout;
  // A value outside 1 to 8 leaves out.orientation as the decoder set it.
  if (plat::formats::ReadPngLayout(data, size, layout) && layout.orientation >= 1 && layout.orientation <= 8)
    out.orientation = uint32_t(layout.orientation);
  if (skipColour || !ColorManagementEnabled()) return true;
  if (IsStale(token)) return true;
  const double t0 = QpcNowMs();
  std::vector<uint8_t> icc;
  // An embedded profile is applied to still and animated pictures alike; the sRGB assumption only
  // to still ones, so an untagged animation keeps its decoded pixels.
  if (ExtractPngIcc(data, size, icc) && !icc.empty())
    ApplyIccToBgra(out.pixels.get(), out.width, out.height, out.stride, icc.data(), icc.size());
  else if (!out.animated)
    ApplyAssumedSrgbToBgra(out.pixels.get(), out.width, out.height, out.stride);
  convertMs += ElapsedSince(t0);
  return true;
}

bool HeifRoad(const ImageFormat& row, const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
              ImageData& out, const CancelToken* token, double& convertMs) {
  DecoderSlot slot;
  IDecoder* heif = BuildDecoder(row, slot);
  if (!heif || !heif->DecodeMemory(data, size, maxW, maxH, mode, out, token)) return false;
  convertMs = heif->conversionMs;
  // The gain map step is skipped when the decoder itself delivered a side channel or an animation.
  if (out.hdrSide || out.animated || !hdr::GateEnabled() || IsStale(token)) return true;
  // With a job already pending, the gain map is registered as its fallback rather than decoded
  // now. That lambda asks for the display boost when it runs, unlike the JPEG closure, which fixes
  // it at decode time.
  if (hdr::DeferPending()) {
    hdr::DeferFallback("heif-tmap", [](const uint8_t* d, size_t n, ImageData& image, const CancelToken* t) {
      return DecodeGainMapContainerLinear(d, n, image, hdr::MaxDisplayBoost(), t);
    });
  } else {
    DecodeGainMapContainerLinear(data, size, out, hdr::MaxDisplayBoost(), token);
  }
  return true;
}

}  // namespace

namespace roads {

// Roads that leave name alone report the decoder name of their row, which RunFormat puts there
// beforehand.
bool Jpeg(const ImageFormat&, const DecodeCall& c, double& convertMs, const char*&) {
  return JpegRoad(c.data, c.size, c.maxW, c.maxH, c.mode, c.out, c.token, convertMs);
}

bool Png(const ImageFormat& row, const DecodeCall& c, double& convertMs, const char*&) {
  return PngRoad(row, c.data, c.size, c.maxW, c.maxH, c.mode, c.out, c.token, convertMs);
}

bool Heif(const ImageFormat& row, const DecodeCall& c, double& convertMs, const char*&) {
  return HeifRoad(row, c.data, c.size, c.maxW, c.maxH, c.mode, c.out, c.token, convertMs);
}

// The DDS decoder, then FreeImage, then the DDS decoder's bit-mask road.
bool DdsChain(const ImageFormat& row, const DecodeCall& c, double& convertMs, const char*& name) {
  // Kept alive for the whole chain, because the bit-mask step at the end works on this same
  // decoder after FreeImage has failed.
  DecoderSlot ddsSlot;
  IDecoder* dds = BuildDecoder(row, ddsSlot);
  if (dds && dds->DecodeMemory(c.data, c.size, c.maxW, c.maxH, c.mode, c.out, c.token)) {
    convertMs = dds->conversionMs;
    name = "dds";
    return true;
  }
  if (IsStale(c.token)) return false;
  DecoderSlot fiSlot;
  // The label must match a row of the format table exactly. If that row were renamed, fi would be
  // null and the chain would silently skip FreeImage.
  IDecoder* fi = BuildDecoder("other raster", fiSlot);
  if (fi && fi->DecodeMemory(c.data, c.size, c.maxW, c.maxH, c.mode, c.out, c.token)) {
    convertMs = fi->conversionMs;
    name = "freeimage";
    return true;
  }
  // The mask road needs the decoder object, so a DDS decoder that could not be built ends the
  // chain here.
  if (IsStale(c.token) || !dds) return false;
  if (!DecodeDdsLegacyMasked(*dds, c.data, c.size, c.out, c.token)) return false;
  convertMs = dds->conversionMs;
  name = "dds-mask";
  return true;
}

bool Clip(const ImageFormat&, const DecodeCall& c, double&, const char*&) {
  return DecodeClipStudioPreview(c.data, c.size, c.maxW, c.maxH, c.mode, c.out, c.token);
}

bool Ugoira(const ImageFormat&, const DecodeCall& c, double&, const char*&) {
  return DecodeUgoiraFirstFrame(c.data, c.size, c.maxW, c.maxH, c.mode, c.out, c.token);
}

}  // namespace roads

namespace {

// Runs the row's road, or builds its decoder and calls it; false is a failed decode. name is
// set to the decoder that succeeded.
bool RunFormat(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name) {
  HeaderProbe probe;
  // The probe is filled before the verdict, so the log can show the claimed sides; 0 bytes there
  // means the buffer rule refused them. An unreadable header passes, leaving the refusal to the
  // decoder. A false result still gives the platform decoder its turn.
  if (!ProbeWithinBudget(row, call, &probe)) {
    perf::Log("decode", "%s %ux%u refused before decoding: %llu bytes over the budget", row.label, probe.width,
              probe.height, static_cast<unsigned long long>(probe.decodeBytes));
    return false;
  }
  // A local copy, so a road that fails after changing it does not alter the caller's name.
  const char* decoder = row.decoder;
  if (row.road) {
    if (!row.road(row, call, convertMs, decoder)) return false;
  } else {
    DecoderSlot slot;
    IDecoder* d = BuildDecoder(row, slot);
    // Has to come before DecodeMemory, which can then use the records the probe has read. Rows
    // with a road do not get them. A row without a build, such as JPEG XR, yields null and fails
    // over to the platform decoder.
    if (d) d->TakeHeader(probe.header);
    if (!d || !d->DecodeMemory(call.data, call.size, call.maxW, call.maxH, call.mode, call.out, call.token))
      return false;
    convertMs = d->conversionMs;
  }
  name = decoder;
  return true;
}

// A camera RAW in TIFF form whose embedded preview serves the box is decoded from the file
// itself: LibRaw reads the header and the preview, not the sensor dump the whole-file road
// would copy into memory first (most of a RAW file). Anything else, and a preview the
// decode would not take, goes the whole-file road. The log lines are that road's.
bool LoadRawPreviewFromFile(const std::wstring& path, const std::wstring& hint, uint32_t maxW, uint32_t maxH,
                            ScaleMode mode, ImageData& out, DecodeStats* stats, const CancelToken* token) {
  // 0 x 0 means no box, hence the full picture, which a preview cannot stand in for. A single zero
  // side still passes.
  if (maxW == 0 && maxH == 0) return false;
  const double start = QpcNowMs();
  int64_t size = 0;
  const int fd = OpenSourceFile(path, size);
  if (fd < 0) return false;
  uint8_t head[4096];
  size_t got = 0;
  // A file shorter than the buffer is read whole: 1000 bytes give want = 1000, 10 MB gives 4096.
  const size_t want = size_t(std::min<int64_t>(size, int64_t(sizeof(head))));
  while (got < want) {
    // pread may return less than asked, so the loop goes on from got. An interrupted call is
    // repeated; end of file or an error leaves got below want, and no row is then chosen.
    const ssize_t n = pread(fd, head + got, want - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  const ImageFormat* row =
      got == want ? ChooseFormat(head, got, hint.c_str(), PngDecoderMode()) : nullptr;
  // Both conditions are needed: the extension-only camera RAW row shares the module but not the
  // TIFF code, and it takes the whole-file road.
  if (!row || row->code != kFormatTiff || !row->module || std::strcmp(row->module, "raw") != 0) {
    close(fd);
    return false;
  }
  const double readMs = QpcNowMs() - start;
  const double t0 = QpcNowMs();
  bool ok = false;
  // Catching here makes sure the descriptor below is closed even when the decode throws.
  try {
    ok = DecodeRawPreviewFromFile(fd, uint64_t(size), maxW, maxH, mode, out, token);
  } catch (...) {
    ok = false;
  }
  close(fd);
  if (!ok) return false;
  const double decodeMs = ElapsedSince(t0);
  // Written only after success, so a failed attempt leaves the stats to the whole-file road.
  if (stats) {
    stats->readMs = readMs;
    stats->decodeMs = decodeMs;
    stats->convertMs = 0.0;
    stats->decoder = row->decoder;
  }
  perf::Log("read", "%zuKB %.2fms %ls", size_t(size) / 1024, readMs, path.c_str());
  perf::Log("decode", "%s mem %zuKB -> %ux%u (orig %ux%u) %.2fms ok=%d", row->decoder, size_t(size) / 1024,
            out.width, out.height, out.originalWidth, out.originalHeight, decodeMs, 1);
  return true;
}

// The thumbnail JPEG at box 0 x 0, mode 1, upright flag cleared.
bool DecodeExifThumbnailBytes(const uint8_t* data, size_t got, ImageData& out) {
  const JpegExifSummary summary = ParseJpegExif(data, got);
  // Data may be just the head of a file, so a thumbnail reaching past it is refused: offset 90000
  // with length 10000 ends at 100000, beyond a 98304-byte head.
  if (summary.thumbnailLength == 0 || summary.thumbnailOffset + summary.thumbnailLength > got) return false;
  JpegTurboDecoder decoder;
  if (!decoder.DecodeMemory(data + summary.thumbnailOffset, size_t(summary.thumbnailLength), 0, 0,
                            ScaleMode::FullQuality, out, nullptr))
    return false;
  out.orientation = 1;
  return true;
}

}  // namespace

namespace loader {

// The signature is not checked, so call this only on bytes already sniffed as PNG. A zero side
// returns false, but width and height have been overwritten by then.
bool PngHeaderDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  plat::formats::PngHeader h;
  if (!plat::formats::ReadPngHeader(data, size, h, /*checkSignature=*/false)) return false;
  width = h.width;
  height = h.height;
  return width != 0 && height != 0;
}

// Counts acTL only ahead of the image data, since the walk ends at the first IDAT.
bool PngHasAnimationControl(const uint8_t* data, size_t size) {
  bool found = false;
  WalkPngChunks(data, size, [&](const uint8_t* type, const uint8_t*, uint32_t) {
    found = std::memcmp(type, "acTL", 4) == 0;
    return !found;
  });
  return found;
}

// Guesses the transfer from the profile's description: 18 for HLG, 16 for PQ, 0 for neither. The
// text is reduced to upper-case letters and digits first, so "Rec.2100 PQ" becomes "REC2100PQ" and
// gives 16.
uint32_t IccDescHdrTransfer(const uint8_t* p, size_t size) {
  plat::formats::IccTag desc;
  if (!plat::formats::FindIccTag(p, size, plat::formats::IccSignature("desc"), plat::formats::kIccTextRules, desc))
    return 0;
  const uint8_t* tag = desc.data;
  const uint64_t len = desc.size;
  std::string text;
  auto keep = [&text](uint32_t c) {
    if (c >= '0' && c <= '9') text += char(c);
    else if (c >= 'A' && c <= 'Z') text += char(c);
    else if (c >= 'a' && c <= 'z') text += char(c - 'a' + 'A');
  };
  if (std::memcmp(tag, "mluc", 4) == 0) {
    // 28 bytes cover the 16-byte header and one 12-byte record. Only that first record is read,
    // its length at 20 and its offset at 24.
    if (len < 28) return 0;
    const uint64_t recLen = Be32(tag + 20), recOff = Be32(tag + 24);
    // Compared by subtraction after the offset is known to fit. In a 100-byte tag, offset 28
    // allows a length of 72 and refuses 73.
    if (recOff > len || len - recOff < recLen) return 0;
    // The text is big-endian UTF-16. Units with a non-zero high byte are skipped, and an odd last
    // byte is left out.
    for (uint64_t i = 0; i + 1 < recLen; i += 2) {
      const uint8_t hi = tag[recOff + i], lo = tag[recOff + i + 1];
      if (hi == 0) keep(lo);
    }
  } else if (std::memcmp(tag, "desc", 4) == 0) {
    if (len < 16) return 0;
    const uint64_t n = Be32(tag + 8);
    // The text starts at byte 12. The check for 16 bytes above keeps len - 12 from wrapping.
    if (len - 12 < n) return 0;
    for (uint64_t i = 0; i < n; ++i) keep(tag[12 + i]);
  }
  if (text.find("HLG") != std::string::npos) return 18;
  // PQ alone is not enough; the digits 21, as in 2100, must appear as well.
  if (text.find("PQ") != std::string::npos && text.find("21") != std::string::npos) return 16;
  return 0;
}

}  // namespace loader

bool LoadImageFromMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                         ImageData& out, DecodeStats* stats, const CancelToken* token,
                         const wchar_t* extensionHint) {
  // Declared before the row runs, so it is in scope for every Defer call the roads make.
  hdr::ScopedDeferEntry deferEntry;
  const double start = QpcNowMs();
  const ImageFormat* row = ChooseFormat(data, size, extensionHint, PngDecoderMode());
  double convertMs = 0.0;
  const char* name = "wic";
  bool ok = false;
  try {
    if (row) ok = RunFormat(*row, DecodeCall{data, size, maxW, maxH, mode, out, token}, convertMs, name);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    // A cancelled decode returns here without a fallback, and stats stays unwritten.
    if (IsStale(token)) return false;
    // The failed road may have registered an HDR job; it must not be left to apply to the picture
    // the platform decoder makes next.
    hdr::DeferDiscard();
    name = "wic";
    convertMs = 0.0;
    try {
      WicDecoder wic;
      ok = wic.DecodeMemory(data, size, maxW, maxH, mode, out, token);
    } catch (...) {
      ok = false;
    }
  }
  // Conversion is reported apart: 50 ms in total with 12 ms of conversion gives 38. After a
  // fallback the figure includes the time lost on the failed row.
  const double decodeMs = ElapsedSince(start) - convertMs;
  if (stats) {
    stats->decodeMs = decodeMs;
    stats->convertMs = convertMs;
    stats->decoder = name;
  }
  perf::Log("decode", "%s mem %zuKB -> %ux%u (orig %ux%u) %.2fms ok=%d", name, size / 1024, out.width, out.height,
            out.originalWidth, out.originalHeight, decodeMs, int(ok));
  if (convertMs > 0) perf::Log("convert", "%s %ux%u %.2fms", name, out.width, out.height, convertMs);
  return ok;
}

// Archive entries exist only as extracted bytes, so they get neither the RAW preview shortcut nor
// the final attempt by path. For a plain file both apply, around the whole-file read.
bool LoadImageFile(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                   DecodeStats* stats, const CancelToken* token, int listIndex, const ArchiveSource* source) {
  // A real file whose name holds "::" takes the plain road below.
  if (IsArchiveEntryPath(path)) {
    SourceBuffer buffer;
    double extractMs = 0.0;
    if (!ReadSourceToMemory(path, listIndex, buffer, nullptr, &extractMs, token, source)) return false;
    if (stats) stats->extractMs = extractMs;
    const std::wstring hint = LowerExtensionOf(path);
    return LoadImageFromMemory(buffer.data.get(), buffer.size, maxW, maxH, mode, out, stats, token, hint.c_str());
  }
  const std::wstring hint = LowerExtensionOf(path);
  // Has to come before the read, as its gain is not loading the whole RAW file.
  if (LoadRawPreviewFromFile(path, hint, maxW, maxH, mode, out, stats, token)) return true;
  std::vector<uint8_t> bytes;
  double readMs = 0.0;
  if (!ReadFileToMemory(path, bytes, &readMs, nullptr)) {
    perf::Log("read", "FAIL %ls", path.c_str());
    return false;
  }
  if (stats) stats->readMs = readMs;
  perf::Log("read", "%zuKB %.2fms %ls", bytes.size() / 1024, readMs, path.c_str());
  if (LoadImageFromMemory(bytes.data(), bytes.size(), maxW, maxH, mode, out, stats, token, hint.c_str())) return true;
  if (IsStale(token)) return false;
  const double t0 = QpcNowMs();
  bool ok = false;
  try {
    WicDecoder wic;
    ok = wic.Decode(path, maxW, maxH, mode, out, token);
  } catch (...) {
    ok = false;
  }
  const double ms = ElapsedSince(t0);
  // Replaces the figures of the failed memory decode with those of this last attempt; readMs
  // stays, as the bytes were read all the same.
  if (stats) {
    stats->decodeMs = ms;
    stats->convertMs = 0.0;
    stats->decoder = "wic";
  }
  perf::Log("decode", "wic path-fallback -> %ux%u %.2fms ok=%d %ls", out.width, out.height, ms, int(ok), path.c_str());
  return ok;
}

bool ProbeImageDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  width = 0;
  height = 0;
  if (!data || size < 8) return false;
  // Answers for JPEG and PNG only. Other formats return false with both sides 0, even when the
  // loader could decode them.
  switch (loader::Sniff(data, size)) {
    case kFormatJpeg: return ReadJpegDimensions(data, size, width, height);
    case kFormatPng: return loader::PngHeaderDimensions(data, size, width, height);
    default: return false;
  }
}

bool LoadExifThumbnail(const std::wstring& path, ImageData& out, double* ms) {
  const double t0 = QpcNowMs();
  if (WicLoadEmbeddedThumbnail(path, out)) {
    if (ms) *ms = ElapsedSince(t0);
    return true;
  }
  bool ok = false;
  std::vector<uint8_t> head;
  try {
    head.resize(kExifScanBytes);
  } catch (...) {
    // A failed allocation leaves head empty, which skips the read below and ends in an ordinary
    // false.
    head.clear();
  }
  size_t got = 0;
  // A file shorter than the buffer is fine: got carries the real count, and the thumbnail is
  // checked against it.
  if (!head.empty() && ReadRegularFileHead(WideToPath(path), head.data(), head.size(), got) && got > 0)
    ok = DecodeExifThumbnailBytes(head.data(), got, out);
  const double elapsed = ElapsedSince(t0);
  if (ms) *ms = elapsed;
  perf::Log("decode", "exif-thumb %ux%u %.2fms ok=%d %ls", out.width, out.height, elapsed, int(ok), path.c_str());
  return ok;
}

bool LoadExifThumbnailFromMemory(const uint8_t* data, size_t size, ImageData& out) {
  if (WicLoadEmbeddedThumbnailFromMemory(data, size, out)) return true;
  if (!data || size == 0) return false;
  // The same 96 KiB limit as the file version, so both find the same thumbnails.
  return DecodeExifThumbnailBytes(data, std::min(size, kExifScanBytes), out);
}

bool LoadRawPreviewFromMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ImageData& out,
                              const CancelToken* token) {
  const double t0 = QpcNowMs();
  bool ok = false;
  try {
    // There is no fallback to a full decode: false means no preview was delivered, and the caller
    // has to choose what comes next.
    ok = LoadRawEmbeddedPreview(data, size, maxW, maxH, out, token);
  } catch (...) {
    ok = false;
  }
  perf::Log("decode", "raw-preview %ux%u (sensor %ux%u) %.2fms ok=%d", out.width, out.height, out.originalWidth,
            out.originalHeight, ElapsedSince(t0), int(ok));
  return ok;
}

void ShutdownImageLoader() {
  ShutdownWicFactory();
  ShutdownColorManagement();
  ShutdownFreeImageDecoder();
}

}  // namespace pellcore
