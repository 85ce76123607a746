/*
 * Decodes a JPEG XR file into BGRA rows with premultiplied alpha and, for high-range colour
 * formats, may attach an HDR side channel. DecodeJxr checks the container and the codestream
 * headers in this process, plans a reduced size, and hands the entropy-coded data to a helper
 * process that fills a shared memory file. The rows that come back are converted or tonemapped,
 * premultiplied where needed, and scaled to the target. The cancel token is looked at between
 * stages and every 64 rows of conversion. The caller's image is assigned at the very end, so a
 * failed or stale decode leaves it alone.
 */
#include "core/decoders/modules/jxr/JxrDecoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/decoders/modules/jxr/JxrCopy.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/Signatures.h"
#include "platform/graphics/PixelConvert.h"
#include "platform/modules/HelperProcess.h"

// jxrlib last: it defines min and max and leaves some declarations without C linkage.
extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max

namespace pellcore::macjxr {
namespace {

// Cap on the decoded rows in the container's own pixel form, before conversion to four bytes a
// pixel: 512 MiB.
constexpr uint64_t kMaxPackedBytes = 536870912;
constexpr uint32_t kMaxSide = 65536;
constexpr uint32_t kMaxHdrSide = 16384;
// Rows of this kind go through HdrRow and TonemapRows; ConvertSdrRows has no case for it.
constexpr uint32_t kHdrKind = 25;

// One supported pixel format. kind selects the conversion, and numeric tells HdrRow how to read a
// sample. channels counts the values used, not those stored: 128-bit RGB has 3, and its padding is
// stepped over by bitsPerPixel.
struct Format {
  const PKPixelFormatGUID* guid;
  uint32_t kind, bitsPerPixel, channels;
  uint8_t numeric, premultiplied, hasAlpha;
};

// numeric: 0 float, 1 half, 2 RGBE, 3 16-bit fixed point (13 fraction bits), 4 32-bit fixed
// point (24 fraction bits).
const Format kFormats[] = {
    {&GUID_PKPixelFormat24bppBGR, 0, 24, 3, 0, 0, 0},
    {&GUID_PKPixelFormat24bppRGB, 1, 24, 3, 0, 0, 0},
    {&GUID_PKPixelFormat32bppBGR, 2, 32, 3, 0, 0, 0},
    {&GUID_PKPixelFormat32bppRGB, 3, 32, 3, 0, 0, 0},
    {&GUID_PKPixelFormat32bppBGRA, 4, 32, 4, 0, 0, 1},
    {&GUID_PKPixelFormat32bppRGBA, 5, 32, 4, 0, 0, 1},
    {&GUID_PKPixelFormat32bppPBGRA, 6, 32, 4, 0, 1, 1},
    {&GUID_PKPixelFormat32bppPRGBA, 7, 32, 4, 0, 1, 1},
    {&GUID_PKPixelFormat8bppGray, 8, 8, 1, 0, 0, 0},
    {&GUID_PKPixelFormat16bppGray, 9, 16, 1, 0, 0, 0},
    {&GUID_PKPixelFormatBlackWhite, 10, 1, 1, 0, 0, 0},
    {&GUID_PKPixelFormat48bppRGB, 11, 48, 3, 0, 0, 0},
    {&GUID_PKPixelFormat64bppRGBA, 12, 64, 4, 0, 0, 1},
    {&GUID_PKPixelFormat64bppPRGBA, 13, 64, 4, 0, 1, 1},
    {&GUID_PKPixelFormat16bppRGB555, 14, 16, 3, 0, 0, 0},
    {&GUID_PKPixelFormat16bppRGB565, 15, 16, 3, 0, 0, 0},
    {&GUID_PKPixelFormat32bppRGB101010, 16, 32, 3, 0, 0, 0},
    {&GUID_PKPixelFormat32bppCMYK, 17, 32, 4, 0, 0, 0},
    {&GUID_PKPixelFormat64bppCMYK, 18, 64, 4, 0, 0, 0},
    {&GUID_PKPixelFormat40bppCMYKAlpha, 19, 40, 5, 0, 0, 1},
    {&GUID_PKPixelFormat80bppCMYKAlpha, 20, 80, 5, 0, 0, 1},
    {&GUID_PKPixelFormat16bppGrayHalf, 21, 16, 1, 1, 0, 0},
    {&GUID_PKPixelFormat16bppGrayFixedPoint, 22, 16, 1, 3, 0, 0},
    {&GUID_PKPixelFormat32bppGrayFixedPoint, 23, 32, 1, 4, 0, 0},
    {&GUID_PKPixelFormat32bppGrayFloat, 24, 32, 1, 0, 0, 0},
    {&GUID_PKPixelFormat128bppRGBAFloat, 25, 128, 4, 0, 0, 1},
    {&GUID_PKPixelFormat128bppPRGBAFloat, 25, 128, 4, 0, 1, 1},
    {&GUID_PKPixelFormat128bppRGBFloat, 25, 128, 3, 0, 0, 0},
    {&GUID_PKPixelFormat96bppRGBFloat, 25, 96, 3, 0, 0, 0},
    {&GUID_PKPixelFormat64bppRGBAHalf, 25, 64, 4, 1, 0, 1},
    {&GUID_PKPixelFormat64bppRGBHalf, 25, 64, 3, 1, 0, 0},
    {&GUID_PKPixelFormat48bppRGBHalf, 25, 48, 3, 1, 0, 0},
    {&GUID_PKPixelFormat32bppRGBE, 25, 32, 3, 2, 0, 0},
    {&GUID_PKPixelFormat64bppRGBAFixedPoint, 25, 64, 4, 3, 0, 1},
    {&GUID_PKPixelFormat64bppRGBFixedPoint, 25, 64, 3, 3, 0, 0},
    {&GUID_PKPixelFormat48bppRGBFixedPoint, 25, 48, 3, 3, 0, 0},
    {&GUID_PKPixelFormat128bppRGBAFixedPoint, 25, 128, 4, 4, 0, 1},
    {&GUID_PKPixelFormat128bppRGBFixedPoint, 25, 128, 3, 4, 0, 0},
    {&GUID_PKPixelFormat96bppRGBFixedPoint, 25, 96, 3, 4, 0, 0},
};

// Divides by 2 to the k, rounding up: 1001 at k = 3 gives 1008 >> 3 = 126.
uint64_t Ceil(uint64_t a, uint32_t k) { return (a + (uint64_t(1) << k) - 1) >> k; }

// Each row is rounded up to whole bytes before multiplying by the height: 10 pixels of 1 bit take
// 2 bytes a row.
uint64_t PackedBytes(uint64_t w, uint64_t h, uint32_t bpp) { return (w * bpp + 7) / 8 * h; }

// Owns jxrlib's stream and decoder for one call (the header reads; the copy runs in the helper).
struct Session {
  WMPStream* stream = nullptr;
  PKImageDecode* decoder = nullptr;
  // The decoder goes first, since it still refers to the stream.
  ~Session() {
    if (decoder) decoder->Release(&decoder);
    if (stream) stream->Close(&stream);
  }
};

// Closes its descriptor on every way out of a scope; copying is barred because two owners would
// close the same number twice.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The decoded rows the helper wrote, mapped; the last byte past them is its mark of success.
struct DecodedRows {
  uint8_t* p = nullptr;
  size_t n = 0;
  ~DecodedRows() {
    if (p) munmap(p, n);
  }
};

// The file's bytes into the memory file the helper reads.
bool Fill(int fd, const uint8_t* data, size_t size) {
  // The file must have its length before it is written through the mapping, as touching pages past
  // the end of a file raises SIGBUS. An empty input fails at mmap, which refuses a length of zero.
  if (ftruncate(fd, off_t(size)) != 0) return false;
  void* p = mmap(nullptr, size, PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  std::memcpy(p, data, size);
  munmap(p, size);
  return true;
}

// What the helper printed (jxrlib's complaints, a sanitizer's report), on one line of the log:
// lines joined, bytes outside printable ASCII replaced, the length capped.
std::string HelperText(const std::string& printed) {
  // The cap is tested before each character, so a separator may carry the text slightly past it.
  // Blank lines add no second separator: "a", two newlines, "b" and a newline come out as " (a |
  // b)".
  constexpr size_t kMax = 600;
  std::string text;
  for (const char c : printed) {
    if (text.size() >= kMax) {
      text += "...";
      break;
    }
    if (c == '\r') continue;
    if (c != '\n')
      text += c >= 0x20 && c < 0x7F ? c : '?';
    else if (!text.empty() && !text.ends_with(" | "))
      text += " | ";
  }
  if (text.ends_with(" | ")) text.resize(text.size() - 3);
  return text.empty() ? text : " (" + text + ")";
}

// Runs jxrlib's copy in the helper beside the module. The helper gets the file on
// descriptor 3 and fills the rows on 4; a stale token ends it, and so does the CPU time
// allowed for its macroblocks (of every plane decoded).
bool CopyInHelper(const uint8_t* data, size_t size, const CopyRequest& r, uint64_t macroblocks,
                  const CancelToken* token, DecodedRows& rows) {
  // Without MFD_ALLOW_SEALING on the rows file, adding the seals below would be refused.
  Descriptor in(memfd_create("jxr-file", MFD_CLOEXEC)), out(memfd_create("jxr-rows", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // One byte beyond the rows holds the mark of success. A new memory file reads as zeros, so the
  // mark stays 0 until the helper sets it.
  const size_t bytes = r.Bytes() + 1;
  // The rows file is sealed at its size: whatever the helper does to it, the mapping read
  // here stays backed.
  if (in.fd < 0 || out.fd < 0 || !Fill(in.fd, data, size) || ftruncate(out.fd, off_t(bytes)) != 0 ||
      fcntl(out.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return false;
  plat::HelperLaunch launch;
  launch.name = "pellcore-jxr-copy";
  launch.input = FormatCopyRequest(r);
  launch.descriptors = {in.fd, out.fd};
  launch.cpuSeconds = CopyCpuSeconds(macroblocks);
  launch.stop = [token] { return IsStale(token); };
  const plat::HelperOutcome o = plat::RunHelper(launch);
  // Exit code 0 and Reaped go on to the mark. A non-zero exit shares the logging of the ends not
  // named here, while a stop asked for by the token fails without a log line.
  switch (o.end) {
    case plat::HelperEnd::Exited:
      if (o.exitCode == 0) break;
      [[fallthrough]];
    default:
      perf::Log("jxr", "copy helper stopped: %s%s", plat::DescribeHelperEnd(launch, o).c_str(),
                HelperText(o.diagnostics).c_str());
      return false;
    case plat::HelperEnd::Reaped: break;  // the mark alone tells
    case plat::HelperEnd::Stopped: return false;
    case plat::HelperEnd::NotStarted: perf::Log("jxr", "copy helper %s", o.why.c_str()); return false;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, out.fd, 0);
  if (p == MAP_FAILED) return false;
  // Handed to rows before the mark is tested, so its destructor unmaps the memory when the mark is
  // missing too.
  rows.p = static_cast<uint8_t*>(p);
  rows.n = bytes;
  return rows.p[bytes - 1] == 1;
}

// The channel count has to agree with the colour format the codestream names; formats not listed
// are refused.
bool PlaneHeaderLooksSane(COLORFORMAT cf, size_t channels) {
  switch (cf) {
    case Y_ONLY: return channels == 1;
    case YUV_420:
    case YUV_422:
    case YUV_444: return channels == 3;
    case CMYK: return channels == 4;
    case NCOMPONENT: return channels >= 1 && channels <= 16;
    default: return false;
  }
}

bool TilesLookSane(const CWMIStrCodecParam& scp, size_t width, size_t height) {
  return TileTableLooksSane(scp.cNumOfSliceMinus1V, scp.uiTileX, scp.cNumOfSliceMinus1H, scp.uiTileY, width, height);
}

// The alpha plane is a codestream of its own inside the file, so its header is read through a
// second stream that starts at the alpha offset. It must pass the same plane and tile tests as the
// main one and have the picture's exact size. An offset of 0 counts as no plane at all.
bool AlphaStreamLooksSane(const uint8_t* data, size_t size, PKImageDecode* d) {
  const size_t offset = d->WMP.wmiDEMisc.uAlphaOffset;
  if (offset == 0 || offset >= size) return false;
  WMPStream* stream = nullptr;
  if (CreateWS_Memory(&stream, const_cast<uint8_t*>(data) + offset, size - offset) != WMP_errSuccess || !stream)
    return false;
  auto info = std::make_unique<CWMImageInfo>();
  auto scp = std::make_unique<CWMIStrCodecParam>();
  std::memset(info.get(), 0, sizeof(CWMImageInfo));
  std::memset(scp.get(), 0, sizeof(CWMIStrCodecParam));
  scp->pWStream = stream;
  scp->cbStream = size - offset;
  const bool ok = ImageStrDecGetInfo(info.get(), scp.get()) == ICERR_OK &&
                  PlaneHeaderLooksSane(scp->cfColorFormat, scp->cChannel) &&
                  TilesLookSane(*scp, info->cWidth, info->cHeight) && info->cWidth == d->WMP.wmiI.cWidth &&
                  info->cHeight == d->WMP.wmiI.cHeight;
  // Reached whether the tests passed or not, which is why they are gathered into one value instead
  // of returning early.
  stream->Close(&stream);
  return ok;
}

uint8_t Hi(const uint8_t* p) { return p[1]; }  // high byte of a little-endian 16-bit sample

// Encodes linear light through a table indexed 0 to 16383: 0.5 becomes 8191.5 + 0.5, index 8192.
// The first test is written negated so that NaN, which fails every comparison, gives 0 instead of
// reaching the index.
uint8_t LinearToByte(float x, const uint8_t* srgb) {
  if (!(x > 0.0f)) return 0;
  if (x >= 1.0f) return 255;
  return srgb[int(x * 16383.0f + 0.5f)];
}

int16_t S16(const uint8_t* p) { return int16_t(plat::bytes::Le16(p)); }
int32_t S32(const uint8_t* p) { return int32_t(plat::bytes::Le32(p)); }

// Turns decoded rows into B G R A bytes, keeping the alpha as the file has it. straightAlpha is
// set once a pixel that is not opaque turns up in a format that is not premultiplied; otherwise
// DecodeJxr skips its premultiply pass.
bool ConvertSdrRows(const Format& f, const uint8_t* src, size_t stride, uint32_t w, uint32_t h, bool blackWhite,
                    uint8_t* out, bool& straightAlpha, const CancelToken* token) {
  const uint8_t* srgb = hdr::SrgbEncodeLut();
  const float* halves = hdr::HalfToFloatTable();
  // The 1-bit format would give 0 here; its case reads bits from the row start s and does not use
  // p.
  const uint32_t bytes = std::max<uint32_t>(1, f.bitsPerPixel / 8);
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 64 == 0 && IsStale(token)) return false;
    const uint8_t* s = src + y * stride;
    uint8_t* d = out + size_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x, d += 4) {
      const uint8_t* p = s + size_t(x) * bytes;
      uint8_t b = 0, g = 0, r = 0, a = 255;
      switch (f.kind) {
        case 0: b = p[0], g = p[1], r = p[2]; break;
        case 1: r = p[0], g = p[1], b = p[2]; break;
        case 2: b = p[0], g = p[1], r = p[2]; break;
        case 3: r = p[0], g = p[1], b = p[2]; break;
        case 4: case 6: b = p[0], g = p[1], r = p[2], a = p[3]; break;
        case 5: case 7: r = p[0], g = p[1], b = p[2], a = p[3]; break;
        case 8: r = g = b = p[0]; break;
        case 9: r = g = b = Hi(p); break;
        case 10: {
          // The leftmost pixel is the top bit of its byte: pixel 10 is bit 5 of byte 1. A set bit
          // is white unless blackWhite reverses the meaning.
          const bool bit = (s[x / 8] >> (7 - x % 8)) & 1;
          r = g = b = (bit != blackWhite) ? 255 : 0;
          break;
        }
        // 16-bit samples keep their high byte, so 0x80FF becomes 0x80.
        case 11: r = Hi(p), g = Hi(p + 2), b = Hi(p + 4); break;
        case 12: case 13: r = Hi(p), g = Hi(p + 2), b = Hi(p + 4), a = Hi(p + 6); break;
        case 14: case 15: {
          const uint32_t v = uint32_t(p[0] | p[1] << 8);
          const uint32_t b5 = v & 31;
          // Repeating the top bits in the low ones stretches 5 bits over the full byte range: 31
          // gives 255 and 16 gives 132. A plain shift would stop at 248.
          b = uint8_t(b5 << 3 | b5 >> 2);
          if (f.kind == 14) {
            const uint32_t g5 = v >> 5 & 31, r5 = v >> 10 & 31;
            g = uint8_t(g5 << 3 | g5 >> 2), r = uint8_t(r5 << 3 | r5 >> 2);
          } else {
            // Green has 6 bits in this layout, which moves red up by one; 63 << 2 | 63 >> 4 is
            // again 255.
            const uint32_t g6 = v >> 5 & 63, r5 = v >> 11 & 31;
            g = uint8_t(g6 << 2 | g6 >> 4), r = uint8_t(r5 << 3 | r5 >> 2);
          }
          break;
        }
        case 16: {
          const uint32_t v = uint32_t(S32(p));
          // Each colour has 10 bits, blue lowest, and drops its low two: the shifts are 0, 10 and
          // 20, plus 2.
          b = uint8_t(v >> 2 & 255), g = uint8_t(v >> 12 & 255), r = uint8_t(v >> 22 & 255);
          break;
        }
        case 17: case 19: case 18: case 20: {
          const bool wide = f.kind == 18 || f.kind == 20;
          auto at = [&](int i) { return wide ? Hi(p + 2 * i) : p[i]; };
          // Inks are turned into light and scaled by what black lets through: no cyan with black
          // at 55 gives k = 200 and red 255 * 200 / 255 = 200. The fifth sample, where the format
          // has one, is the alpha.
          const uint32_t k = 255 - at(3);
          r = uint8_t((255 - at(0)) * k / 255), g = uint8_t((255 - at(1)) * k / 255), b = uint8_t((255 - at(2)) * k / 255);
          if (f.kind == 19 || f.kind == 20) a = at(4);
          break;
        }
        case 21: r = g = b = LinearToByte(halves[uint32_t(p[0] | p[1] << 8)], srgb); break;
        // Divides by 2^13, and the next case by 2^24, to undo the fixed point: 4096 / 8192 is 0.5.
        // Values outside 0 to 1 are clipped by LinearToByte.
        case 22: r = g = b = LinearToByte(float(S16(p)) / 8192.0f, srgb); break;
        case 23: r = g = b = LinearToByte(float(S32(p)) / 16777216.0f, srgb); break;
        case 24: {
          float v;
          std::memcpy(&v, p, 4);
          r = g = b = LinearToByte(v, srgb);
          break;
        }
        default: break;
      }
      d[0] = b, d[1] = g, d[2] = r, d[3] = a;
      if (a < 255 && !f.premultiplied && f.hasAlpha) straightAlpha = true;
    }
  }
  return true;
}

// What HdrRow needs to unpack a row, with one scratch row that is reused. src points into the
// mapped helper output, which must stay mapped as long as this is in use.
struct HdrRows {
  const uint8_t* src;
  size_t stride;
  uint32_t width, bytesPerPixel, channels, numeric;
  const float* halves;
  std::vector<float> row;
};

// Unpacks row y into channels floats a pixel, so c->row must already hold width x channels values.
// The returned pointer is good until the next call, which overwrites the same buffer. The untyped
// context lets BuildSideChannel take this as a callback, while TonemapRows calls it directly.
const float* HdrRow(void* context, uint32_t y) {
  auto* c = static_cast<HdrRows*>(context);
  const uint8_t* s = c->src + y * c->stride;
  float* d = c->row.data();
  // The source advances by the stored pixel size and not by the channels read, so 128-bit RGB uses
  // 12 of its 16 bytes and skips the rest.
  for (uint32_t x = 0; x < c->width; ++x, s += c->bytesPerPixel) {
    for (uint32_t k = 0; k < c->channels; ++k) {
      float v = 0.0f;
      switch (c->numeric) {
        case 0: std::memcpy(&v, s + 4 * k, 4); break;
        case 1: v = c->halves[uint32_t(s[2 * k] | s[2 * k + 1] << 8)]; break;
        // Three mantissas share the exponent in the fourth byte; 136 is the bias of 128 plus the 8
        // mantissa bits. Mantissa 127 with exponent 129 gives 127.5 / 128, about 0.996. Exponent 0
        // means black.
        case 2: v = s[3] == 0 ? 0.0f : (float(s[k]) + 0.5f) * std::ldexp(1.0f, int(s[3]) - 136); break;
        case 3: v = float(S16(s + 2 * k)) * (1.0f / 8192.0f); break;
        default: v = float(S32(s + 4 * k)) * (1.0f / 16777216.0f); break;
      }
      *d++ = v;
    }
  }
  return c->row.data();
}

// Tonemaps scene-linear rows to 8-bit colour with straight alpha. It reads at least three samples
// a pixel, which holds because every kind 25 format has 3 or 4 channels.
bool TonemapRows(const Format& f, HdrRows& rows, uint32_t h, uint8_t* out, bool& straightAlpha,
                 const CancelToken* token) {
  const uint32_t w = rows.width;
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 64 == 0 && IsStale(token)) return false;
    const float* s = HdrRow(&rows, y);
    uint8_t* d = out + size_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x, s += f.channels, d += 4) {
      float r = s[0], g = s[1], b = s[2];
      uint8_t a = 255;
      if (f.channels == 4) {
        float alpha = s[3];
        // A negative, NaN or infinite alpha makes the pixel transparent black, which keeps such
        // values out of the division and the byte conversion below.
        if (!(alpha >= 0.0f) || std::isinf(alpha)) alpha = 0.0f, r = g = b = 0.0f;
        const float c = std::min(alpha, 1.0f);
        // The tone curve is not linear, so it needs the colour without its alpha: 0.25 stored at
        // alpha 0.5 is tonemapped as 0.5. At alpha 0 there is nothing to recover, and dividing
        // would give infinities or NaN.
        if (f.premultiplied) {
          if (c > 0.0f)
            r /= c, g /= c, b /= c;
          else
            r = g = b = 0.0f;
        }
        a = uint8_t(std::floor(c * 255.0f + 0.5f));
        // Set for premultiplied formats as well, unlike in ConvertSdrRows: their colours were
        // divided above, so they need premultiplying again.
        if (a < 255) straightAlpha = true;
      }
      hdr::TonemapSceneLinearToBgrRwtmo(r, g, b, d);
      d[3] = a;
    }
  }
  return true;
}

// Asks for the size of the colour profile with a null buffer, then fetches it. A profile that is
// empty or over 16 MiB, a failed allocation or a failed read gives false, and the caller then
// passes no matrix on.
bool ContainerGamut(PKImageDecode* d, float matrix[9]) {
  U32 size = 0;
  if (d->GetColorContext(d, nullptr, &size) != WMP_errSuccess || size < 1 || size > 16777216) return false;
  std::vector<uint8_t> icc;
  try {
    icc.assign(size, 0);
  } catch (...) {
    return false;
  }
  if (d->GetColorContext(d, icc.data(), &size) != WMP_errSuccess) return false;
  return hdr::IccToBt709Matrix(icc.data(), icc.size(), matrix);
}

}  // namespace

