#include "core/loader/ImageFormats.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "core/loader/ImageLoader.h"
#include "core/PlatformUtil.h"
#include "core/decoders/DdsDecoder.h"
#include "core/decoders/DecoderModules.h"
#include "core/decoders/FreeImageDecoder.h"
#include "core/decoders/JpegDecoder.h"
#include "core/decoders/PngDecoder.h"
#include "core/decoders/WebpDecoder.h"
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/raw/RawTable.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/PictureHeaders.h"
#include "platform/formats/PngChunks.h"
#include "platform/formats/Signatures.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {

namespace {

using plat::bytes::Be32;
using plat::formats::sig::At;
namespace sig = plat::formats::sig;

// Markup whose <svg element starts within 4096 bytes of its first '<'.
bool IsSvgText(const uint8_t* d, size_t n) {
  size_t pos = At(d, n, 0, "\xEF\xBB\xBF", 3) ? 3 : 0;
  while (pos < n && (d[pos] == '\t' || d[pos] == '\n' || d[pos] == '\r' || d[pos] == ' ')) ++pos;
  if (pos >= n || d[pos] != '<') return false;
  const size_t end = std::min(n, pos + 4096);
  for (size_t at = pos; at + 4 <= end; ++at)
    if (std::memcmp(d + at, "<svg", 4) == 0) return true;
  return false;
}

// Conditions beyond the code and class.
bool PngRouteBuiltIn(const FormatQuery& q) { return q.pngRoute != 2; }
bool CanonRawBytes(const FormatQuery& q) { return q.size >= 10 && q.data[8] == 'C' && q.data[9] == 'R'; }
// JPEG XR has no sniff code of its own: it is tried after every other row of unknown bytes.
bool JpegXrBytes(const FormatQuery& q) { return sig::IsJpegXr(q.data, q.size); }
bool HintIsTga(const FormatQuery& q) {
  return q.hint && std::wcslen(q.hint) == 3 && std::towlower(q.hint[0]) == L't' &&
         std::towlower(q.hint[1]) == L'g' && std::towlower(q.hint[2]) == L'a';
}

// Header probes. decodeBytes is what the row's decoder allocates at the least for that box.
uint64_t FullBytes(uint32_t w, uint32_t h) { return SafeCalcImageBuffer(w, h); }

bool ProbeJpeg(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  if (!ReadJpegDimensions(data, size, p.width, p.height) || p.width == 0 || p.height == 0) return false;
  // The decoder scales the DCT down as far as 1/8 to meet the box or the budget.
  p.decodeBytes = SafeCalcImageBuffer((p.width + 7) / 8, (p.height + 7) / 8);
  return true;
}

bool ProbePng(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  if (!loader::PngHeaderDimensions(data, size, p.width, p.height)) return false;
  p.frames = 1;
  // acTL sits before the image data; its frame count is a claim like the sides.
  if (loader::PngHasAnimationControl(data, size)) {
    plat::formats::WalkPngChunks(data, size, [&](const plat::formats::PngChunkView& c) {
      if (size - c.offset < 20 || std::memcmp(c.type, "IDAT", 4) == 0) return false;
      if (std::memcmp(c.type, "acTL", 4) == 0 && c.length >= 8) {
        p.frames = std::max<uint32_t>(1, plat::bytes::Be32(c.payload));
        return false;
      }
      return c.complete;
    });
  }
  // The decoder holds the whole picture before anything scales it.
  p.decodeBytes = FullBytes(p.width, p.height);
  return true;
}

bool ProbeWebP(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, HeaderProbe& p) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, size, &f) != VP8_STATUS_OK || f.width < 1 || f.height < 1) return false;
  p.width = uint32_t(f.width);
  p.height = uint32_t(f.height);
  const uint64_t whole = FullBytes(p.width, p.height);
  if (f.has_animation) {
    // Two decoder canvases and the copy of the first frame.
    p.frames = 0;
    p.decodeBytes = whole * 3;
    return true;
  }
  uint32_t outW = p.width, outH = p.height;
  if (maxW != 0 && maxH != 0) {
    const double s = std::min(double(maxW) / p.width, double(maxH) / p.height);
    if (s < 1.0) {
      outW = std::max<uint32_t>(1, uint32_t(p.width * s + 0.5));
      outH = std::max<uint32_t>(1, uint32_t(p.height * s + 0.5));
    }
  }
  const uint64_t out = SafeCalcImageBuffer(outW, outH);
  // A lossless picture is decoded whole inside libwebp before any scaling.
  p.decodeBytes = whole == 0 || out == 0 ? 0 : out + (f.format == 2 ? whole : 0);
  return true;
}

