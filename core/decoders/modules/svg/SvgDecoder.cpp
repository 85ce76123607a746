/*
 * Turns SVG bytes into pixels: it inflates them when they are gzip, screens the markup, and has a
 * separate helper process draw it. DecodeMemory runs InflateSvgz, svgscan::Scan, the dash renaming
 * and RenderInHelper in that order, checking for a stale request along the way. The scan has to
 * precede the renaming, because its records hold the byte offsets to patch, and the patched bytes
 * are what the helper draws. The helper's time limits and the switch for the screen's refusals are
 * process-wide atomics, which the two test setters change.
 */
#include "core/decoders/modules/svg/SvgDecoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/HelperDecode.h"
#include "core/decoders/modules/svg/SvgRequest.h"
#include "core/decoders/modules/svg/SvgScan.h"
#include "platform/formats/ByteOrder.h"
#include "platform/modules/HelperProcess.h"

namespace pellcore {
namespace {

using plat::bytes::Le32;

constexpr size_t kMaxInflated = size_t(256) << 20;
constexpr size_t kMinInflated = size_t(64) << 10;
constexpr size_t kMaxDeflateRatio = 1032;
constexpr uint32_t kFallbackSide = 1024;

// The render helper's limits: librsvg's own memory is held to the decode budget (beside the
// reply file and the markup it maps, and what the libraries take to load), its time to 10 s
// of CPU and 10 s on the clock.
constexpr uint64_t kHelperBaseBytes = uint64_t(384) << 20;
constexpr uint32_t kHelperSeconds = 10;
std::atomic<uint32_t> g_helperCpuSeconds{kHelperSeconds};
std::atomic<uint32_t> g_helperWallMs{kHelperSeconds * 1000};
std::atomic<bool> g_prescan{true};

// Draws the markup in the helper into a fresh buffer of out, the rows left where the helper
// drew them.
bool RenderInHelper(const uint8_t* markup, size_t length, uint32_t boxW, uint32_t boxH, const CancelToken* token,
                    ImageData& out, double t0) {
  const uint64_t budget = ImageDecodeBudgetBytes();
  // Room for the full box at 4 bytes a pixel, held to the decode budget and to 2 GiB: a 1024 x
  // 1024 box asks for 4 MiB. The product is taken in 64 bits, since a 65536 x 65536 box comes to
  // 2^34 bytes.
  const uint64_t room = std::min({uint64_t(boxW) * boxH * 4, budget, uint64_t(1) << 31});
  svgrender::Request r;
  r.boxW = boxW;
  r.boxH = boxH;
  r.markupBytes = length;
  r.replyBytes = svgrender::kReplyHeader + room;
  // A plain byte search: a "<text" inside a comment counts too, which costs no more than a
  // needless font registration in the helper.
  r.text = length >= 5 && memmem(markup, length, "<text", 5) != nullptr;
  HelperDecodeLaunch launch;
  launch.name = svgrender::kHelperName;
  launch.request = svgrender::FormatRequest(r);
  launch.input = markup;
  launch.inputBytes = length;
  launch.replyBytes = r.replyBytes;
  // Fonts, caches and the language of text are found as the process itself finds them.
  launch.keepEnvironment = {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
                            "XDG_DATA_DIRS", "FONTCONFIG_FILE", "FONTCONFIG_PATH", "LANG", "LANGUAGE", "LC_ALL",
                            "LC_CTYPE"};
  // librsvg's filter threads: a few, whatever the machine, so their stacks fit the limit.
  launch.setEnvironment = {"RAYON_NUM_THREADS=4"};
  launch.cpuSeconds = g_helperCpuSeconds.load();
  launch.wallMs = g_helperWallMs.load();
  launch.addressSpaceBytes = kHelperBaseBytes + budget + r.replyBytes + length;
  launch.token = token;
  HelperDecodeResult run = RunHelperDecode(launch);
  LogHelperDiagnostics("svg", run.outcome.diagnostics);
  const plat::HelperOutcome& o = run.outcome;
  // Exit 0 and Reaped both go on to the checks of the reply. Any other end fails the decode, and
  // Stopped does so without a log line.
  if (!(o.Exited0() || o.end == plat::HelperEnd::Reaped)) {
    if (o.end != plat::HelperEnd::Stopped)
      perf::Log("decode", "svg render failed: %s cpu=%.2fs %.1fms", run.end.c_str(), o.cpuSeconds, QpcNowMs() - t0);
    return false;
  }
  if (!run.Ok()) return false;
  svgrender::Reply got;
  // A reply that fails its checks gives 0 here, so the single test below covers a bad header as
  // well as pixels over the budget.
  const uint64_t bytes = svgrender::ReadReply(run.reply.data(), run.reply.size(), r, got)
                             ? SafeCalcImageBuffer(got.width, got.height)
                             : 0;
  if (bytes == 0 || bytes > budget) return false;
  // The rows stay where the helper drew them; the buffer's release unmaps them.
  out.pixels = run.reply.TakeFrom(svgrender::kReplyHeader);
  if (!out.pixels) return false;
  out.width = got.width;
  out.height = got.height;
  out.stride = got.width * 4;
  // Rounded half up and clamped before the cast, which is undefined for a value out of range: 99.5
  // gives 100 and 0.3 gives 1.
  out.originalWidth = uint32_t(std::clamp(std::trunc(got.naturalW + 0.5), 1.0, 4294967295.0));
  out.originalHeight = uint32_t(std::clamp(std::trunc(got.naturalH + 0.5), 1.0, 4294967295.0));
  out.orientation = 1;
  out.animated = false;
  return true;
}

}  // namespace

bool InflateSvgz(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  // A gzip file has at least a 10-byte header and an 8-byte trailer; the length read from the last
  // 4 bytes depends on this check.
  if (!data || size < 18) return false;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return false;
  // The trailer's last 4 bytes state the inflated length modulo 2^32, so they serve as a first
  // guess and not as a fact. Twice the input is the least tried, and large inputs go straight to
  // the maximum.
  size_t capacity = std::max<size_t>(size > kMaxInflated / 2 ? kMaxInflated : 2 * size, Le32(data + size - 4));
  // Deflate expands at most 1032:1, so a trailer claiming more than the stream can hold
  // does not reserve memory up front; a genuine stream still fits or grows by doubling.
  if (size < kMaxInflated / kMaxDeflateRatio) capacity = std::min(capacity, size * kMaxDeflateRatio);
  // For example, 100 bytes whose trailer claims 4 GB are cut to 103200 by the ratio, while 20
  // bytes get 20640 and are raised here to 64 KiB.
  capacity = std::clamp(capacity, kMinInflated, kMaxInflated);
  bool ok = false;
  for (;;) {
    try {
      out.resize(capacity);
    } catch (const std::bad_alloc&) {
      // Leaves the loop instead of returning, so that the decompressor is still freed and out is
      // cleared.
      break;
    }
    size_t got = 0;
    const libdeflate_result r = libdeflate_gzip_decompress(d, data, size, out.data(), capacity, &got);
    // A wrong guess starts again from the first byte with twice the room. At 256 MiB this no
    // longer holds, and the stream fails.
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && capacity < kMaxInflated) {
      capacity = std::min(kMaxInflated, capacity * 2);
      continue;
    }
    if (r == LIBDEFLATE_SUCCESS && got > 0) {
      out.resize(got);
      ok = true;
    }
    break;
  }
  libdeflate_free_decompressor(d);
  if (!ok) out.clear();
  return ok;
}