// Walks the first image directory before jxrlib opens the file, checking that the table of entries
// lies inside the data and that each entry passes its own tests.
bool ContainerLooksSane(const uint8_t* data, size_t size) {
  if (!plat::formats::sig::IsJpegXr(data, size)) return false;
  auto le16 = [&](size_t at) { return uint32_t(data[at] | data[at + 1] << 8); };
  auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  const uint64_t ifd = le32(4);
  // Leaves room for the two-byte entry count. The order matters: with this true, size - ifd - 2
  // below cannot wrap around.
  if (ifd > size - 2) return false;
  const uint64_t entries = le16(size_t(ifd));
  if (entries * 12 > size - ifd - 2) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes: tag at 0, type at 2, count at 4, value or offset at 8. With the
    // directory at 32, the second entry starts at 32 + 2 + 12 = 46.
    const size_t e = size_t(ifd + 2 + i * 12);
    // jxrlib asserts (and so aborts the process) on an orientation beyond its table.
    if (le16(e) == 0xBC02 && le32(e + 8) > 7) return false;
    if (!DescriptiveEntryLooksSane(data, size, le16(e), le16(e + 2), le32(e + 4), le32(e + 8))) return false;
  }
  return true;
}

bool DescriptiveEntryLooksSane(const uint8_t* data, size_t size, uint32_t tag, uint32_t type, uint32_t count,
                               uint32_t value) {
  enum Kind { kText, kPageNumber, kRating, kCaption };
  Kind kind;
  switch (tag) {
    case 0x010D: case 0x010E: case 0x010F: case 0x0110: case 0x011D: case 0x0131: case 0x0132: case 0x013B:
    case 0x013C: case 0x8298: kind = kText; break;
    case 0x0129: kind = kPageNumber; break;
    case 0x4746: case 0x4749: kind = kRating; break;
    case 0x9C9B: kind = kCaption; break;
    default: return true;  // not descriptive metadata: jxrlib reads it as it needs
  }
  // The value's bytes: in the entry when they fit its four, else at the offset, inside the data.
  const uint64_t unit = type == 3 ? 2 : 1;
  // Taken in 64 bits, since a count near 2^32 times 2 would wrap. A type of another width is
  // counted at one byte a unit here, and the switch at the end refuses it by its type.
  const uint64_t bytes = uint64_t(count) * unit;
  uint8_t inline_[4];
  const uint8_t* v = inline_;
  if (bytes <= 4) {
    // Rebuilds the entry's bytes in file order, lowest first: 0x00434241 becomes "ABC" and its
    // NUL, good text for a count of 4.
    for (int i = 0; i < 4; ++i) inline_[i] = uint8_t(value >> (8 * i));
  } else {
    // value is compared with size first, so the subtraction cannot wrap.
    if (value > size || bytes > size - value) return false;
    v = data + value;
  }
  // In the text cases the count is tested ahead of the last bytes, because an empty value would
  // index before its start.
  switch (kind) {
    // ASCII ends with its NUL.
    case kText: return type == 2 && count >= 1 && v[bytes - 1] == 0;
    // Two SHORTs: the page and the page count.
    case kPageNumber: return type == 3 && count == 2;
    case kRating: return type == 3 && count == 1;
    // UTF-16 text in BYTE or UNDEFINED units, ending with its NUL unit.
    case kCaption: return (type == 1 || type == 7) && count >= 2 && count % 2 == 0 && v[bytes - 1] == 0 && v[bytes - 2] == 0;
  }
  return false;
}

