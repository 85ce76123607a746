/*
 * Decodes JPEG into BGRA, letting the codec shrink the picture while it decodes. DecodeMemory
 * reads the header, picks a scale factor for the box and mode, lowers it to the memory budget,
 * allocates, and then decodes: in bands through libjpeg when there is a token to watch, in one
 * TurboJPEG call otherwise. The remaining functions walk the marker segments for the size, EXIF
 * facts or colour profile and decode no pixels. The band hook is the one piece of state shared
 * between decodes.
 */
#include "core/decoders/JpegDecoder.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <turbojpeg.h>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/PackedImage.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/ExifReader.h"
#include "platform/formats/JpegErrorJump.h"
#include "platform/formats/JpegMarkers.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {

namespace {

using plat::bytes::Be16;

std::atomic<void (*)(void*, uint32_t)> g_bandHook{nullptr};
std::atomic<void*> g_bandHookCtx{nullptr};

// Sets how often a decode can be cancelled: with full bands, a 1000-row output tests the token 8
// times.
constexpr uint32_t kBandRows = 128;

// TurboJPEG's factor list, from the largest to the smallest; empty when unavailable.
struct FactorList {
  const tjscalingfactor* items = nullptr;
  int count = 0;
};

// The table belongs to TurboJPEG and is not freed. The loops over it rely on its descending order:
// the first match is the largest factor, the last match the smallest.
FactorList Factors() {
  FactorList list;
  int count = 0;
  tjscalingfactor* f = tjGetScalingFactors(&count);
  if (f && count > 0) {
    list.items = f;
    list.count = count;
  }
  return list;
}

bool AboveOne(const tjscalingfactor& f) { return f.num > f.denom; }

// Counts 4 bytes a pixel in 64 bits, so that large sides do not overflow an int. A 4000x3000
// picture at 1/2 takes 2000 * 1500 * 4 = 12,000,000 bytes.
uint64_t ScaledBytes(int w, int h, jpegscale::Factor f) {
  return uint64_t(uint32_t(jpegscale::Scaled(w, f))) * uint64_t(uint32_t(jpegscale::Scaled(h, f))) * 4;
}

// First factor not above the fit ratio, else the smallest not above 1.
jpegscale::Factor FitFactor(const FactorList& list, int srcW, int srcH, uint32_t maxW, uint32_t maxH) {
  jpegscale::Factor result;
  if (!list.items) return result;
  // The tighter side decides. For 4000x3000 in a 1000x1000 box the ratios are 0.25 and 0.33, so
  // 1/4 is taken and gives 1000x750. A picture smaller than its box has a ratio above 1 and stays
  // at 1/1, since enlarging factors are skipped.
  const float ratio = std::min(float(maxW) / float(srcW), float(maxH) / float(srcH));
  bool found = false;
  jpegscale::Factor last;
  for (int i = 0; i < list.count; ++i) {
    const tjscalingfactor& f = list.items[i];
    if (AboveOne(f)) continue;
    last = {f.num, f.denom};
    if (!found && float(f.num) / float(f.denom) <= ratio) {
      result = last;
      found = true;
    }
  }
  return found ? result : last;
}

// Reads the picture in bands of rows straight into dst, testing the token before each band.
// Only plain data lives across the recovery point.
bool DecodeScanlineCancelable(const uint8_t* data, size_t size, jpegscale::Factor factor,
                              int outW, int outH, uint8_t* dst, const CancelToken* token) {
  jpeg_decompress_struct cinfo;
  plat::formats::JpegErrorJump err;
  plat::formats::JumpOnJpegError(cinfo, err);
  // A fatal libjpeg error in the calls below jumps back here, skipping the rest of the function,
  // so the cleanup is repeated here.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (!plat::formats::OpenJpegMemory(cinfo, data, size)) return false;
  cinfo.scale_num = unsigned(factor.num);
  cinfo.scale_denom = unsigned(factor.denom);
  // libjpeg writes BGRA itself, so the rows need no conversion pass afterwards.
  cinfo.out_color_space = JCS_EXT_BGRA;
  cinfo.dct_method = JDCT_IFAST;
  jpeg_calc_output_dimensions(&cinfo);
  // The caller sized dst from its own scaling sum. If libjpeg arrived at another size, the rows
  // written below would not match that buffer.
  if (int(cinfo.output_width) != outW || int(cinfo.output_height) != outH ||
      cinfo.output_components != 4) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t(outW) * 4;
  JSAMPROW rows[kBandRows];
  while (cinfo.output_scanline < cinfo.output_height) {
    const bool stale = token && token->Stale();
    const uint32_t want = std::min<uint32_t>(cinfo.output_height - cinfo.output_scanline, kBandRows);
    JDIMENSION got = 0;
    if (!stale) {
      // Row pointers are set from output_scanline once per band. It advances as rows are read, so
      // the inner loop moves on through the array by got instead.
      for (uint32_t i = 0; i < want; ++i) rows[i] = dst + size_t(cinfo.output_scanline + i) * stride;
      // One call may return fewer rows than asked; keep reading until the band is in.
      JDIMENSION read = 0;
      do {
        read = jpeg_read_scanlines(&cinfo, rows + got, want - got);
        got += read;
      } while (read > 0 && got < want);
    }
    // No rows at all means no progress, and without this exit the outer loop would never end.
    if (stale || got == 0) {
      jpeg_abort_decompress(&cinfo);
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    if (auto hook = g_bandHook.load()) hook(g_bandHookCtx.load(), cinfo.output_scanline);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Offset of the first frame header (SOFn) with its size fields inside the data, 0 when none
// comes before the scan.
size_t FrameHeaderOffset(const uint8_t* data, size_t size) {
  // The result is the offset of the 0xFF byte. From there the height is at +5, the width at +7 and
  // the component count at +9, which the callers rely on.
  if (!data || size < 7 || data[0] != 0xFF || data[1] != 0xD8) return 0;
  size_t off = 2;
  while (off + 3 < size && data[off] == 0xFF) {
    const uint8_t marker = data[off + 1];
    if (marker == 0xD8) {
      if (off + 6 >= size) return 0;
      off += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return 0;
    // C4, C8 and CC lie in the frame header range but are not frame headers, so they are skipped
    // by length like other segments.
    if (marker < 0xC0 || marker > 0xCF || marker == 0xC4 || marker == 0xC8 || marker == 0xCC) {
      const size_t len = Be16(data + off + 2);
      if (len < 2 || off + len + 6 >= size) return 0;
      // The length counts its own two bytes but not the marker's two. A segment at offset 2 with
      // length 16 is followed by the next marker at 20.
      off += len + 2;
      continue;
    }
    return off + 9 <= size ? off : 0;
  }
  return 0;
}

// A progressive frame keeps every coefficient of the whole picture (2 bytes each) while it
// decodes, at any scale: a few bytes claiming a huge frame must not get that memory.
bool ProgressiveCoefficientsFit(const uint8_t* data, size_t size) {
  const size_t off = FrameHeaderOffset(data, size);
  // Without a readable frame header or component count there is nothing to measure, and the
  // picture passes this check.
  if (off == 0 || off + 10 > size) return true;
  const uint8_t marker = data[off + 1];
  if (marker != 0xC2 && marker != 0xC6 && marker != 0xCA && marker != 0xCE) return true;
  // Every component is counted at full size, which overstates subsampled colour. A 10000x10000
  // frame with 3 components counts 300 million coefficients, or 600 MB.
  const uint64_t coefficients = uint64_t(Be16(data + off + 5)) * Be16(data + off + 7) * data[off + 9];
  return plat::limits::BytesWithinBudget(coefficients * 2);
}

}  // namespace

namespace jpegscale {

// Rounds up, as the JPEG library does for its scaled sizes: 1001 at 1/8 gives (1001 + 7) / 8 =
// 126. Buffer sizes and the check against libjpeg's output depend on this.
int Scaled(int side, Factor f) { return (side * f.num + f.denom - 1) / f.denom; }

Factor SelectScaleFactor(int srcW, int srcH, uint32_t maxW, uint32_t maxH, ScaleMode mode) {
  Factor result;
  const FactorList list = Factors();
  if (maxW == 0 || maxH == 0 || !list.items || srcW <= 0 || srcH <= 0) return result;
  if (mode == ScaleMode::Fit) return FitFactor(list, srcW, srcH, maxW, maxH);
  if (mode == ScaleMode::DisplayTarget) {
    // Compares maxH/srcH with maxW/srcW by cross-multiplying, so no rounding is involved. For
    // 4000x3000 in 1920x1080, 4,320,000 is below 5,760,000 and the height limits.
    const bool heightLimits = uint64_t(maxH) * uint64_t(srcW) < uint64_t(maxW) * uint64_t(srcH);
    const int side = heightLimits ? srcH : srcW;
    const uint32_t box = heightLimits ? maxH : maxW;
    for (int i = 0; i < list.count; ++i) {
      const tjscalingfactor& f = list.items[i];
      if (AboveOne(f)) continue;
      // Only full size and factors up to 5/8 are considered here; 7/8 and 3/4 are passed over.
      const bool candidate = f.num == f.denom || 5 * f.denom >= 8 * f.num;
      if (!candidate) continue;
      // Later matches overwrite earlier ones, so the smallest factor still covering the box wins.
      // With side 3000 and box 1080, 3/8 gives 1125 and is kept, while 1/4 gives 750 and is not.
      if (uint32_t(Scaled(side, {f.num, f.denom})) >= box) result = {f.num, f.denom};
    }
    return result;
  }
  // In the remaining mode both sides must cover the box. For 4000x3000 in 1920x1080, 3/8 is only
  // 1500 wide, so 1/2 is chosen, giving 2000x1500.
  for (int i = 0; i < list.count; ++i) {
    const tjscalingfactor& f = list.items[i];
    if (AboveOne(f)) continue;
    if (uint32_t(Scaled(srcW, {f.num, f.denom})) >= maxW && uint32_t(Scaled(srcH, {f.num, f.denom})) >= maxH)
      result = {f.num, f.denom};
  }
  return result;
}

// Returns the factor unchanged when it fits, otherwise the largest one that does. When none fits,
// the last of the list comes back still over budget, so the caller has to measure again.
Factor ClampToBudget(int srcW, int srcH, Factor factor, uint64_t budgetBytes) {
  if (ScaledBytes(srcW, srcH, factor) <= budgetBytes) return factor;
  const FactorList list = Factors();
  if (!list.items) return factor;
  for (int i = 0; i < list.count; ++i) {
    const tjscalingfactor& f = list.items[i];
    if (AboveOne(f)) continue;
    if (ScaledBytes(srcW, srcH, {f.num, f.denom}) <= budgetBytes) return {f.num, f.denom};
  }
  return {list.items[list.count - 1].num, list.items[list.count - 1].denom};
}

}  // namespace jpegscale

bool JpegTurboDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                                    ScaleMode mode, ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size == 0 || size > 0xFFFFFFFFull) return false;
  tjhandle tj = tjInitDecompress();
  if (!tj) return false;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &width, &height, &subsamp,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    tjDestroy(tj);
    return false;
  }
  if (!ProgressiveCoefficientsFit(data, size) ||
      !plat::formats::JpegDataCanHoldFrame(size, uint32_t(width), uint32_t(height))) {
    tjDestroy(tj);
    return false;
  }
  // Past the scan limit a progressive file only refines what the earlier scans drew.
  const size_t sof = FrameHeaderOffset(data, size);
  // The mask maps C2, C6, CA and CE, the progressive frame types, to C2. Shortening size here
  // makes both decode paths below stop at the same scan.
  if (sof != 0 && (data[sof + 1] & 0xF3) == 0xC2) size = plat::formats::JpegBytesWithinScanLimit(data, size);
  jpegscale::Factor factor = jpegscale::SelectScaleFactor(width, height, maxW, maxH, mode);
  // The memory figures are read once, and only for a picture that might not fit: a thumbnail
  // of a few hundred kilobytes never needs them.
  if (!plat::limits::BytesWithinBudget(ScaledBytes(width, height, factor))) {
    const uint64_t budget = ImageDecodeBudgetBytes();
    const jpegscale::Factor chosen = factor;
    factor = jpegscale::ClampToBudget(width, height, factor, budget);
    if (!(factor == chosen))
      perf::Log("decode", "jpeg budget-clamp %dx%d %d/%d -> %d/%d", width, height, chosen.num, chosen.denom,
                factor.num, factor.denom);
    // Even the smallest factor is over the budget: the platform decoder shrinks further.
    if (ScaledBytes(width, height, factor) > budget) {
      tjDestroy(tj);
      return false;
    }
  }

  int outW = jpegscale::Scaled(width, factor);
  int outH = jpegscale::Scaled(height, factor);
  uint64_t bytes = SafeCalcImageBuffer(uint32_t(outW), uint32_t(outH));
  if (bytes == 0) {
    tjDestroy(tj);
    return false;
  }
  // Zeroed: rows a damaged stream never reaches stay transparent instead of holding whatever
  // the heap held.
  auto allocate = [this](size_t n) { return allocatePixels ? allocatePixels(n) : AllocateZeroedSharedBytes(n); };
  SharedBytes pixels = allocate(size_t(bytes));
  // The retry needs a box to fit; a full-size request without one fails when its memory is
  // refused.
  if (!pixels && maxW != 0 && maxH != 0) {
    // Short of memory: settle for the box fit instead of failing.
    factor = FitFactor(Factors(), width, height, maxW, maxH);
    outW = jpegscale::Scaled(width, factor);
    outH = jpegscale::Scaled(height, factor);
    bytes = SafeCalcImageBuffer(uint32_t(outW), uint32_t(outH));
    if (bytes == 0) {
      tjDestroy(tj);
      return false;
    }
    pixels = allocate(size_t(bytes));
  }
  if (!pixels) {
    tjDestroy(tj);
    return false;
  }
  if (mode == ScaleMode::DisplayTarget)
    perf::Log("decode", "jpeg fit src=%dx%d %zuKB box=%ux%u -> %d/%d (%dx%d)", width, height, size / 1024, maxW,
              maxH, factor.num, factor.denom, outW, outH);

  // The band decoder opens its own libjpeg state, so the TurboJPEG handle is released first.
  if (token) {
    tjDestroy(tj);
    if (token->Stale()) return false;
    if (!DecodeScanlineCancelable(data, size, factor, outW, outH, pixels.get(), token)) return false;
    // The token may have gone stale during the last band, after the final test inside the loop.
    if (token->Stale()) return false;
  } else {
    const int rc = tjDecompress2(tj, data, static_cast<unsigned long>(size), pixels.get(), outW, outW * 4, outH,
                                 TJPF_BGRA, TJFLAG_FASTDCT);
    // A damaged or truncated stream that still produced rows is only a warning.
    const bool fatal = rc != 0 && tjGetErrorCode(tj) == TJERR_FATAL;
    // The error code is kept in the handle, so it is read before the handle is destroyed.
    tjDestroy(tj);
    if (fatal) return false;
  }
  // The source size goes along with the decoded size, since scaling may have made them differ.
  SetPackedImage(out, std::move(pixels), uint32_t(outW), uint32_t(outH), uint32_t(width), uint32_t(height));
  return true;
}

JpegExifSummary ParseJpegExif(const uint8_t* data, size_t size) {
  JpegExifSummary summary;
  if (!data || size < 6 || data[0] != 0xFF || data[1] != 0xD8) return summary;
  uint64_t pos = 2;
  uint64_t segment = 0, segmentEnd = 0;
  for (;;) {
    if (pos + 4 > size || data[pos] != 0xFF) return summary;
    const uint8_t marker = data[pos + 1];
    if (marker == 0xD9 || marker == 0xDA) return summary;
    const uint64_t len = Be16(data + pos + 2);
    if (len < 2) return summary;
    // A length of 8 is the least that holds the length field itself and the six identifier bytes.
    // Other APP1 segments are stepped over.
    if (marker == 0xE1 && len >= 8 && pos + 10 <= size && std::memcmp(data + pos + 4, "Exif\0\0", 6) == 0) {
      segment = pos;
      segmentEnd = pos + 2 + len;
      break;
    }
    if (pos + len + 6 > size) return summary;
    pos += len + 2;
  }
  // A segment cut off by the end of the data is still read, up to where the data stops.
  const uint64_t limit = std::min<uint64_t>(segmentEnd, size);
  // Marker, length and identifier take 2 + 2 + 6 bytes, so a segment at offset 2 has its TIFF
  // header at 12.
  const uint64_t tiff = segment + 10;
  if (tiff + 8 > limit) return summary;
  const plat::formats::ExifFacts facts = plat::formats::ReadExif(data + tiff, size_t(limit - tiff));
  if (facts.orientation != 0) summary.orientation = uint32_t(facts.orientation);
  if (facts.thumbLength != 0) {
    // EXIF offsets count from the TIFF header; adding its position makes this one count from the
    // start of data.
    summary.thumbnailOffset = tiff + facts.thumbOffset;
    summary.thumbnailLength = facts.thumbLength;
  }
  return summary;
}

std::vector<uint8_t> ExtractJpegIcc(const uint8_t* data, size_t size) {
  if (!data || size < 20) return {};
  plat::formats::JpegIccChunks chunks;
  size_t off = 0;
  while (off + 4 < size) {
    // Stray bytes between segments are stepped over one at a time until the next 0xFF.
    if (data[off] != 0xFF) {
      ++off;
      continue;
    }
    const uint8_t marker = data[off + 1];
    // These two markers carry no length field, so reading one would take the bytes of the next
    // marker for it.
    if (marker == 0xD8 || marker == 0xD9) {
      off += 2;
      continue;
    }
    if (marker == 0xDA) break;
    const size_t len = Be16(data + off + 2);
    if (len < 2) break;
    const size_t next = off + len + 2;
    // A segment that runs past the data is never read.
    if (next > size) break;
    // The identifier is not tested here: each APP2 payload is handed over. One segment holds under
    // 64 KB, so a larger profile arrives in several and is joined only after the walk.
    if (marker == 0xE2) chunks.Add(data + off + 4, len - 2);
    off = next;
  }
  return chunks.Assemble();
}

bool ReadJpegDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  const size_t off = FrameHeaderOffset(data, size);
  if (off == 0) return false;
  // The frame header stores the height before the width. A height of 0 is legal in JPEG when it is
  // given later in the stream; such a file returns false here.
  height = Be16(data + off + 5);
  width = Be16(data + off + 7);
  return width != 0 && height != 0;
}

void SetJpegBandHookForTesting(void (*hook)(void* ctx, uint32_t rowsDone), void* ctx) {
  // The context is stored before the hook, so a decode on another thread that sees the new hook
  // does not pair it with the old context.
  g_bandHookCtx.store(ctx);
  g_bandHook.store(hook);
}

}  // namespace pellcore