// Module rows: the claim is read by plat::formats, so a refusal never opens the module. Each
// figure is the least the row's decoder holds, by the rule that decoder applies itself.

// The sides as far as 32 bits hold them; bytesPerPixel x pixels, or 0 beyond the buffer rule.
bool Claim(HeaderProbe& p, uint64_t w, uint64_t h, uint64_t bytesPerPixel) {
  p.width = uint32_t(std::min<uint64_t>(w, UINT32_MAX));
  p.height = uint32_t(std::min<uint64_t>(h, UINT32_MAX));
  p.decodeBytes = plat::limits::WithinBufferRule(w, h) ? w * h * bytesPerPixel : 0;
  return true;
}

// HEIF is decoded whole: libheif's three planes, its interleaved RGBA and our copy.
bool ProbeHeif(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::IsoBmffPrimary item;
  // A clean aperture makes the picture smaller than the coded sides.
  if (!plat::formats::ReadIsoBmffPrimary(data, size, item) || item.cropped) return false;
  return Claim(p, item.width, item.height, 4 + 3 * 2 + 4);
}

// AVIF is decoded whole: the coded planes, the 16-bit conversion and our copy. A file with a
// sequence may be read from its track, whose size the item does not tell.
bool ProbeAvif(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::IsoBmffPrimary item;
  // A clean aperture's sides are not what the decoder holds: the coded ones are.
  if (!plat::formats::ReadIsoBmffPrimary(data, size, item) || item.sequence || item.cropped) return false;
  return Claim(p, item.width, item.height, 4 + 6 + 8);
}

// The least a decode holds: the 8-bit RGB asked of libjxl, our BGRA copy and libjxl's
// working set of a VarDCT frame; the decoder counts the rest once it knows the picture. Past
// that, the picture is decoded by the helper that holds itself to the budget: this process
// then holds the box of a picture larger than it, or else the whole picture the helper left
// in its reply beside the colour pass's copy of it.
bool ProbeJxl(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, HeaderProbe& p) {
  uint64_t w = 0, h = 0;
  if (!plat::formats::ReadJxlSize(data, size, w, h)) return false;
  Claim(p, w, h, 3 + 4 + 4);
  if (p.decodeBytes == 0) return true;
  if (maxW == 0 || maxH == 0 || (w <= maxW && h <= maxH))
    return plat::limits::BytesWithinBudget(p.decodeBytes) || Claim(p, w, h, 2 * 4);
  const double s = std::min(double(maxW) / double(w), double(maxH) / double(h));
  const uint32_t outW = std::clamp<uint32_t>(uint32_t(double(w) * s + 0.5), 1, uint32_t(w));
  const uint32_t outH = std::clamp<uint32_t>(uint32_t(double(h) * s + 0.5), 1, uint32_t(h));
  p.decodeBytes = std::min(p.decodeBytes, SafeCalcImageBuffer(outW, outH));
  return true;
}

// OpenJPEG can drop every decomposition level: the least is the smallest resolution with a
// 32-bit sample per component beside it. The full sides still answer to the buffer rule.
bool ProbeJ2k(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::J2kClaim& c = p.header.j2k;
  if (!plat::formats::ReadJ2kClaim(data, size, c)) return false;
  p.header.data = data;
  p.header.size = size;
  Claim(p, uint64_t(c.x1) - c.x0, uint64_t(c.y1) - c.y0, 4);
  if (p.decodeBytes == 0) return true;
  const uint32_t r = std::min<uint32_t>(c.levels, 31);
  const auto up = [r](uint32_t v) { return (uint64_t(v) + (uint64_t(1) << r) - 1) >> r; };
  const uint64_t reduced = (up(c.x1) - up(c.x0)) * (up(c.y1) - up(c.y0)) * 4;
  p.decodeBytes = reduced + reduced * std::min<uint32_t>(c.components, 4);
  return true;
}