// v and h are the numbers of tile columns and rows less one, so entries 1 to v and 1 to h are
// looked at. Positions may repeat but not go back, and must lie below the limit in macroblocks.
bool TileTableLooksSane(uint64_t v, const uint32_t* tileX, uint64_t h, const uint32_t* tileY, uint64_t width,
                        uint64_t height) {
  // For a width of 100 this is 241 / 16 = 15, so v may be at most 14.
  const uint64_t mbW = (width + 141) / 16, mbH = (height + 141) / 16;
  if (v > 4095 || h > 4095 || v >= mbW || h >= mbH) return false;
  for (uint64_t i = 1; i <= v; ++i)
    if (tileX[i] < tileX[i - 1] || tileX[i] >= mbW) return false;
  for (uint64_t i = 1; i <= h; ++i)
    if (tileY[i] < tileY[i - 1] || tileY[i] >= mbH) return false;
  return true;
}

// Counts blocks of 16 x 16 pixels, with a partly filled one counted whole: 100 x 50 gives 7 x 4 =
// 28.
uint64_t Macroblocks(uint64_t width, uint64_t height) { return ((width + 15) / 16) * ((height + 15) / 16); }

// Allows at most one macroblock for each bit of data: 300 bytes can stand for 2400. The first test
// keeps bytes * 8 from overflowing.
bool PlaneFitsData(uint64_t width, uint64_t height, uint64_t bytes) {
  return bytes <= UINT64_MAX / 8 && Macroblocks(width, height) <= bytes * 8;
}