bool SvgDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode,
                              ImageData& out, const CancelToken* token) {
  conversionMs = 0;
  if (!data || size == 0) return false;
  std::vector<uint8_t> inflated;
  const uint8_t* markup = data;
  size_t length = size;
  // The gzip magic decides, not a file name. From here on markup and length describe the inflated
  // text, which the local vector owns until the helper has run.
  if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
    if (!InflateSvgz(data, size, inflated)) return false;
    markup = inflated.data();
    length = inflated.size();
  }
  if (IsStale(token)) return false;
  const double t0 = QpcNowMs();

  svgscan::ScanResult scan;
  // The scan runs even when its refusals are switched off, because the dash step below needs its
  // records and its measured extent.
  const char* reason = svgscan::Scan(markup, length, scan, ImageDecodeBudgetBytes());
  if (reason && g_prescan.load()) {
    const double extent = std::max(scan.rootW, scan.rootH);
    perf::Log("decode",
              "svg bounds font=%.6g/%.6g octaves=%.6g/%.6g primitives=%u/%u all=%llu/%llu filternest=%u/%u "
              "points=%llu/%llu radius=%.6g/%.6g dataimage=%lluMB/%lluMB",
              scan.maxFontSizePx, svgscan::FontSizeLimit(extent), scan.maxOctaves, svgscan::kMaxOctaves,
              scan.maxFilterPrimitives, svgscan::kMaxFilterPrimitives, static_cast<unsigned long long>(scan.filterPrimitives),
              static_cast<unsigned long long>(svgscan::kMaxAllFilterPrimitives), scan.filterNesting,
              svgscan::kMaxFilterNesting, static_cast<unsigned long long>(scan.maxPoints),
              static_cast<unsigned long long>(svgscan::kMaxPoints), scan.maxMorphologyRadius,
              svgscan::MorphologyRadiusLimit(extent), static_cast<unsigned long long>(scan.maxDataImageBytes >> 20),
              static_cast<unsigned long long>(ImageDecodeBudgetBytes() >> 20));
    perf::Log("decode", "svg reject=%s depth=%u/%u refdepth=%u/%u elems=%llu expand=%llu/%llu %zuKB %.2fms", reason,
              scan.maxDepth, svgscan::kMaxNesting, scan.refDepth, svgscan::kMaxRefDepth,
              static_cast<unsigned long long>(scan.elems), static_cast<unsigned long long>(scan.expansion),
              static_cast<unsigned long long>(svgscan::kMaxExpansion), length / 1024, QpcNowMs() - t0);
    return false;
  }
  std::vector<uint8_t> patched;
  if (svgscan::AnyDashBelowFloor(length, scan)) {
    // The input stays untouched: a private copy gets the renamed properties.
    try {
      // Inflated markup is already a private buffer and is patched in place, so only plain input
      // pays for a copy. The new name is as long as the old, so length stays valid.
      if (inflated.empty()) patched.assign(markup, markup + length);
    } catch (const std::bad_alloc&) {
      return false;
    }
    uint8_t* writable = inflated.empty() ? patched.data() : inflated.data();
    const size_t n = svgscan::NeutralizeDashes(writable, length, scan);
    markup = writable;
    perf::Log("decode", "svg dasharray neutralized=%zu/%zu floor=%.6g %.2fms", n, scan.dashes.size(),
              svgscan::DashFloor(scan), QpcNowMs() - t0);
  }
  if (IsStale(token)) return false;
  // No output side passes 65536, whatever the box.
  const uint32_t boxW = std::min(maxW && maxH ? maxW : kFallbackSide, svgrender::kMaxSide);
  // Unless both sides are given, both fall back to 1024: a box of 500 x 0 becomes 1024 x 1024.
  const uint32_t boxH = std::min(maxW && maxH ? maxH : kFallbackSide, svgrender::kMaxSide);
  ImageData drawn;
  if (!RenderInHelper(markup, length, boxW, boxH, token, drawn, t0)) return false;
  // The caller's image is replaced only after a whole render. A cancel noticed at the last check
  // still returns false, although out has been filled by then.
  out = std::move(drawn);
  return !IsStale(token);
}

void SetSvgHelperLimitsForTest(uint32_t cpuSeconds, uint32_t wallMs) {
  // RenderInHelper loads these values for each run, so a change counts from the next render; 0
  // puts the usual limit back.
  g_helperCpuSeconds.store(cpuSeconds ? cpuSeconds : kHelperSeconds);
  g_helperWallMs.store(wallMs ? wallMs : kHelperSeconds * 1000);
}

void SetSvgPrescanForTest(bool on) { g_prescan.store(on); }

}  // namespace pellcore