// libde265's planes beside the result, as the BPG decoder counts them.
bool ProbeBpg(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::BpgClaim& c = p.header.bpg;
  if (!plat::formats::ReadBpgClaim(data, size, c)) return false;
  p.header.data = data;
  p.header.size = size;
  Claim(p, c.width, c.height, 4);
  if (p.decodeBytes == 0) return true;
  const uint64_t samples = (uint64_t(c.width) + 1) * (uint64_t(c.height) + 1) * (c.bitDepth > 8 ? 2 : 1);
  p.decodeBytes += samples * (c.grey ? 1 : 3) + (c.alpha ? samples : 0);
  return true;
}

// tinyexr holds every channel as floats, then the RGBA floats, then our copy; FreeImage, which
// takes the files tinyexr refuses, holds less: its float bitmap of up to four channels, its
// 8-bit form and our copy. The lesser rule is the least.
bool ProbeExr(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::PictureClaim& c = p.header.exr;
  if (!plat::formats::ReadExrClaim(data, size, c)) return false;
  p.header.data = data;
  p.header.size = size;
  return Claim(p, c.width, c.height, 4 * std::min<uint64_t>(c.channels, 4) + 8);
}

// FreeImage holds the picture at least at its stored depth (four channels at most), and the
// output is a BGRA copy.
bool FreeImageClaim(const plat::formats::PictureClaim& c, HeaderProbe& p) {
  Claim(p, c.width, c.height, 4);
  if (p.decodeBytes == 0) return true;
  const uint64_t bits = uint64_t(std::min<uint32_t>(c.channels, 4)) * std::min<uint32_t>(c.bitsPerSample, 64);
  p.decodeBytes += (c.width * c.height * bits + 7) / 8;
  return true;
}

template <bool (*Read)(const uint8_t*, size_t, plat::formats::PictureClaim&)>
bool ProbeFreeImage(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::PictureClaim c;
  return Read(data, size, c) && FreeImageClaim(c, p);
}

// The DDS chain's least: the main surface as BGRA (its own decoder; FreeImage holds more).
bool ProbeDds(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::PictureClaim c;
  return plat::formats::ReadDdsClaim(data, size, c) && Claim(p, c.width, c.height, 4);
}

// The reference QOI decoder's RGBA and our copy.
bool ProbeQoi(const uint8_t* data, size_t size, uint32_t, uint32_t, HeaderProbe& p) {
  plat::formats::PictureClaim c;
  return plat::formats::ReadQoiClaim(data, size, c) && Claim(p, c.width, c.height, 8);
}

// Decoder factories.
template <class Decoder>
IDecoder* Linked(const ImageFormat&, DecoderSlot& slot) {
  return slot.Emplace<Decoder>();
}

// FreeImage's formats, with the row's format hint.
IDecoder* FreeImageWithHint(const ImageFormat& row, DecoderSlot& slot) {
  return slot.Emplace<FreeImageDecoder>(row.formatHint);
}

// QOI through the FreeImage decoder's reference QOI reader, which need not sniff it again.
IDecoder* SniffedQoi(const ImageFormat&, DecoderSlot& slot) { return slot.Emplace<FreeImageDecoder>(kFreeImageQoi); }

IDecoder* FromModule(const ImageFormat& row, DecoderSlot& slot) {
  const auto* t = DecoderModule<DecoderFactoryTable>(row.module);
  return t ? t->build(slot) : nullptr;
}

IDecoder* FromRawModule(const ImageFormat& row, DecoderSlot& slot) {
  const auto* t = DecoderModule<RawTable>(row.module);
  return t ? t->build(slot) : nullptr;
}