namespace {
// Zero means no override. Atomic, since a test may set it while another thread decodes.
std::atomic<uint32_t> g_copyCpuSecondsForTest{0};
}

void SetCopyCpuSecondsForTest(uint32_t seconds) { g_copyCpuSecondsForTest = seconds; }

// Ten seconds, plus one for every full 10000 macroblocks, up to a day: 4000 x 3000 has 250 x 188 =
// 47000, which gives 14 seconds.
uint32_t CopyCpuSeconds(uint64_t macroblocks) {
  if (const uint32_t s = g_copyCpuSecondsForTest) return s;
  // jxrlib takes about 20 us a macroblock for a lossless photo at full size: five times that.
  return uint32_t(std::min<uint64_t>(10 + macroblocks / 10000, 86400));
}

// Maps jxrlib's orientation number to the Exif one by table, so 1 becomes 4. Zero, a number past
// the table or an orientation the container does not state gives 1, upright.
uint32_t JxrOrientationToExif(bool stated, uint32_t value) {
  static constexpr uint32_t kExif[8] = {1, 4, 2, 3, 6, 7, 5, 8};
  return stated && value >= 1 && value <= 7 ? kExif[value] : 1;
}

// Chooses the final size, then the power-of-two reduction to decode at, preferring the strongest
// one whose sides still reach the target, so that the scaler only shrinks. For 4000 x 3000 into
// 1000 x 1000 the target is 1000 x 750; shift 2 gives just that and shift 3 only 500 x 375, so 2
// is taken.
JxrPlan PlanJxrDecode(uint32_t width, uint32_t height, uint32_t bpp, uint32_t maxW, uint32_t maxH, uint64_t budget,
                      bool hdrFull) {
  JxrPlan p;
  double scale = 1.0;
  if (maxW != 0 && maxH != 0 && (width > maxW || height > maxH))
    scale = std::min(double(maxW) / width, double(maxH) / height);
  // A budget of 0 means no limit; any other is held just under 2 GiB.
  const uint64_t limit = budget ? std::min<uint64_t>(budget, 0x7FFF0000) : 0;
  if (limit) {
    const double bytes = (width * scale) * (height * scale) * 4.0;
    // Bytes grow with the square of the scale, hence the root: four times over the limit halves
    // each side.
    if (bytes > double(limit)) scale *= std::sqrt(double(limit) / bytes);
  }
  // Truncation can reach 0 for a thin picture: 10000 x 2 into 100 x 100 gives a height of 0.02,
  // held to 1.
  p.targetW = std::max<uint32_t>(1, uint32_t(width * scale));
  p.targetH = std::max<uint32_t>(1, uint32_t(height * scale));
  auto fitsAt = [&](uint32_t s) {
    const uint64_t w = Ceil(width, s), h = Ceil(height, s);
    return PackedBytes(w, h, bpp) <= kMaxPackedBytes && (!limit || w * h * 4 <= limit);
  };
  uint32_t s = 0;
  // For HDR the decode stays at full size, because the side channel is built from unreduced rows;
  // the target may still be smaller and is met by scaling.
  if (!hdrFull) {
    s = 4;
    for (uint32_t k = 0; k < 4; ++k)
      if (Ceil(width, k + 1) < p.targetW || Ceil(height, k + 1) < p.targetH) {
        s = k;
        break;
      }
    // Memory wins over sharpness: the reduction grows until the rows fit, even if they then fall
    // short of the target. It can end at 4 without that size having been tested, so DecodeJxr
    // tests the packed size again.
    if (s < 4) {
      while (s <= 3 && !fitsAt(s)) ++s;
    }
  }
  p.shift = s;
  p.decodedW = uint32_t(Ceil(width, s));
  p.decodedH = uint32_t(Ceil(height, s));
  return p;
}

