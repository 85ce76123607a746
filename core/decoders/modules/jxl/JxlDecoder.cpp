#include "core/decoders/modules/jxl/JxlDecoder.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/color/IsoGainMap.h"
#include "core/decoders/HelperDecode.h"
#include "core/decoders/PackedImage.h"
#include "core/decoders/modules/jxl/JxlBox.h"
#include "core/decoders/modules/jxl/JxlRequest.h"
#include "platform/formats/BmffBoxes.h"
#include "platform/formats/ByteOrder.h"
#include "platform/limits/ImageBudget.h"
#include "platform/log/StderrCapture.h"

namespace pellcore {
namespace {

using plat::bytes::Be32;

std::atomic<void (*)(int)> g_eventHook{nullptr};

constexpr size_t kMaxIcc = 16u * 1024 * 1024;
constexpr uint32_t kMaxPassSide = 16384;
constexpr uint64_t kMaxGainPlaneBytes = uint64_t(256) * 1024 * 1024;
constexpr uint64_t kMaxFloatBytes = uint64_t(512) * 1024 * 1024;
// libjxl's own working set at its worst, in bytes per output sample (measured with 8-bit
// output into a whole buffer: progressive modular RGB about 20 bytes a pixel, VarDCT RGBA 34).
constexpr uint64_t kWorstWorkingPerSample = 10;

// libjxl leaves the primaries of a grey or XYB encoding unset.
bool HasPrimaries(const JxlColorEncoding& enc) {
  return enc.color_space != JXL_COLOR_SPACE_GRAY && enc.color_space != JXL_COLOR_SPACE_XYB;
}

struct DecoderFree {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
using Decoder = std::unique_ptr<JxlDecoder, DecoderFree>;

struct RunnerFree {
  void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};
using Runner = std::unique_ptr<void, RunnerFree>;

// A decoder over the whole input with the runner (when there is one; libjxl crashes on a
// null runner) and the events subscribed.
Decoder OpenDecoder(const uint8_t* data, size_t size, void* runner, int events) {
  Decoder dec(JxlDecoderCreate(nullptr));
  if (!dec) return dec;
  if (runner && JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner) != JXL_DEC_SUCCESS)
    return nullptr;
  if (JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS) return nullptr;
  if (JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS) return nullptr;
  JxlDecoderCloseInput(dec.get());
  return dec;
}

uint32_t ChannelsOf(const JxlBasicInfo& info) { return info.alpha_bits != 0 || info.num_extra_channels > 0 ? 4 : 3; }

void LogLibraryLine(const char* library, const char* line) { perf::Log("decode", "%s: %s", library, line); }

// 8 or 16-bit samples of a gain-map codestream.
bool DecodeJxlGainPlane(const uint8_t* code, size_t size, std::vector<uint8_t>& storage, iso21496::GainPlane& plane,
                        const CancelToken* token, bool allow16, void* runner) {
  if (JxlSignatureCheck(code, size) != JXL_SIG_CODESTREAM) return false;
  const plat::StderrCapture quiet("libjxl", LogLibraryLine);
  Decoder dec = OpenDecoder(code, size, runner, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  if (!dec) return false;
  JxlPixelFormat format{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  uint32_t w = 0, h = 0, channels = 1;
  bool wide = false;
  for (;;) {
    if (IsStale(token)) return false;
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return false;
      w = info.xsize;
      h = info.ysize;
      if (w < 1 || h < 1 || w > kMaxPassSide || h > kMaxPassSide) return false;
      channels = info.num_color_channels < 3 ? 1 : 3;
      wide = info.bits_per_sample > 8 && allow16;
      const uint64_t bytes8 = uint64_t(w) * h * channels;
      if (wide && bytes8 * 2 > kMaxGainPlaneBytes) wide = false;
      if (bytes8 * (wide ? 2 : 1) > kMaxGainPlaneBytes) return false;
      try {
        storage.resize(size_t(bytes8 * (wide ? 2 : 1)));
      } catch (...) {
        return false;
      }
      perf::Log("hdr", "jxl-gainplane %ux%u ch=%u bps=%u exp=%u xyb=%d out=%s", w, h, channels, info.bits_per_sample,
                info.exponent_bits_per_sample, info.uses_original_profile ? 0 : 1, wide ? "u16" : "u8");
      format = {channels, wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      if (storage.empty() ||
          JxlDecoderSetImageOutBuffer(dec.get(), &format, storage.data(), storage.size()) != JXL_DEC_SUCCESS)
        return false;
    } else if (st == JXL_DEC_FULL_IMAGE) {
      plane = {};
      plane.data = storage.data();
      plane.rowBytes = size_t(channels) * w * (wide ? 2 : 1);
      plane.width = w;
      plane.height = h;
      plane.channels = channels;
      plane.bitsPerSample = wide ? 16 : 8;
      return true;
    } else if (st == JXL_DEC_SUCCESS || st == JXL_DEC_ERROR || st == JXL_DEC_NEED_MORE_INPUT) {
      return false;
    }
  }
}

struct Colour {
  uint16_t transfer = 13;
  uint16_t primaries = 1;
  double gamma = 0;
  bool hdr = false;
  std::vector<uint8_t> icc;
};

void ComposeJxlGainMap(const uint8_t* data, size_t size, const uint8_t* base, uint32_t w, uint32_t h, bool alpha,
                       bool premultiplied, const Colour& colour, ImageData& out, const CancelToken* token,
                       void* runner) {
  JhgmRef box;
  if (!FindJhgmBox(data, size, box)) return;
  iso21496::Params params;
  if (!iso21496::ParseMetadata(box.metadata, box.metadataSize, params)) {
    perf::Log("hdr", "jxl-gainmap 메타 파싱 실패 (size=%zu)", box.metadataSize);
    return;
  }
  std::vector<uint8_t> storage;
  iso21496::GainPlane plane;
  if (!DecodeJxlGainPlane(box.codestream, box.codestreamSize, storage, plane, token, false, runner)) {
    perf::Log("hdr", "jxl-gainmap 코드스트림 디코드 실패 (%zuB)", box.codestreamSize);
    return;
  }
  float lut[256];
  for (int i = 0; i < 256; ++i) {
    const float x = float(i) / 255.0f;
    if (colour.transfer == 8)
      lut[i] = x;
    else if (colour.transfer == 1)
      lut[i] = hdr::Rec709ToLinear(x);
    else if (colour.transfer == 65535 && colour.gamma > 0)
      lut[i] = std::pow(x, float(1.0 / colour.gamma));
    else
      lut[i] = hdr::SrgbToLinear(x);
  }
  iso21496::BuildIsoGainMapSideChannel(out, base, w, h, w * 4, lut, hdr::CicpPrimariesToBt709(colour.primaries), alpha,
                                       premultiplied, plane, params, hdr::MaxDisplayBoost(), "jxl-gainmap", token);
}

struct FloatSamples {
  std::shared_ptr<std::vector<float>> samples;
  size_t rowBytes = 0;
  uint32_t width = 0, height = 0, channels = 3;
  uint16_t transfer = 0, primaries = 0;
};

bool BuildJxlSide(const FloatSamples& s, ImageData& image, const CancelToken* token) {
  const bool ok = hdr::BuildCicpSideChannel(image, reinterpret_cast<const uint8_t*>(s.samples->data()), s.rowBytes,
                                            s.width, s.height, s.channels, hdr::CicpSample::Float32, 0, s.transfer,
                                            s.primaries, "jxl-hdr", token);
  perf::Log("hdr", "jxl-hdr %ux%u tf=%u prim=%u comps=%u ok=%d", s.width, s.height, unsigned(s.transfer),
            unsigned(s.primaries), s.channels, ok ? 1 : 0);
  return ok;
}

// The float pass: the SDR picture from the HDR samples (a gain-map rendition or tone
// mapping) and the side channel built from them, or deferred.
void BuildJxlHdrSideChannel(const uint8_t* data, size_t size, bool container, ImageData& out, uint8_t* picture,
                            size_t pictureStride, uint32_t pw, uint32_t ph, const CancelToken* token, void* runner) {
  Decoder dec = OpenDecoder(data, size, runner, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
  if (!dec) return;
  FloatSamples s;
  JxlPixelFormat format{3, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
  for (;;) {
    if (IsStale(token)) return;
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return;
      if (info.xsize < 1 || info.ysize < 1 || info.xsize > kMaxPassSide || info.ysize > kMaxPassSide) return;
      s.width = info.xsize;
      s.height = info.ysize;
      s.channels = ChannelsOf(info);
    } else if (st == JXL_DEC_COLOR_ENCODING) {
      JxlColorEncoding enc{};
      if (JxlDecoderGetColorAsEncodedProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &enc) !=
          JXL_DEC_SUCCESS)
        return;
      s.transfer = uint16_t(enc.transfer_function);
      if (HasPrimaries(enc)) s.primaries = uint16_t(enc.primaries);
      if (!(s.transfer == 16 || s.transfer == 18 || (s.transfer == 8 && hdr::GateEnabled()))) return;
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      const uint64_t bytes = uint64_t(s.width) * s.height * s.channels * 4;
      if (bytes == 0 || bytes > kMaxFloatBytes || !plat::limits::BytesWithinBudget(bytes)) return;
      try {
        s.samples = std::make_shared<std::vector<float>>(size_t(bytes / 4));
      } catch (...) {
        return;
      }
      s.rowBytes = size_t(s.width) * s.channels * 4;
      format.num_channels = s.channels;
      if (JxlDecoderSetImageOutBuffer(dec.get(), &format, s.samples->data(), size_t(bytes)) != JXL_DEC_SUCCESS)
        return;
    } else if (st == JXL_DEC_FULL_IMAGE) {
      break;
    } else if (st == JXL_DEC_SUCCESS || st == JXL_DEC_ERROR || st == JXL_DEC_NEED_MORE_INPUT) {
      return;
    }
  }
  dec.reset();
  const bool sameSize = s.width == pw && s.height == ph && picture;
  const uint8_t* floats = reinterpret_cast<const uint8_t*>(s.samples->data());
  bool rendered = false;
  if (sameSize && container && s.transfer == 16) {
    JhgmRef box;
    iso21496::Params params;
    if (FindJhgmBox(data, size, box) && iso21496::ParseMetadata(box.metadata, box.metadataSize, params) &&
        params.baseHdrHeadroom > params.alternateHdrHeadroom) {
      std::vector<uint8_t> storage;
      iso21496::GainPlane plane;
      if (!DecodeJxlGainPlane(box.codestream, box.codestreamSize, storage, plane, token, true, runner))
        perf::Log("hdr", "jxl-rendition 게인맵 코드스트림 디코드 실패 (%zuB)", box.codestreamSize);
      else
        rendered = iso21496::RenderSdrRendition(picture, pictureStride, floats, s.rowBytes, s.width, s.height,
                                                s.channels, iso21496::BaseSample::Float32, 16,
                                                hdr::CicpPrimariesToBt709(s.primaries), plane, params, "jxl-rendition",
                                                token);
    }
  }
  if (!rendered && sameSize && (s.transfer == 16 || s.transfer == 18))
    hdr::TonemapCicpToBgra8(picture, pictureStride, floats, s.rowBytes, s.width, s.height, s.channels,
                            hdr::CicpSample::Float32, 0, s.transfer, s.primaries, "jxl", token);
  if (!hdr::GateEnabled()) return;
  if (hdr::DeferActive(hdr::kDeferCicp) &&
      hdr::Defer(hdr::kDeferCicp, "jxl-hdr", [s](const uint8_t*, size_t, ImageData& image, const CancelToken* t) {
        return BuildJxlSide(s, image, t);
      }))
    return;
  BuildJxlSide(s, out, token);
}

// The profile's (or assumed sRGB's) conversion of straight BGRA rows, then the premultiplication.
void FinishColour(uint8_t* bgra, uint32_t w, uint32_t h, const Colour& colour, bool alpha, bool premultiplied,
                  const CancelToken* token) {
  const uint32_t stride = w * 4;
  if (!colour.icc.empty() && !IsStale(token))
    ApplyIccToBgra(bgra, w, h, stride, colour.icc.data(), colour.icc.size());
  else if (colour.icc.empty() && !colour.hdr && !IsStale(token))
    ApplyAssumedSrgbToBgra(bgra, w, h, stride);
  if (alpha && !premultiplied) libyuv::ARGBAttenuate(bgra, int(stride), bgra, int(stride), int(w), int(h));
}

}  // namespace

bool FindJhgmBox(const uint8_t* data, size_t size, JhgmRef& out) {
  if (!data || size <= 11) return false;
  for (const plat::formats::BmffBox& box : plat::formats::BmffBoxes(data, size)) {
    if (!box.Is("jhgm")) continue;
    const uint8_t* pay = data + box.body();
    const size_t n = size_t(box.bodySize());
    if (n <= 9 || pay[0] != 0) return false;
    const size_t m = size_t(pay[1]) << 8 | pay[2];
    if (m + 3 > n || n - m - 3 <= 4) return false;
    const uint8_t colourEncodingSize = pay[3 + m];
    if (colourEncodingSize != 0) {
      perf::Log("hdr", "jxl-gainmap has_color_encoding=%u 미지원 스킵", unsigned(colourEncodingSize));
      return false;
    }
    if (n < m + 8) return false;
    const uint64_t iccSize = Be32(pay + m + 4);
    if (n - m - 8 < iccSize) return false;
    const size_t at = m + 8 + size_t(iccSize);
    out.metadata = pay + 3;
    out.metadataSize = m;
    out.codestream = pay + at;
    out.codestreamSize = n - at;
    return out.codestreamSize > 1;
  }
  return false;
}

namespace {

// How a picture is decoded: whole; reduced straight from libjxl's 8-bit
// output into the box when the whole BGRA copy beside it would not fit the budget; or, when
// even that count is over the budget, in the decode helper held to the budget, into the box
// or, for a picture wanted whole, whole.
enum class Road { Full, Box, Helper };

// The helper's own code, libraries and stacks beside what libjxl asks.
constexpr uint64_t kHelperBaseBytes = uint64_t(256) << 20;
constexpr uint32_t kHelperCpuSeconds = 120;
constexpr uint32_t kHelperWallMs = 60000;

// The box decoded in the helper: straight BGRA rows (alpha-weighted averages, or the pixels
// themselves when the box is the whole picture) in the reply, then converted and
// premultiplied here. Null on any failure, logged.
SharedBytes DecodeInHelper(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint32_t channels, bool weighted,
                           jxlbox::Size shown, const CancelToken* token) {
  jxlhelper::Request r;
  r.width = w;
  r.height = h;
  r.channels = channels;
  r.boxW = shown.w;
  r.boxH = shown.h;
  r.weighted = weighted;
  r.inputBytes = size;
  r.residentBytes = plat::limits::DecodeBudgetBytes();
  r.replyBytes = jxlhelper::kReplyHeader + uint64_t(shown.w) * shown.h * 4;
  HelperDecodeLaunch launch;
  launch.name = jxlhelper::kHelperName;
  launch.request = jxlhelper::FormatRequest(r);
  launch.input = data;
  launch.inputBytes = size;
  launch.replyBytes = r.replyBytes;
  launch.cpuSeconds = kHelperCpuSeconds;
  launch.wallMs = kHelperWallMs;
  // libjxl reserves a full frame of 32-bit samples it mostly never touches (measured: about
  // 4 GB of address space for 0.8 GB resident at 16384 x 16384 RGB): the address-space limit
  // only bounds that, and the helper holds its resident size to the budget.
  const uint64_t pixels = uint64_t(w) * h;
  launch.addressSpaceBytes =
      kHelperBaseBytes + r.residentBytes + pixels * (channels + 4 * channels) + size + r.replyBytes;
  launch.token = token;
  HelperDecodeResult run = RunHelperDecode(launch);
  LogHelperDiagnostics("jxl", run.outcome.diagnostics);
  if (!run.Ok()) {
    if (!run.Cancelled()) perf::Log("decode", "jxl helper failed: %s", run.end.c_str());
    return nullptr;
  }
  jxlhelper::Reply got;
  if (!jxlhelper::ReadReply(run.reply.data(), run.reply.size(), r, got)) {
    perf::Log("decode", "jxl helper reply refused");
    return nullptr;
  }
  return run.reply.TakeFrom(jxlhelper::kReplyHeader);
}

// Work that needs the picture at full size: the float pass of an HDR or (with the gate) a
// linear picture, and a gain map composed on the full-size base.
bool NeedsFullSize(const uint8_t* data, size_t size, bool container, const Colour& colour) {
  if (colour.hdr) return true;
  if (!hdr::GateEnabled()) return false;
  if (colour.transfer == 8) return true;
  JhgmRef box;
  return container && FindJhgmBox(data, size, box);
}

}  // namespace

bool JxlImageDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode,
                                   ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size == 0) return false;
  const JxlSignature sig = JxlSignatureCheck(data, size);
  if (sig != JXL_SIG_CODESTREAM && sig != JXL_SIG_CONTAINER) return false;
  const bool container = sig == JXL_SIG_CONTAINER;
  const bool manage = ColorManagementEnabled();
  Runner runner(JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()));
  // libjxl prints its failure traces to standard error: while it decodes they go to the
  // diagnostic log (only while it decodes: what we print, or the loader, stays where it goes).
  std::optional<plat::StderrCapture> quiet;
  quiet.emplace("libjxl", LogLibraryLine);
  Decoder dec = OpenDecoder(data, size, runner.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
  if (!dec) return false;
  JxlBasicInfo info{};
  uint32_t w = 0, h = 0, channels = 3;
  jxlbox::Size shown;
  bool fullFits = false, guessFits = false, boxFits = false, wholeFits = false;
  Road road = Road::Full;
  Colour colour;
  std::vector<uint8_t> rgb;
  for (bool full = false; !full;) {
    if (IsStale(token)) return false;
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (auto hook = g_eventHook.load()) hook(int(st));
    if (st == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return false;
      w = info.xsize;
      h = info.ysize;
      const uint64_t bytes = SafeCalcImageBuffer(w, h);
      if (bytes == 0) return false;
      channels = ChannelsOf(info);
      // What is asked for: 8-bit RGB(A) from libjxl and our BGRA copy of it, beside libjxl's
      // own frame, which a modular (lossless) picture may hold whole at 4 bytes a sample and
      // a VarDCT one holds a group at a time (about a float plane's worth, measured).
      uint64_t working = info.uses_original_profile ? 4 * uint64_t(channels) : 4;
      // An animation's first frame is blended onto a canvas and kept as a reference: three
      // float images of the frame (measured at about 47 bytes a pixel for RGBA).
      if (info.have_animation) working += 3 * 4 * uint64_t(channels);
      const uint64_t pixels = bytes / 4;
      shown = jxlbox::FitInBox(w, h, maxW, maxH);
      const bool smaller = shown.w < w || shown.h < h;
      // libjxl's working set is counted at its worst, as measured: some 20 bytes a pixel for a
      // progressive modular RGB frame, 34 for a VarDCT one with alpha; the helper is there to
      // fall back on. The guess above stays for what only this process decodes whole: an
      // animation, and (known once the colour is read) a picture whose work needs it whole.
      uint64_t worst = kWorstWorkingPerSample * channels;
      if (info.have_animation) worst += 3 * 4 * uint64_t(channels);
      fullFits = plat::limits::BytesWithinBudget(pixels * (channels + 4 + worst));
      guessFits = plat::limits::BytesWithinBudget(pixels * (channels + 4 + working));
      // Reduced into the box, the picture holds no full-size BGRA copy: the box stands in.
      boxFits = smaller && plat::limits::BytesWithinBudget(pixels * (channels + worst) +
                                                           SafeCalcImageBuffer(shown.w, shown.h) +
                                                           jxlbox::BandBytes(w, h, shown));
      // Wanted whole, the helper's reply holds the picture, and the colour pass writes a copy
      // of each of its pages beside the memory file's own.
      wholeFits = !smaller && !info.have_animation && plat::limits::BytesWithinBudget(2 * bytes);
      if (!smaller && info.have_animation) fullFits = guessFits;
      // Over every count: a still picture larger than the box may still be decoded into it by
      // the helper within the budget.
      if (!smaller && !guessFits && !wholeFits) return false;
    } else if (st == JXL_DEC_COLOR_ENCODING) {
      JxlColorEncoding enc{};
      if (JxlDecoderGetColorAsEncodedProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &enc) ==
          JXL_DEC_SUCCESS) {
        colour.transfer = uint16_t(enc.transfer_function);
        if (HasPrimaries(enc)) colour.primaries = uint16_t(enc.primaries);
        colour.gamma = enc.gamma;
        colour.hdr = colour.transfer == 16 || colour.transfer == 18;
      }
      size_t iccSize = 0;
      if (manage && !colour.hdr &&
          JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &iccSize) ==
              JXL_DEC_SUCCESS &&
          iccSize >= 1 && iccSize <= kMaxIcc) {
        try {
          colour.icc.resize(iccSize);
          if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, colour.icc.data(),
                                             iccSize) != JXL_DEC_SUCCESS)
            colour.icc.clear();
        } catch (...) {
          colour.icc.clear();
        }
      }
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      if (w == 0 || h == 0) return false;
      const bool smaller = shown.w < w || shown.h < h;
      // The gain-map box is looked for at most once.
      const bool needsFull = (!smaller || !fullFits) && NeedsFullSize(data, size, container, colour);
      if (!smaller && needsFull) {
        if (!guessFits) return false;
      } else if (!fullFits) {
        if (needsFull) return false;
        if (!smaller && !wholeFits) return false;
        road = boxFits ? Road::Box : Road::Helper;
        if (road == Road::Helper) break;
      }
      try {
        rgb.resize(size_t(channels) * w * h);
      } catch (...) {
        return false;
      }
      const JxlPixelFormat format{channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
      if (JxlDecoderSetImageOutBuffer(dec.get(), &format, rgb.data(), rgb.size()) != JXL_DEC_SUCCESS) return false;
    } else if (st == JXL_DEC_FULL_IMAGE) {
      full = true;
    } else if (st == JXL_DEC_SUCCESS || st == JXL_DEC_ERROR || st == JXL_DEC_NEED_MORE_INPUT) {
      return false;
    }
  }
  dec.reset();
  quiet.reset();
  const bool alpha = channels == 4 && info.alpha_bits != 0;
  const bool premultiplied = alpha && info.alpha_premultiplied;
  if (road == Road::Helper) {
    runner.reset();
    SharedBytes bgra = DecodeInHelper(data, size, w, h, channels, alpha && !premultiplied, shown, token);
    if (!bgra || IsStale(token)) return false;
    const double t0 = QpcNowMs();
    FinishColour(bgra.get(), shown.w, shown.h, colour, alpha, premultiplied, token);
    conversionMs = QpcNowMs() - t0;
    out = ImageData{};
    SetPackedImage(out, std::move(bgra), shown.w, shown.h, w, h);
    perf::Log("decode", "jxl helper %ux%u -> %ux%u", w, h, shown.w, shown.h);
    return !IsStale(token);
  }
  if (rgb.empty() || IsStale(token)) return false;
  if (road == Road::Box) {
    const uint64_t bytes = SafeCalcImageBuffer(shown.w, shown.h);
    SharedBytes bgra = AllocateSharedBytes(size_t(bytes));
    if (!bgra) return false;
    const double t0 = QpcNowMs();
    // Each band is converted and premultiplied as the whole picture would be, so the box
    // holds what the engine's scaler would make of the full-size picture.
    const bool made = jxlbox::ReduceBandsToBox(rgb.data(), channels, w, h, shown, bgra.get(),
                                               [&](uint8_t* band, uint32_t rows) {
                                                 if (IsStale(token)) return false;
                                                 FinishColour(band, w, rows, colour, alpha, premultiplied, token);
                                                 return true;
                                               });
    if (!made) return false;
    std::vector<uint8_t>().swap(rgb);
    conversionMs = QpcNowMs() - t0;
    out = ImageData{};
    SetPackedImage(out, std::move(bgra), shown.w, shown.h, w, h);
    perf::Log("decode", "jxl box %ux%u -> %ux%u", w, h, shown.w, shown.h);
    return !IsStale(token);
  }
  const uint64_t bytes = SafeCalcImageBuffer(w, h);
  SharedBytes bgra = AllocateSharedBytes(size_t(bytes));
  if (!bgra) return false;
  const double t0 = QpcNowMs();
  const uint32_t stride = w * 4;
  if (channels == 4) {
    libyuv::ABGRToARGB(rgb.data(), int(w * 4), bgra.get(), int(stride), int(w), int(h));
  } else {
    const uint8_t* s = rgb.data();
    uint8_t* d = bgra.get();
    for (size_t i = 0, n = size_t(w) * h; i < n; ++i, s += 3, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  std::vector<uint8_t>().swap(rgb);
  ImageData made;
  if (hdr::GateEnabled() && container && !colour.hdr && !IsStale(token))
    ComposeJxlGainMap(data, size, bgra.get(), w, h, alpha, premultiplied, colour, made, token, runner.get());
  FinishColour(bgra.get(), w, h, colour, alpha, premultiplied, token);
  conversionMs = QpcNowMs() - t0;
  out = std::move(made);
  SetPackedImage(out, std::move(bgra), w, h, w, h);
  if ((colour.hdr || hdr::GateEnabled()) && !IsStale(token))
    BuildJxlHdrSideChannel(data, size, container, out, out.pixels.get(), out.stride, w, h, token, runner.get());
  return !IsStale(token);
}

void SetJxlEventHookForTesting(void (*hook)(int status)) { g_eventHook.store(hook); }

}  // namespace pellcore