constexpr ExtClass kAny = ExtClass::None;
constexpr ProbeFn kPsd = ProbeFreeImage<plat::formats::ReadPsdClaim>;
constexpr ProbeFn kPnm = ProbeFreeImage<plat::formats::ReadPnmClaim>;
constexpr ProbeFn kRadiance = ProbeFreeImage<plat::formats::ReadRadianceClaim>;
constexpr ProbeFn kPcx = ProbeFreeImage<plat::formats::ReadPcxClaim>;
constexpr ProbeFn kTga = ProbeFreeImage<plat::formats::ReadTgaClaim>;

// Tried in this order. Rows of one code follow its sniffing row; the first whose class and
// condition hold is chosen. A code without a matching row goes to the platform decoder, and so
// does a row without a build: JPEG XR is the platform decoder's, which reads it through the
// "jxr" module (opened by that decoder, on first use, as before).
// clang-format off
constexpr ImageFormat kFormats[] = {
// label              code             sniff            class                  first  admit            probe      decoder      module   build                     hint           road
  {"CLIP",           kFormatUnknown,  nullptr,         ExtClass::Clip,        true,  nullptr,         nullptr,   "clip",      nullptr, nullptr,                  -1,            roads::Clip},
  {"Ugoira",         kFormatUnknown,  nullptr,         ExtClass::Ugoira,      true,  nullptr,         nullptr,   "ugoira",    nullptr, nullptr,                  -1,            roads::Ugoira},
  {"JPEG",           kFormatJpeg,     sig::IsJpeg,     kAny,                  false, nullptr,         ProbeJpeg, "turbojpeg", nullptr, Linked<JpegTurboDecoder>, -1,            roads::Jpeg},
  {"PNG",            kFormatPng,      sig::IsPng,      kAny,                  false, PngRouteBuiltIn, ProbePng,  "wuffs",     nullptr, Linked<WuffsPngDecoder>,  -1,            roads::Png},
  {"WebP",           kFormatWebP,     sig::IsWebP,     kAny,                  false, nullptr,         ProbeWebP, "webp",      nullptr, Linked<WebPDecoder>,      -1,            nullptr},
  {"AVIF",           kFormatAvif,     sig::IsAvif,     kAny,                  false, nullptr,         ProbeAvif, "avif",      "avif",  FromModule,               -1,            nullptr},
  {"HEIF",           kFormatHeif,     sig::IsIsoBmff,  kAny,                  false, nullptr,         ProbeHeif, "heif",      "heif",  FromModule,               -1,            roads::Heif},
  {"JPEG XL",        kFormatJpegXl,   sig::IsJpegXl,   kAny,                  false, nullptr,         ProbeJxl,  "jxl",       "jxl",   FromModule,               -1,            nullptr},
  {"JPEG 2000",      kFormatJpeg2000, sig::IsJpeg2000, kAny,                  false, nullptr,         ProbeJ2k,  "openjpeg",  "j2k",   FromModule,               -1,            nullptr},
  {"BPG",            kFormatBpg,      sig::IsBpg,      kAny,                  false, nullptr,         ProbeBpg,  "bpg",       "bpg",   FromModule,               -1,            nullptr},
  {"OpenEXR",        kFormatExr,      sig::IsExr,      kAny,                  false, nullptr,         ProbeExr,  "tinyexr",   "exr",   FromModule,               -1,            nullptr},
  {"Photoshop",      kFormatPsd,      sig::IsPsd,      kAny,                  false, nullptr,         kPsd,      "freeimage", nullptr, Linked<PsdDecoder>,       -1,            nullptr},
  {"QOI",            kFormatQoi,      sig::IsQoi,      kAny,                  false, nullptr,         ProbeQoi,  "qoi",       nullptr, SniffedQoi,               -1,            nullptr},
  {"DDS",            kFormatDds,      sig::IsDds,      kAny,                  false, nullptr,         ProbeDds,  "dds",       nullptr, Linked<DdsDecoder>,       -1,            roads::DdsChain},
  {"PNM",            kFormatPnm,      sig::IsPnm,      kAny,                  false, nullptr,         kPnm,      "freeimage", nullptr, FreeImageWithHint,        -1,            nullptr},
  {"Radiance HDR",   kFormatRadiance, sig::IsRadiance, kAny,                  false, nullptr,         kRadiance, "freeimage", nullptr, FreeImageWithHint,        -1,            nullptr},
  {"PCX",            kFormatPcx,      sig::IsPcx,      kAny,                  false, nullptr,         kPcx,      "freeimage", nullptr, FreeImageWithHint,        -1,            nullptr},
  {"gzip",           kFormatGzip,     sig::IsGzip,     ExtClass::Svg,         false, nullptr,         nullptr,   "svg",       "svg",   FromModule,               -1,            nullptr},
  {"TIFF",           kFormatTiff,     sig::IsTiff,     ExtClass::Raw,         false, nullptr,         nullptr,   "libraw",    "raw",   FromRawModule,            -1,            nullptr},
  {"TIFF-based RAW", kFormatTiff,     nullptr,         kAny,                  false, CanonRawBytes,   nullptr,   "libraw",    "raw",   FromRawModule,            -1,            nullptr},
  {"SVG",            kFormatSvg,      IsSvgText,       kAny,                  false, nullptr,         nullptr,   "svg",       "svg",   FromModule,               -1,            nullptr},
  {"camera RAW",     kFormatUnknown,  nullptr,         ExtClass::Raw,         false, nullptr,         nullptr,   "libraw",    "raw",   FromRawModule,            -1,            nullptr},
  {"TGA",            kFormatUnknown,  nullptr,         ExtClass::OtherRaster, false, HintIsTga,       kTga,      "freeimage", nullptr, FreeImageWithHint,        kFreeImageTga, nullptr},
  {"other raster",   kFormatUnknown,  nullptr,         ExtClass::OtherRaster, false, nullptr,         nullptr,   "freeimage", nullptr, FreeImageWithHint,        -1,            nullptr},
  {"JPEG XR",        kFormatUnknown,  nullptr,         kAny,                  false, JpegXrBytes,     nullptr,   "wic",       nullptr, nullptr,                  -1,            nullptr},
};
// clang-format on

}  // namespace