bool DecodeJxr(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
               const CancelToken* token) {
  if (!plat::formats::sig::IsJpegXr(data, size) || IsStale(token)) return false;
  if (!ContainerLooksSane(data, size)) {
    perf::Log("jxr", "bad container %zuKB", size / 1024);
    return false;
  }
  const double t0 = QpcNowMs();
  Session session;
  if (CreateWS_Memory(&session.stream, const_cast<uint8_t*>(data), size) != WMP_errSuccess || !session.stream)
    return false;
  if (PKImageDecode_Create_WMP(&session.decoder) != WMP_errSuccess || !session.decoder) return false;
  PKImageDecode* d = session.decoder;
  if (d->Initialize(d, session.stream) != WMP_errSuccess) {
    perf::Log("jxr", "initialize fail %zuKB", size / 1024);
    return false;
  }
  PKPixelFormatGUID guid;
  if (d->GetPixelFormat(d, &guid) != WMP_errSuccess) return false;
  const Format* f = nullptr;
  for (const Format& row : kFormats)
    if (std::memcmp(row.guid, &guid, sizeof guid) == 0) {
      f = &row;
      break;
    }
  PKPixelInfo info{};
  info.pGUIDPixFmt = &guid;
  // The table's bit count must match jxrlib's, because the stride and the pixel steps of the
  // conversion are derived from it.
  if (!f || PixelFormatLookup(&info, LOOKUP_FORWARD) != WMP_errSuccess || info.cbitUnit != f->bitsPerPixel) {
    perf::Log("jxr", "unsupported pixel format {%08X-%04X-%04X-..%02X}", unsigned(guid.Data1), unsigned(guid.Data2),
              unsigned(guid.Data3), unsigned(guid.Data4[7]));
    return false;
  }
  // The container names the pixel form and the codestream has its own; were they to differ, the
  // rows would not have the layout that kind stands for.
  if (d->WMP.wmiI.cfColorFormat != info.cfColorFormat || d->WMP.wmiI.bdBitDepth != info.bdBitDepth) {
    perf::Log("jxr", "codestream format %u/%u != container %u/%u", unsigned(d->WMP.wmiI.cfColorFormat),
              unsigned(d->WMP.wmiI.bdBitDepth), unsigned(info.cfColorFormat), unsigned(info.bdBitDepth));
    return false;
  }
  const size_t w0 = d->WMP.wmiI.cWidth, h0 = d->WMP.wmiI.cHeight;
  if (w0 < 1 || h0 < 1 || w0 > kMaxSide || h0 > kMaxSide) return false;
  const uint32_t width = uint32_t(w0), height = uint32_t(h0);
  const CWMIStrCodecParam& scp = d->WMP.wmiSCP;
  if (!TilesLookSane(scp, width, height) || !PlaneHeaderLooksSane(scp.cfColorFormat, scp.cChannel)) {
    perf::Log("jxr", "bad codestream header %ux%u (%u x %u slices, %zu ch)", width, height,
              unsigned(scp.cNumOfSliceMinus1V + 1), unsigned(scp.cNumOfSliceMinus1H + 1), size_t(scp.cChannel));
    return false;
  }
  // The planes the container names must lie inside the data: jxrlib decodes a cut plane as
  // if the rest were zeros. JxrEncApp writes the whole file's size as the alpha plane's
  // byte count, which is taken as "up to the end".
  const WmpDEMisc& misc = d->WMP.wmiDEMisc;
  // Offset and count are added in 64 bits, since two 32-bit values could wrap to a small sum that
  // seems to fit.
  const bool alphaCut = d->WMP.bHasAlpha && misc.uAlphaByteCount != size &&
                        uint64_t(misc.uAlphaOffset) + misc.uAlphaByteCount > size;
  if (uint64_t(misc.uImageOffset) + misc.uImageByteCount > size || alphaCut) {
    perf::Log("jxr", "planes outside the data %ux%u", width, height);
    return false;
  }
  // True when alpha is coded as a separate plane. That plane gets its own header and size checks
  // and doubles the macroblocks counted for the helper's CPU time.
  const bool alphaPlane = f->hasAlpha && d->WMP.bHasAlpha;
  if (alphaPlane && !AlphaStreamLooksSane(data, size, d)) {
    perf::Log("jxr", "bad alpha codestream %ux%u", width, height);
    return false;
  }
  // jxrlib does not stop where the data ends: it decodes every macroblock the header claims
  // from whatever its reader hands it past the end, which for a 300-byte file is half a minute.
  // Each macroblock codes at least one bit in every plane, so more macroblocks than a plane's
  // bits up to the end of the data (where it may run on into the next plane) is a cut file.
  if (!PlaneFitsData(width, height, size - misc.uImageOffset) ||
      (alphaPlane && !PlaneFitsData(width, height, size - misc.uAlphaOffset))) {
    perf::Log("jxr", "more macroblocks than the data holds %ux%u in %zu bytes", width, height, size);
    return false;
  }
  const uint32_t orientation = JxrOrientationToExif(d->WMP.fOrientationFromContainer != 0,
                                                    uint32_t(d->WMP.oOrientationFromContainer));

  const uint64_t budget = ImageDecodeBudgetBytes();
  const uint64_t limit = budget ? std::min<uint64_t>(budget, 0x7FFF0000) : 0;
  // Whether the picture fits at full size. HDR depends on it, since it rules out a reduced decode;
  // a picture that does not fit goes the ordinary way.
  const bool fits = PackedBytes(width, height, f->bitsPerPixel) <= kMaxPackedBytes &&
                    SafeCalcImageBuffer(width, height) != 0 && (!limit || uint64_t(width) * height * 4 <= limit);
  const bool hdr = mode != ScaleMode::Thumbnail && f->kind == kHdrKind && hdr::GateEnabled() && fits &&
                   width <= kMaxHdrSide && height <= kMaxHdrSide;
  const JxrPlan plan = PlanJxrDecode(width, height, f->bitsPerPixel, maxW, maxH, budget, hdr);
  const uint32_t dw = plan.decodedW, dh = plan.decodedH;
  if (PackedBytes(dw, dh, f->bitsPerPixel) > kMaxPackedBytes || SafeCalcImageBuffer(dw, dh) == 0) {
    perf::Log("jxr", "too large %ux%u (shift %u)", width, height, plan.shift);
    return false;
  }

  // Rows round up to whole bytes, then to a multiple of 16: 101 pixels of 24 bits are 303 bytes,
  // stored in 304.
  const size_t stride = ((size_t(dw) * f->bitsPerPixel + 7) / 8 + 15) / 16 * 16;
  if (stride > UINT32_MAX) return false;
  CopyRequest request;
  request.decodedW = dw;
  request.decodedH = dh;
  request.colorFormat = uint32_t(info.cfColorFormat);
  request.bitDepth = uint32_t(info.bdBitDepth);
  request.bitsPerUnit = f->bitsPerPixel;
  request.alphaMode = f->hasAlpha ? 2 : 0;
  request.stride = uint32_t(stride);
  // Must outlive rows, which reads from this mapping during conversion and again for the side
  // channel.
  DecodedRows decoded;
  const double tCopy = QpcNowMs();
  if (!CopyInHelper(data, size, request, Macroblocks(width, height) * (alphaPlane ? 2 : 1), token, decoded)) {
    perf::Log("jxr", "copy fail %ux%u shift %u", width, height, plan.shift);
    return false;
  }
  const double copyMs = QpcNowMs() - tCopy;
  if (IsStale(token)) return false;

  const uint64_t outBytes = SafeCalcImageBuffer(dw, dh);
  SharedBytes px = AllocateSharedBytes(size_t(outBytes));
  if (!px) return false;
  const double tConvert = QpcNowMs();
  bool straightAlpha = false;
  HdrRows rows{decoded.p, stride, dw, f->bitsPerPixel / 8, f->channels, f->numeric, hdr::HalfToFloatTable(), {}};
  if (f->kind == kHdrKind) {
    try {
      // Sized here for the HDR kind alone; the other kinds do not call HdrRow.
      rows.row.assign(size_t(dw) * f->channels, 0.0f);
    } catch (...) {
      return false;
    }
    if (!TonemapRows(*f, rows, dh, px.get(), straightAlpha, token)) return false;
  } else if (!ConvertSdrRows(*f, decoded.p, stride, dw, dh, d->WMP.wmiSCP.bBlackWhite != 0, px.get(),
                             straightAlpha, token)) {
    return false;
  }
  // Done before scaling: averaging straight colours would let those of transparent pixels bleed
  // into visible edges.
  if (straightAlpha) libyuv::ARGBAttenuate(px.get(), int(dw * 4), px.get(), int(dw * 4), int(dw), int(dh));

  ImageData image;
  uint32_t ow = dw, oh = dh;
  if (plan.targetW < dw || plan.targetH < dh) {
    // The decoded size can be below the target on a side when the plan had to shrink it, so the
    // smaller is taken and nothing is enlarged.
    ow = std::min(plan.targetW, dw);
    oh = std::min(plan.targetH, dh);
    SharedBytes scaled = AllocateSharedBytes(size_t(SafeCalcImageBuffer(ow, oh)));
    if (!scaled) return false;
    // High-quality box averaging, bilinear for the plain fit mode.
    const auto quality = mode == ScaleMode::Fit ? plat::InterpolationQuality::kMedium : plat::InterpolationQuality::kHigh;
    if (!plat::ScaleBgra8(px.get(), size_t(dw) * 4, dw, dh, scaled.get(), size_t(ow) * 4, ow, oh, quality)) return false;
    px = std::move(scaled);
  }
  const double convertMs = QpcNowMs() - tConvert;
  image.pixels = std::move(px);
  image.width = ow;
  image.height = oh;
  image.stride = ow * 4;
  image.originalWidth = width;
  image.originalHeight = height;
  // The pixels are left unturned; the Exif value travels with the image, and the helper is told to
  // apply no orientation either.
  image.orientation = orientation;
  image.animated = false;
  bool side = false;
  // Reads the decoded rows a second time through HdrRow, because the 8-bit pixels have lost the
  // range above white. The rows must be full size, hence shift 0. If no side channel comes of it,
  // the image is still delivered without one.
  if (hdr && plan.shift == 0) {
    if (IsStale(token)) return false;
    float matrix[9];
    const bool gamut = ContainerGamut(d, matrix);
    side = hdr::BuildSideChannel(image, width, height, f->channels, HdrRow, &rows, gamut ? matrix : nullptr,
                                 hdr::MaxDisplayBoost(), !f->premultiplied, "jxr-hdr", token);
  }
  if (IsStale(token)) return false;
  perf::Log("jxr", "%ux%u bpp %u shift %u -> %ux%u orient %d decode %.1fms convert %.1fms total %.1fms%s", width,
            height, f->bitsPerPixel, plan.shift, ow, oh, int(orientation), copyMs, convertMs, QpcNowMs() - t0,
            side ? " hdr" : "");
  out = std::move(image);
  return true;
}

}  // namespace pellcore::macjxr
