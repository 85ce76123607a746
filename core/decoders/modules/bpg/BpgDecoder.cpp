#include "core/decoders/modules/bpg/BpgDecoder.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/HelperDecode.h"
#include "core/decoders/PackedImage.h"
#include "core/decoders/modules/bpg/BpgFormat.h"
#include "core/decoders/modules/bpg/BpgRequest.h"

namespace pellcore {

namespace {

// A picture is one still: seconds of decoding mean a stream of junk or a bomb. The helper's
// memory is held to the decode budget (beside the reply and the streams it maps, and what
// libde265 takes to load), its time to 10 s of CPU and 10 s on the clock.
constexpr uint64_t kHelperBaseBytes = uint64_t(128) << 20;
constexpr uint32_t kHelperSeconds = 10;
std::atomic<uint32_t> g_helperCpuSeconds{kHelperSeconds};
std::atomic<uint32_t> g_helperWallMs{kHelperSeconds * 1000};

// Both planes' streams, one after the other, as the helper takes them.
bool BuildStreams(const bpg::Header& h, const bpg::Planes& planes, std::vector<uint8_t>& streams,
                  bpgdecode::Request& r) {
  try {
    streams = bpg::BuildParameterSets(h.colourHevc, h.width, h.height, h.bitDepth, h.ChromaFormatIdc());
    streams.insert(streams.end(), planes.colour.begin(), planes.colour.end());
    r.colourBytes = streams.size();
    if (h.hasAlphaPlane) {
      const std::vector<uint8_t> sets = bpg::BuildParameterSets(h.alphaHevc, h.width, h.height, h.bitDepth, 0);
      streams.insert(streams.end(), sets.begin(), sets.end());
      streams.insert(streams.end(), planes.alpha.begin(), planes.alpha.end());
    }
    r.alphaBytes = streams.size() - r.colourBytes;
  } catch (...) {
    return false;
  }
  return r.colourBytes + r.alphaBytes <= 0x7FFFFFFFu;
}

}  // namespace

bool PrepareBpgDecode(const uint8_t* data, size_t size, const plat::formats::BpgClaim* fields, uint32_t maxW,
                      uint32_t maxH, BpgDecodeInput& in) {
  if (!data || size == 0 || uint64_t(size) >= (uint64_t(1) << 31)) return false;
  bpg::Header& h = in.header;
  if (!(fields ? bpg::ParseHeader(data, size, *fields, h) : bpg::ParseHeader(data, size, h))) return false;
  if (h.colorSpace == 5) return false;  // constant-luminance BT.2020 is not converted
  const uint64_t bytes = SafeCalcImageBuffer(h.width, h.height);
  if (bytes == 0) return false;
  // libde265 keeps each plane's samples (up to three full planes of 16-bit samples) beside the result.
  const uint64_t samples = uint64_t(h.width + 1) * (h.height + 1) * (h.bitDepth > 8 ? 2 : 1);
  in.held = bytes + samples * (h.ChromaFormatIdc() == 0 ? 1 : 3) + (h.hasAlphaPlane ? samples : 0);
  in.budget = ImageDecodeBudgetBytes();
  if (in.budget != 0 && in.held > in.budget) return false;
  bpg::Planes planes;
  if (!bpg::SplitPlanes(data + h.dataOffset, h.dataLength, planes)) return false;
  if (h.hasAlphaPlane && planes.alpha.empty()) return false;
  bpgdecode::Request& r = in.request;
  r.width = h.width;
  r.height = h.height;
  r.bitDepth = h.bitDepth;
  r.chromaFormatIdc = h.ChromaFormatIdc();
  r.colorSpace = h.colorSpace;
  r.limitedRange = h.limitedRange;
  r.alpha = h.hasAlphaPlane;
  r.premultiplied = h.Premultiplied();
  // Reduced at least twofold on both sides.
  r.reduced = maxW != 0 && maxH != 0 && uint64_t(maxW) * 2 <= h.width && uint64_t(maxH) * 2 <= h.height;
  r.replyBytes = bpgdecode::kReplyHeader + bytes;
  return BuildStreams(h, planes, in.streams, r);
}

bool BpgDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode,
                              ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size == 0 || uint64_t(size) >= (uint64_t(1) << 31)) return false;
  // The fixed fields the format table read for these bytes, once.
  const PictureHeader* read = TakenHeader(data, size);
  BpgDecodeInput in;
  if (!PrepareBpgDecode(data, size, read ? &read->bpg : nullptr, maxW, maxH, in)) return false;
  if (IsStale(token)) return false;
  const bpg::Header& h = in.header;
  const bpgdecode::Request& r = in.request;
  std::vector<uint8_t>& streams = in.streams;

  HelperDecodeLaunch launch;
  launch.name = bpgdecode::kHelperName;
  launch.request = bpgdecode::FormatRequest(r);
  launch.input = streams.data();
  launch.inputBytes = streams.size();
  launch.replyBytes = r.replyBytes;
  launch.cpuSeconds = g_helperCpuSeconds.load();
  launch.wallMs = g_helperWallMs.load();
  launch.addressSpaceBytes = kHelperBaseBytes + std::max(in.budget, in.held) + r.replyBytes + streams.size();
  launch.token = token;
  // The engine's clock bounds the decode too, so the bound holds on the clock the engine keeps.
  const double start = QpcNowMs();
  const double mostMs = double(launch.wallMs);
  bool late = false;
  launch.stop = [start, mostMs, &late] { return late = QpcNowMs() - start > mostMs; };
  HelperDecodeResult run = RunHelperDecode(launch);
  streams = std::vector<uint8_t>();
  LogHelperDiagnostics("bpg", run.outcome.diagnostics);
  // A stream libde265 refuses (exit 1) fails quietly, as a library error does.
  if (!run.Ok()) {
    if (late)
      perf::Log("decode", "bpg decode failed: deadline %u ms cpu=%.2fs", launch.wallMs, run.outcome.cpuSeconds);
    else if (!run.Cancelled() && !(run.outcome.end == plat::HelperEnd::Exited && run.outcome.exitCode == 1))
      perf::Log("decode", "bpg decode failed: %s cpu=%.2fs %.1fms", run.end.c_str(), run.outcome.cpuSeconds,
                QpcNowMs() - start);
    return false;
  }
  bpgdecode::Reply got;
  if (!bpgdecode::ReadReply(run.reply.data(), run.reply.size(), r, got)) {
    perf::Log("decode", "bpg decode failed: reply out of line");
    return false;
  }
  // The rows stay where the helper wrote them; the buffer's release unmaps them.
  SharedBytes bgra = run.reply.TakeFrom(bpgdecode::kReplyHeader);
  if (!bgra) return false;
  if (h.hasAlphaPlane)
    perf::Log("decode", "bpg alpha premulFlag=%d -> premultiply %ux%u in=%zuB", h.Premultiplied() ? 1 : 0, h.width,
              h.height, size);
  conversionMs = got.conversionMs;
  SetPackedImage(out, std::move(bgra), h.width, h.height, h.width, h.height);
  return !IsStale(token);
}

void SetBpgHelperLimitsForTest(uint32_t cpuSeconds, uint32_t wallMs) {
  g_helperCpuSeconds.store(cpuSeconds ? cpuSeconds : kHelperSeconds);
  g_helperWallMs.store(wallMs ? wallMs : kHelperSeconds * 1000);
}

}  // namespace pellcore