std::span<const ImageFormat> ImageFormats() { return kFormats; }

uint8_t loader::Sniff(const uint8_t* data, size_t size) {
  if (!data || size < 8) return kFormatUnknown;
  for (const ImageFormat& row : kFormats)
    if (row.sniff && row.sniff(data, size)) return row.code;
  return kFormatUnknown;
}

const ImageFormat* ChooseFormat(const uint8_t* data, size_t size, const wchar_t* hint, int pngRoute) {
  const bool hasHint = hint && hint[0] != L'\0';
  const FormatQuery q{data, size, hasHint ? hint : nullptr, hasHint ? ClassifyExtension(hint) : ExtClass::None,
                      pngRoute};
  for (const ImageFormat& row : kFormats)
    if (row.byClassFirst && row.cls == q.cls && q.cls != ExtClass::None) return &row;
  const uint8_t code = loader::Sniff(data, size);
  for (const ImageFormat& row : kFormats) {
    if (row.byClassFirst || row.code != code) continue;
    if (row.cls != ExtClass::None && row.cls != q.cls) continue;
    if (row.admit && !row.admit(q)) continue;
    return &row;
  }
  return nullptr;
}

const ImageFormat* FindFormat(const char* label) {
  if (!label) return nullptr;
  for (const ImageFormat& row : kFormats)
    if (std::strcmp(row.label, label) == 0) return &row;
  return nullptr;
}

IDecoder* BuildDecoder(const ImageFormat& row, DecoderSlot& slot) {
  slot.Reset();
  return row.build ? row.build(row, slot) : nullptr;
}

IDecoder* BuildDecoder(const char* label, DecoderSlot& slot) {
  const ImageFormat* row = FindFormat(label);
  return row ? BuildDecoder(*row, slot) : nullptr;
}

bool ProbeWithinBudget(const ImageFormat& row, const DecodeCall& call, HeaderProbe* out) {
  if (!row.probe || !call.data) return true;
  HeaderProbe p;
  if (!row.probe(call.data, call.size, call.maxW, call.maxH, p)) return true;
  if (out) *out = p;
  return p.decodeBytes != 0 && plat::limits::BytesWithinBudget(p.decodeBytes);
}

}  // namespace pellcore
