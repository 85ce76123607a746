/*
 * Turns a file or a memory buffer into pixels. LoadImageFile reads the bytes and passes them to
 * LoadImageFromMemory, where ChooseRoad picks one road from the leading bytes and the extension
 * hint, RunRoad runs it, and WIC takes over when the road fails or there is none. The roads fill
 * the caller's ImageData and report colour conversion time through convertMs, which is taken out
 * of the decode time. The cancel token is checked between steps, so a stale request ends instead
 * of starting a fallback. HDR side channel work runs at once or is handed to hdr::Defer as a
 * closure.
 */
#include "core/ImageLoader.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "core/DecodeSettings.h"
#include "core/ExtensionSets.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/anim/Ugoira.h"
#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/decoders/DecoderRoster.h"
#include "core/decoders/FileHead.h"
#include "core/decoders/JpegDecoder.h"
#include "core/decoders/PackedImage.h"
#include "core/decoders/WicDecoder.h"
#include "platform/imageio/PngChunks.h"

namespace pellcore {

namespace {

constexpr size_t kExifScanBytes = 98304;  // the EXIF scan reads at most the first 96 KiB
// Longest side the 16-bit PNG path accepts; a larger PNG requested with a box leaves this loader's
// PNG road altogether.
constexpr uint32_t kPngHdrSide = 16384;

// PNG and ICC store integers big-endian; the caller must have checked that four bytes are
// readable.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A buffer too short for the signature is a mismatch, so callers need no length check of their
// own.
bool Match(const uint8_t* data, size_t size, size_t at, const char* bytes, size_t n) {
  return at + n <= size && std::memcmp(data + at, bytes, n) == 0;
}

// The first character after an optional UTF-8 byte order mark and whitespace must be '<'. The tag
// itself may come later, behind an XML prolog, doctype or comment.
bool SniffSvgText(const uint8_t* data, size_t size) {
  size_t pos = 0;
  if (Match(data, size, 0, "\xEF\xBB\xBF", 3)) pos = 3;
  while (pos < size && (data[pos] == '\t' || data[pos] == '\n' || data[pos] == '\r' || data[pos] == ' ')) ++pos;
  if (pos >= size || data[pos] != '<') return false;
  // The search covers 4096 bytes from the first '<', which bounds the cost for large text files
  // that are not SVG.
  const size_t end = std::min(size, pos + 4096);
  for (size_t at = pos; at + 4 <= end; ++at)
    if (std::memcmp(data + at, "<svg", 4) == 0) return true;
  return false;
}

// Visits the chunks before the image data; the visitor answers false to stop.
template <class Visit>
void WalkPngChunks(const uint8_t* data, size_t size, Visit&& visit) {
  // 8 signature bytes plus 12 for the smallest chunk. This sets up the rule the loop keeps: pos +
  // 12 <= size, so the length and type can be read.
  if (!data || size < 20) return;
  size_t pos = 8;
  for (;;) {
    const uint32_t length = Be32(data + pos);
    // Cannot wrap because pos + 12 <= size. A chunk whose body runs past the buffer ends the walk
    // before the visitor sees it.
    if (size - pos - 12 < length) return;
    const uint8_t* type = data + pos + 4;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return;
    if (!visit(type, data + pos + 8, length)) return;
    // 12 is the length, type and CRC fields of 4 bytes each. IHDR at 8 with a 13-byte body gives 8
    // + 13 + 12 = 33 for the next chunk.
    const size_t next = pos + size_t(length) + 12;
    if (next + 12 > size) return;
    pos = next;
  }
}

double ElapsedSince(double startMs) { return QpcNowMs() - startMs; }

// Converts the JPEG's pixels from its embedded profile, or as untagged sRGB.
void ApplyJpegColour(const uint8_t* data, size_t size, ImageData& out, double& convertMs) {
  const double t0 = QpcNowMs();
  const std::vector<uint8_t> icc = ExtractJpegIcc(data, size);
  if (icc.empty())
    ApplyAssumedSrgbToBgra(out.pixels.get(), out.width, out.height, out.stride);
  else
    ApplyIccToBgra(out.pixels.get(), out.width, out.height, out.stride, icc.data(), icc.size());
  convertMs += ElapsedSince(t0);
}

// The Apple form is tried only if the Ultra HDR step left no side channel. The result tells
// whether a side channel exists afterwards, not whether the JPEG itself is good.
bool JpegGainMapWork(const uint8_t* data, size_t size, ImageData& image, float boost, const CancelToken* token) {
  if (IsUltraHdrJpegData(data, size)) DecodeUltraHdrSideChannel(data, size, image, boost, token);
  if (!image.hdrSide && !IsStale(token)) DecodeAppleGainMapSideChannel(data, size, image, boost, token);
  return image.hdrSide != nullptr;
}

bool JpegRoad(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
              const CancelToken* token, double& convertMs) {
  const double p0 = QpcNowMs();
  const JpegExifSummary exif = ParseJpegExif(data, std::min(size, kExifScanBytes));
  const double parseMs = ElapsedSince(p0);
  uint32_t boxW = maxW, boxH = maxH;
  // The box is meant for the upright picture, but the decoder sees stored pixels, and orientations
  // 5 to 8 swap the axes. A 1000x500 box with orientation 6 is passed on as 500x1000.
  if (mode == ScaleMode::DisplayTarget && exif.orientation >= 5 && exif.orientation <= 8) std::swap(boxW, boxH);
  JpegTurboDecoder decoder;
  if (!decoder.DecodeMemory(data, size, boxW, boxH, mode, out, token)) return false;
  out.orientation = exif.orientation;
  perf::Log("exif", "orient=%d parse %.4fms (mem %zuKB)", int(exif.orientation), parseMs, size / 1024);

  if (ColorManagementEnabled() && !IsStale(token)) ApplyJpegColour(data, size, out, convertMs);

  // The SDR picture is complete from here on, so cancellation or a failed gain map still returns
  // true.
  if (!hdr::GateEnabled()) return true;
  if (IsStale(token)) return true;
  const float boost = hdr::MaxDisplayBoost();
  if (hdr::DeferActive(hdr::kDeferGainMap)) {
    // Look for a gain map before deferring, so that an ordinary JPEG registers no later work.
    if (!IsUltraHdrJpegData(data, size) && !HasAppleGainMapData(data, size)) return true;
    // Captures only the boost; the file bytes come in again as arguments, so the closure does not
    // hold on to this call's data pointer.
    auto closure = [boost](const uint8_t* d, size_t n, ImageData& image, const CancelToken* t) {
      return JpegGainMapWork(d, n, image, boost, t);
    };
    // If the work is not accepted for later, control falls through and does it now.
    if (hdr::Defer(hdr::kDeferGainMap, "jpeg-gainmap", closure)) return true;
  }
  JpegGainMapWork(data, size, out, boost, token);
  return true;
}

// PQ / HLG PNG through 16-bit samples: an SDR rendition now, the side channel now or later.
bool DecodePngCicp(const uint8_t* data, size_t size, uint8_t primaries, uint8_t transfer, ImageData& out,
                   double& convertMs, const CancelToken* token) {
  SharedBytes rgba;
  uint32_t width = 0, height = 0;
  if (!DecodePngRgba16(data, size, rgba, width, height, token) || !rgba) return false;
  // Returning false here or below makes PngRoad fall back to the 8-bit decoder.
  if (width > kPngHdrSide || height > kPngHdrSide) return false;
  const uint64_t bytes = SafeCalcImageBuffer(width, height);
  if (bytes == 0) return false;
  SharedBytes bgra = AllocateSharedBytes(size_t(bytes));
  if (!bgra) return false;
  // Four channels of two bytes: a width of 100 gives an 800-byte source row against 400 bytes of
  // BGRA.
  const size_t srcStride = size_t(width) * 8;
  const double t0 = QpcNowMs();
  if (!hdr::TonemapCicpToBgra8(bgra.get(), size_t(width) * 4, rgba.get(), srcStride, width, height, 4,
                               hdr::CicpSample::Uint16, 16, transfer, primaries, "png", token))
    return false;
  convertMs = ElapsedSince(t0);
  SetPackedImage(out, std::move(bgra), width, height, width, height);
  if (hdr::GateEnabled() && !IsStale(token)) {
    // Captures rgba by value, so the 16-bit samples outlive this call and a deferred run need not
    // decode the PNG again.
    auto build = [rgba, srcStride, width, height, transfer, primaries](ImageData& image, const CancelToken* t) {
      const bool ok = hdr::BuildCicpSideChannel(image, rgba.get(), srcStride, width, height, 4,
                                                hdr::CicpSample::Uint16, 16, transfer, primaries, "png-cicp", t);
      perf::Log("hdr", "png-cicp %ux%u tf=%u prim=%u ok=%d", width, height, unsigned(transfer), unsigned(primaries),
                int(ok));
      return ok;
    };
    auto closure = [build](const uint8_t*, size_t, ImageData& image, const CancelToken* t) { return build(image, t); };
    // The outcome of an immediate build is ignored, because the SDR rendition in out is already
    // finished.
    if (!hdr::Defer(hdr::kDeferCicp, "png-cicp", closure)) build(out, token);
  }
  return true;
}

// Tries the 16-bit HDR path when a cICP chunk or an ICC description announces PQ or HLG, and
// otherwise, or when that fails, decodes to 8 bits and colour-manages the result.
bool PngRoad(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
             const CancelToken* token, double& convertMs) {
  uint32_t w = 0, h = 0;
  const bool header = loader::PngHeaderDimensions(data, size, w, h);
  // Returning false sends the file to WIC. With either box side 0, an oversized PNG stays on this
  // road, but hdrSized then keeps it off the HDR path.
  if (maxW != 0 && maxH != 0 && header && (w > kPngHdrSide || h > kPngHdrSide)) {
    perf::Log("decode", "png wic-route %ux%u target %ux%u (>16384 축)", w, h, maxW, maxH);
    return false;
  }
  const bool hdrSized = header && w <= kPngHdrSide && h <= kPngHdrSide;
  bool hdrRoad = false;
  uint8_t primaries = 0, transfer = 0;
  WalkPngChunks(data, size, [&](const uint8_t* type, const uint8_t* body, uint32_t length) {
    if (std::memcmp(type, "cICP", 4) != 0 || length != 4) return true;
    // The body holds primaries, transfer, matrix and range flag. Accepted are transfer 16 (PQ) or
    // 18 (HLG) with matrix 0 (RGB) and full range, in a still image of allowed size.
    if ((body[1] == 16 || body[1] == 18) && body[2] == 0 && body[3] == 1 && hdrSized &&
        !loader::PngHasAnimationControl(data, size)) {
      hdrRoad = true;
      primaries = body[0];
      transfer = body[1];
    }
    // The first 4-byte cICP chunk settles the matter, whether it was accepted or not.
    return false;
  });
  // Bytes 24 and 25 are the IHDR bit depth and colour type: 16-bit truecolour, without (2) or with
  // (6) alpha. Only then is the ICC profile searched for an HDR transfer.
  if (!hdrRoad && size >= 26 && data[24] == 16 && (data[25] == 2 || data[25] == 6) && hdrSized &&
      !loader::PngHasAnimationControl(data, size)) {
    std::vector<uint8_t> icc;
    if (ExtractPngIcc(data, size, icc) && !icc.empty()) {
      const uint32_t tf = loader::IccDescHdrTransfer(icc.data(), icc.size());
      if (tf == 16 || tf == 18) {
        perf::Log("hdr", "png icc-hdr desc→tf=%u (cICP 부재 실표본 경로)", tf);
        hdrRoad = true;
        // The description yields a transfer but no primaries, so 9 (BT.2020) is assumed.
        primaries = 9;
        transfer = uint8_t(tf);
      }
    }
  }
  bool skipColour = false;
  if (hdrRoad) {
    if (DecodePngCicp(data, size, primaries, transfer, out, convertMs, token)) return true;
    if (IsStale(token)) return false;
    perf::Log("hdr", "png tf=%u 고정밀 경로 폴백 — 8bit SDR", unsigned(transfer));
    // After a failed HDR attempt the 8-bit pixels are returned without the ICC or sRGB step below.
    skipColour = true;
  }
  if (IsStale(token)) return false;
  DecoderSlot slot;
  IDecoder* png = BuildDecoder(DecoderKind::Png, slot);
  if (!png || !png->DecodeMemory(data, size, maxW, maxH, mode, out, token)) return false;
  convertMs = png->conversionMs;
  out.animated = loader::PngHasAnimationControl(data, size);
  // The orientation of an eXIf chunk, by the rule the platform codec applies to PNGs too.
  plat::imageio::PngLayout layout;
  // An orientation outside 1 to 8 is ignored and leaves the value already in out.
  if (plat::imageio::ReadPngLayout(data, size, layout) && layout.orientation >= 1 && layout.orientation <= 8)
    out.orientation = uint32_t(layout.orientation);
  if (skipColour || !ColorManagementEnabled()) return true;
  if (IsStale(token)) return true;
  const double t0 = QpcNowMs();
  std::vector<uint8_t> icc;
  // An embedded profile is applied to animated files as well; the sRGB assumption for untagged
  // pixels is made only for still images.
  if (ExtractPngIcc(data, size, icc) && !icc.empty())
    ApplyIccToBgra(out.pixels.get(), out.width, out.height, out.stride, icc.data(), icc.size());
  else if (!out.animated)
    ApplyAssumedSrgbToBgra(out.pixels.get(), out.width, out.height, out.stride);
  convertMs += ElapsedSince(t0);
  return true;
}

bool HeifRoad(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
              const CancelToken* token, double& convertMs) {
  DecoderSlot slot;
  IDecoder* heif = BuildDecoder(DecoderKind::Heif, slot);
  if (!heif || !heif->DecodeMemory(data, size, maxW, maxH, mode, out, token)) return false;
  convertMs = heif->conversionMs;
  // The gain map is an extra: it is skipped if the decoder already supplied a side channel or the
  // file is animated, and its failure does not change the result.
  if (out.hdrSide || out.animated || !hdr::GateEnabled() || IsStale(token)) return true;
  if (hdr::DeferPending()) {
    // Unlike the JPEG closure, this one asks for the display boost when it runs, not when it is
    // registered.
    hdr::DeferFallback("heif-tmap", [](const uint8_t* d, size_t n, ImageData& image, const CancelToken* t) {
      return DecodeHeifGainMapSideChannel(d, n, image, hdr::MaxDisplayBoost(), t);
    });
  } else {
    DecodeHeifGainMapSideChannel(data, size, out, hdr::MaxDisplayBoost(), token);
  }
  return true;
}

// Builds the decoder of kind and runs it; its conversion time becomes the call's.
bool PlainRoad(DecoderKind kind, int freeImageFormat, const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
               ScaleMode mode, ImageData& out, const CancelToken* token, double& convertMs) {
  DecoderSlot slot;
  IDecoder* decoder = BuildDecoder(kind, slot, freeImageFormat);
  if (!decoder || !decoder->DecodeMemory(data, size, maxW, maxH, mode, out, token)) return false;
  convertMs = decoder->conversionMs;
  return true;
}

// Makes up to three attempts: the DDS decoder, FreeImage, then the legacy masked reader. The one
// that succeeds sets name, and the token is checked before each later attempt.
bool DdsChain(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
              const CancelToken* token, double& convertMs, const char*& name) {
  DecoderSlot ddsSlot;
  IDecoder* dds = BuildDecoder(DecoderKind::Dds, ddsSlot);
  if (dds && dds->DecodeMemory(data, size, maxW, maxH, mode, out, token)) {
    convertMs = dds->conversionMs;
    name = "dds";
    return true;
  }
  if (IsStale(token)) return false;
  // PlainRoad builds its decoder in a slot of its own, so dds stays usable for the third attempt.
  if (PlainRoad(DecoderKind::FreeImage, kFreeImageNoFormat, data, size, maxW, maxH, mode, out, token, convertMs)) {
    name = "freeimage";
    return true;
  }
  // Without a DDS decoder FreeImage still gets its turn, but the masked reader needs the object
  // and is ruled out.
  if (IsStale(token) || !dds) return false;
  if (!DecodeDdsLegacyMasked(*dds, data, size, out, token)) return false;
  convertMs = dds->conversionMs;
  name = "dds-mask";
  return true;
}

// Runs the road; false is a failed decode. name is set to the road's decoder on success.
bool RunRoad(loader::Road road, const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
             ImageData& out, const CancelToken* token, double& convertMs, const char*& name) {
  using loader::Road;
  // For roads that need nothing beyond one decoder. On failure name keeps its old value, and the
  // caller resets it before using WIC.
  auto plain = [&](DecoderKind kind, const char* decoderName, int format = kFreeImageNoFormat) {
    if (!PlainRoad(kind, format, data, size, maxW, maxH, mode, out, token, convertMs)) return false;
    name = decoderName;
    return true;
  };
  // The decode has already run as the argument by the time this is called; it only attaches the
  // label to a success.
  auto named = [&](bool ok, const char* decoderName) {
    if (ok) name = decoderName;
    return ok;
  };
  switch (road) {
    case Road::None: return false;
    case Road::Clip:
      return named(DecodeClipStudioPreview(data, size, maxW, maxH, mode, out, token), "clip");
    case Road::Ugoira:
      return named(DecodeUgoiraFirstFrame(data, size, maxW, maxH, mode, out, token), "ugoira");
    case Road::Jpeg: return named(JpegRoad(data, size, maxW, maxH, mode, out, token, convertMs), "turbojpeg");
    case Road::Png: return named(PngRoad(data, size, maxW, maxH, mode, out, token, convertMs), "wuffs");
    case Road::WebP: return plain(DecoderKind::WebP, "webp");
    case Road::Heif: return named(HeifRoad(data, size, maxW, maxH, mode, out, token, convertMs), "heif");
    case Road::Avif: return plain(DecoderKind::Avif, "avif");
    case Road::JpegXl: return plain(DecoderKind::JpegXl, "jxl");
    case Road::Exr: return plain(DecoderKind::Exr, "tinyexr");
    case Road::Jpeg2000: return plain(DecoderKind::Jpeg2000, "openjpeg");
    case Road::Bpg: return plain(DecoderKind::Bpg, "bpg");
    case Road::Psd: return plain(DecoderKind::Psd, "freeimage");
    case Road::Qoi: return plain(DecoderKind::FreeImage, "qoi");
    case Road::Dds: return DdsChain(data, size, maxW, maxH, mode, out, token, convertMs, name);
    case Road::FreeImage: return plain(DecoderKind::FreeImage, "freeimage");
    case Road::FreeImageTga: return plain(DecoderKind::FreeImage, "freeimage", kFreeImageTga);
    case Road::Svg: return plain(DecoderKind::Svg, "svg");
    case Road::Raw: return plain(DecoderKind::Raw, "libraw");
  }
  // Reached only by a road value that has no case above.
  return false;
}

// The thumbnail JPEG at box 0 x 0, mode 1, upright flag cleared.
bool DecodeExifThumbnailBytes(const uint8_t* data, size_t got, ImageData& out) {
  const JpegExifSummary summary = ParseJpegExif(data, got);
  // The thumbnail must lie wholly inside the scanned bytes. With 98304 scanned, offset 90000 and
  // length 20000 end at 110000, so it is refused.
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

// Tests run from distinctive signatures to weaker ones, and the SVG text search comes last. Fewer
// than 8 bytes are reported as unknown, which also makes the direct reads of d[0] to d[3] valid.
uint8_t Sniff(const uint8_t* d, size_t size) {
  if (!d || size < 8) return kSniffUnknown;
  if (Match(d, size, 0, "\xFF\xD8\xFF", 3)) return kSniffJpeg;
  if (Match(d, size, 0, "\x89PNG\r\n\x1A\n", 8)) return kSniffPng;
  // Both signature boxes contain zero bytes, so they are compared by their fixed length of 12 and
  // not as strings.
  static const char kJxlBox[] = "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A";
  static const char kJp2Box[] = "\x00\x00\x00\x0CjP  \x0D\x0A\x87\x0A";
  // Recognises bare codestreams that start with FF; -1 means neither matched, and sniffing goes
  // on.
  auto ffCodestream = [&]() -> int {
    if (d[1] == 0x0A) return kSniffJpegXl;
    if (Match(d, size, 0, "\xFF\x4F\xFF\x51", 4)) return kSniffJpeg2000;
    return -1;
  };
  // The WebP form and brand tests read up to byte 12 and the box signatures are 12 bytes long; a
  // buffer of 8 to 11 bytes gets just the short signatures.
  if (size >= 12) {
    if (Match(d, size, 0, "RIFF", 4) && Match(d, size, 8, "WEBP", 4)) return kSniffWebP;
    // Only the major brand at byte 8 is examined. Any brand other than avif or avis counts as
    // HEIF, including brands that are not pictures; the decoder then has to reject those.
    if (Match(d, size, 4, "ftyp", 4))
      return Match(d, size, 8, "avif", 4) || Match(d, size, 8, "avis", 4) ? kSniffAvif : kSniffHeif;
    int code = -1;
    switch (d[0]) {
      case 0xFF: code = ffCodestream(); break;
      case 'B': if (Match(d, size, 0, "BPG\xFB", 4)) code = kSniffBpg; break;
      case 'v': if (Match(d, size, 0, "\x76\x2F\x31\x01", 4)) code = kSniffExr; break;
      case 0x00:
        if (Match(d, size, 0, kJxlBox, 12)) code = kSniffJpegXl;
        else if (Match(d, size, 0, kJp2Box, 12)) code = kSniffJpeg2000;
        break;
      case '8': if (Match(d, size, 0, "8BPS", 4)) code = kSniffPsd; break;
      default: break;
    }
    if (code >= 0) return uint8_t(code);
  } else {
    int code = -1;
    if (d[0] == 0xFF) code = ffCodestream();
    else if (d[0] == '8' && Match(d, size, 0, "8BPS", 4)) code = kSniffPsd;
    else if (d[0] == 'B' && Match(d, size, 0, "BPG\xFB", 4)) code = kSniffBpg;
    else if (d[0] == 'v' && Match(d, size, 0, "\x76\x2F\x31\x01", 4)) code = kSniffExr;
    if (code >= 0) return uint8_t(code);
  }
  if (Match(d, size, 0, "qoif", 4)) return kSniffQoi;
  if (Match(d, size, 0, "DDS ", 4)) return kSniffDds;
  // "P1" to "P6" alone could begin ordinary text, so whitespace or a comment sign must follow.
  if (d[0] == 'P' && d[1] >= '1' && d[1] <= '6' &&
      (d[2] == '\t' || d[2] == '\n' || d[2] == '\r' || d[2] == ' ' || d[2] == '#'))
    return kSniffPnm;
  if ((size >= 10 && Match(d, size, 0, "#?RADIANCE", 10)) || Match(d, size, 0, "#?RGBE", 6)) return kSniffRadiance;
  if (d[0] == 0x0A) {
    // PCX has a one-byte signature, so version, encoding and bits per pixel must be plausible too.
    if (d[1] <= 5 && d[2] <= 1 && (d[3] == 1 || d[3] == 2 || d[3] == 4 || d[3] == 8)) return kSniffPcx;
  } else if (d[0] == 0x1F) {
    // Gzip says nothing about the content; ChooseRoad accepts it only together with an SVG
    // extension.
    if (d[1] == 0x8B) return kSniffGzip;
  } else if (d[0] == 'I' || d[0] == 'M') {
    if (Match(d, size, 0, "II\x2A\x00", 4) || Match(d, size, 0, "MM\x00\x2A", 4)) return kSniffTiff;
  }
  return SniffSvgText(d, size) ? kSniffSvg : kSniffUnknown;
}

// Clip and Ugoira are chosen by extension before the bytes are examined. For the rest a recognised
// signature wins, so a PNG named .jpg takes the PNG road. Road::None means that WIC gets the data.
Road ChooseRoad(const uint8_t* data, size_t size, const wchar_t* hint, int pngRoute) {
  const bool hasHint = hint && hint[0] != L'\0';
  const ExtClass cls = hasHint ? ClassifyExtension(hint) : ExtClass::None;
  if (cls == ExtClass::Clip) return Road::Clip;
  if (cls == ExtClass::Ugoira) return Road::Ugoira;
  switch (Sniff(data, size)) {
    case kSniffJpeg: return Road::Jpeg;
    // Route 2 turns this loader's PNG road off and leaves PNG to WIC.
    case kSniffPng: return pngRoute == 2 ? Road::None : Road::Png;
    case kSniffWebP: return Road::WebP;
    case kSniffHeif: return Road::Heif;
    case kSniffAvif: return Road::Avif;
    case kSniffJpegXl: return Road::JpegXl;
    case kSniffExr: return Road::Exr;
    case kSniffJpeg2000: return Road::Jpeg2000;
    case kSniffBpg: return Road::Bpg;
    case kSniffPsd: return Road::Psd;
    case kSniffQoi: return Road::Qoi;
    case kSniffDds: return Road::Dds;
    case kSniffPnm:
    case kSniffRadiance:
    case kSniffPcx: return Road::FreeImage;
    case kSniffSvg: return Road::Svg;
    case kSniffGzip: return cls == ExtClass::Svg ? Road::Svg : Road::None;
    case kSniffTiff:
      // Many raw formats are TIFF containers, so raw needs the extension or the letters "CR" at
      // bytes 8 and 9; other TIFF files go to WIC.
      if (cls == ExtClass::Raw || (size >= 10 && data[8] == 'C' && data[9] == 'R')) return Road::Raw;
      return Road::None;
    case kSniffUnknown:
      if (cls == ExtClass::Raw) return Road::Raw;
      if (cls == ExtClass::OtherRaster) {
        // An OtherRaster class implies a non-empty hint, so hint can be dereferenced here. TGA has
        // no leading signature, so its format is passed to FreeImage explicitly.
        const bool tga = std::wcslen(hint) == 3 && std::towlower(hint[0]) == L't' && std::towlower(hint[1]) == L'g' &&
                         std::towlower(hint[2]) == L'a';
        return tga ? Road::FreeImageTga : Road::FreeImage;
      }
      return Road::None;
    default: return Road::None;
  }
}

// 33 bytes are the signature (8) and the whole IHDR chunk (25), with the type at 12, width at 16
// and height at 20. A zero side fails, although both outputs have then been written.
bool PngHeaderDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  if (!data || size < 33 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
  width = Be32(data + 16);
  height = Be32(data + 20);
  return width != 0 && height != 0;
}

// An acTL chunk counts only if it stands before the image data, where the walk ends.
bool PngHasAnimationControl(const uint8_t* data, size_t size) {
  bool found = false;
  WalkPngChunks(data, size, [&](const uint8_t* type, const uint8_t*, uint32_t) {
    found = std::memcmp(type, "acTL", 4) == 0;
    return !found;
  });
  return found;
}

// Returns 16 for PQ, 18 for HLG and 0 for neither, judged from the text of the profile's
// description tag. Malformed profiles also give 0.
uint32_t IccDescHdrTransfer(const uint8_t* p, size_t size) {
  if (!p || size < 132) return 0;
  const uint64_t count = Be32(p + 128);
  // The tag table starts at 132 with 12 bytes per entry. The cap of 256 bounds the loop, and the
  // size test keeps every entry inside the profile.
  if (count > 256 || size - 132 < count * 12) return 0;
  uint64_t off = 0, len = 0;
  bool found = false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 132 + i * 12;
    if (std::memcmp(e, "desc", 4) == 0) {
      off = Be32(e + 4);
      len = Be32(e + 8);
      found = true;
      break;
    }
  }
  // Written as a subtraction after off <= size, so a huge offset or length cannot wrap past the
  // check.
  if (!found || len < 12 || off > size || size - off < len) return 0;
  const uint8_t* tag = p + off;
  std::string text;
  // Keeps letters and digits only, in upper case, so spacing and punctuation do not matter: "Rec.
  // 2100 PQ" becomes "REC2100PQ".
  auto keep = [&text](uint32_t c) {
    if (c >= '0' && c <= '9') text += char(c);
    else if (c >= 'A' && c <= 'Z') text += char(c);
    else if (c >= 'a' && c <= 'z') text += char(c - 'a' + 'A');
  };
  if (std::memcmp(tag, "mluc", 4) == 0) {
    // 16 bytes of header plus the first 12-byte record. Only that first language record is read,
    // and its text offset counts from the start of the tag.
    if (len < 28) return 0;
    const uint64_t recLen = Be32(tag + 20), recOff = Be32(tag + 24);
    if (recOff > len || len - recOff < recLen) return 0;
    for (uint64_t i = 0; i + 1 < recLen; i += 2) {
      const uint8_t hi = tag[recOff + i], lo = tag[recOff + i + 1];
      // The text is UTF-16 big-endian; units with a non-zero high byte cannot be ASCII and are
      // dropped.
      if (hi == 0) keep(lo);
    }
  } else if (std::memcmp(tag, "desc", 4) == 0) {
    if (len < 16) return 0;
    // The older form: an ASCII byte count at 8, then the text from 12.
    const uint64_t n = Be32(tag + 8);
    if (len - 12 < n) return 0;
    for (uint64_t i = 0; i < n; ++i) keep(tag[12 + i]);
  }
  // HLG is tested first and suffices alone; PQ also needs "21" somewhere in the text, as in
  // "REC2100PQ".
  if (text.find("HLG") != std::string::npos) return 18;
  if (text.find("PQ") != std::string::npos && text.find("21") != std::string::npos) return 16;
  return 0;
}

}  // namespace loader

bool LoadImageFromMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                         ImageData& out, DecodeStats* stats, const CancelToken* token,
                         const wchar_t* extensionHint) {
  hdr::ScopedDeferEntry deferEntry;
  const double start = QpcNowMs();
  const loader::Road road = loader::ChooseRoad(data, size, extensionHint, PngDecoderMode());
  double convertMs = 0.0;
  const char* name = "wic";
  bool ok = false;
  // An exception from a decoder counts as a failed road, so WIC still gets its chance.
  try {
    ok = RunRoad(road, data, size, maxW, maxH, mode, out, token, convertMs, name);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    // A cancelled load returns here without filling stats.
    if (IsStale(token)) return false;
    // The failed road may have registered side channel work; drop it so that it is not applied to
    // the picture WIC produces.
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
  // start is not reset for the fallback, so the time of a failed road is included. A total of 30
  // ms with 8 ms of conversion is reported as 22 ms.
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

bool LoadImageFile(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                   DecodeStats* stats, const CancelToken* token, int listIndex, const ArchiveSource* source) {
  // A virtual path has no file that WIC could open, so the in-memory result is final.
  if (IsVirtualPath(path)) {
    SourceBuffer buffer;
    double extractMs = 0.0;
    if (!ReadSourceToMemory(path, listIndex, buffer, nullptr, &extractMs, token, source)) return false;
    if (stats) stats->extractMs = extractMs;
    const std::wstring hint = LowerExtensionOf(path);
    return LoadImageFromMemory(buffer.data.get(), buffer.size, maxW, maxH, mode, out, stats, token, hint.c_str());
  }
  std::vector<uint8_t> bytes;
  double readMs = 0.0;
  if (!ReadFileToMemory(path, bytes, &readMs, nullptr)) {
    perf::Log("read", "FAIL %ls", path.c_str());
    return false;
  }
  if (stats) stats->readMs = readMs;
  perf::Log("read", "%zuKB %.2fms %ls", bytes.size() / 1024, readMs, path.c_str());
  const std::wstring hint = LowerExtensionOf(path);
  if (LoadImageFromMemory(bytes.data(), bytes.size(), maxW, maxH, mode, out, stats, token, hint.c_str())) return true;
  if (IsStale(token)) return false;
  // Last resort: the in-memory attempt, including its WIC step, has failed, so WIC opens the file
  // itself. The stats below replace those of the failed attempt, while readMs is kept.
  const double t0 = QpcNowMs();
  bool ok = false;
  try {
    WicDecoder wic;
    ok = wic.Decode(path, maxW, maxH, mode, out, token);
  } catch (...) {
    ok = false;
  }
  const double ms = ElapsedSince(t0);
  if (stats) {
    stats->decodeMs = ms;
    stats->convertMs = 0.0;
    stats->decoder = "wic";
  }
  perf::Log("decode", "wic path-fallback -> %ux%u %.2fms ok=%d %ls", out.width, out.height, ms, int(ok), path.c_str());
  return ok;
}

// Reads the size from the header of JPEG and PNG data only; other formats return false and leave
// both sizes at 0.
bool ProbeImageDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  width = 0;
  height = 0;
  if (!data || size < 8) return false;
  switch (loader::Sniff(data, size)) {
    case loader::kSniffJpeg: return ReadJpegDimensions(data, size, width, height);
    case loader::kSniffPng: return loader::PngHeaderDimensions(data, size, width, height);
    default: return false;
  }
}

// Asks WIC first, then looks for the EXIF thumbnail in the first 96 KiB of the file. ms, if given,
// is set on success and failure alike.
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
    // If the buffer cannot be allocated, head stays empty and the scan is skipped, giving an
    // ordinary failure.
    head.clear();
  }
  size_t got = 0;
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
  // The same 96 KiB limit as for files, so a thumbnail ending beyond it is not found here either.
  return DecodeExifThumbnailBytes(data, std::min(size, kExifScanBytes), out);
}

// Has no fallback: an exception or a missing preview is returned as false, and the caller decides
// what to try next.
bool LoadRawPreviewFromMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ImageData& out,
                              const CancelToken* token) {
  const double t0 = QpcNowMs();
  bool ok = false;
  try {
    ok = LoadRawEmbeddedPreview(data, size, maxW, maxH, out, token);
  } catch (...) {
    ok = false;
  }
  perf::Log("decode", "raw-preview %ux%u (sensor %ux%u) %.2fms ok=%d", out.width, out.height, out.originalWidth,
            out.originalHeight, ElapsedSince(t0), int(ok));
  return ok;
}

// The roads above use WIC, colour management and FreeImage, so the last load must have ended
// before this is called.
void ShutdownImageLoader() {
  ShutdownWicFactory();
  ShutdownColorManagement();
  ShutdownFreeImageDecoder();
}

}  // namespace pellcore
