/*
 * Builds small BPG files for the decoder tests by encoding raw planes with the x265 command-line
 * tool and repacking its HEVC stream. MakeBpg drives the path: each plane set is encoded to a byte
 * stream, the sequence parameter set is cut down to a short header, the slices are copied with a
 * new layer number, and MuxBpg joins the parts behind the file header. An empty vector is the
 * failure signal from encoding and header reduction, and MakeBpg passes it on.
 */
#include "tests/core/decoders/BpgWriter.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace dectest {

namespace {

// Writes seven bits per byte, highest group first, with the top bit set on all but the last byte:
// 300 becomes 0x82 0x2C. Zero still takes one byte, and the limit of five groups keeps the shift
// at 28 or less.
void PutUe7(std::vector<uint8_t>& out, uint32_t v) {
  int groups = 1;
  while (groups < 5 && (v >> (7 * groups)) != 0) ++groups;
  for (int g = groups - 1; g >= 0; --g) out.push_back(uint8_t(((v >> (7 * g)) & 0x7F) | (g ? 0x80 : 0)));
}

struct Nal {
  size_t begin, end;  // the NAL header to the last byte
};

// Splits the stream at its 00 00 01 start codes. The extra zero of a four-byte start code lands at
// the end of the previous unit, where the trailing-zero trim removes it.
std::vector<Nal> NalsOf(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<Nal> nals;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;
    nals.push_back({starts[k], end});
  }
  return nals;
}

uint32_t TypeOf(const std::vector<uint8_t>& s, const Nal& n) { return (s[n.begin] >> 1) & 63; }

class Reader {
 public:
  explicit Reader(std::vector<uint8_t> rbsp) : b_(std::move(rbsp)) {}
  // Bits come highest first, and reading past the end yields zeros. With n above 32 the early bits
  // shift out of v, which is harmless where the call only skips.
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++p_) v = v << 1 | (p_ / 8 < b_.size() ? (b_[p_ / 8] >> (7 - p_ % 8)) & 1 : 0);
    return v;
  }
  // Exp-Golomb: 00101 has two leading zeros, so the result is 3 plus the next two bits (01), which
  // is 4. The cap of 31 ends the loop on exhausted data, where each bit reads as zero.
  uint32_t Ue() {
    int z = 0;
    while (z < 31 && U(1) == 0) ++z;
    return (1u << z) - 1 + U(z);
  }

 private:
  std::vector<uint8_t> b_;
  size_t p_ = 0;
};

class Writer {
 public:
  void U(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  // The inverse of Reader::Ue: 4 gives x = 5, so two zeros and then 101. Reader::Ue returns at
  // most 2^32 - 2, so for its values x is not zero and the search for the top bit ends.
  void Ue(uint32_t v) {
    const uint32_t x = v + 1;
    int n = 31;
    while (!((x >> n) & 1)) --n;
    U(0, n);
    U(x, n + 1);
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8);
    for (size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= uint8_t(bits_[i] << (7 - i % 8));
    return out;
  }

 private:
  std::vector<int> bits_;
};

// Skips the two-byte unit header and drops the 3 that follows two zeros, so 00 00 03 01 reads as
// 00 00 01. Without this the bit positions after such a byte would be off by eight.
std::vector<uint8_t> Unescape(const std::vector<uint8_t>& s, const Nal& n) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = n.begin + 2; i < n.end; ++i) {
    if (zeros >= 2 && s[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(s[i]);
    zeros = s[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> EncodeHevc(const std::filesystem::path& dir, uint32_t width, uint32_t height, const char* chroma,
                                const std::vector<uint8_t>& yuv, int qp) {
  {
    // The inner scope closes the stream, so the planes are on disk before x265 starts.
    std::ofstream f(dir / "in.yuv", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(yuv.data()), std::streamsize(yuv.size()));
  }
  std::error_code ec;
  // An output left by an earlier call must not pass for this one's; the error code keeps a missing
  // file from throwing.
  std::filesystem::remove(dir / "out.hevc", ec);
  const std::string command = "cd '" + dir.string() + "' && x265 --input in.yuv --input-res " + std::to_string(width) +
                              "x" + std::to_string(height) + " --input-csp " + chroma +
                              " --fps 25 --frames 1 --preset ultrafast --psy-rd 0 --qp " + std::to_string(qp) +
                              " --no-info --output out.hevc >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream f(dir / "out.hevc", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Walks the first sequence parameter set field by field, since variable-length codes allow no
// jumping, and copies only what the short header keeps. Streams with features that header cannot
// express give an empty result.
std::vector<uint8_t> CompactHevcHeader(const std::vector<uint8_t>& s) {
  // The container implies one picture parameter set: x265's must be it.
  for (const Nal& n : NalsOf(s))
    if (TypeOf(s, n) == 34 && Unescape(s, n) != std::vector<uint8_t>{0xC0, 0x71, 0x81, 0x12}) return {};
  for (const Nal& n : NalsOf(s)) {
    if (TypeOf(s, n) != 33) continue;
    Reader r(Unescape(s, n));
    r.U(4);
    // More sub-layers would add fields to the profile block, and the fixed skip of 96 bits would
    // lose its place.
    if (r.U(3) != 0) return {};  // sub-layers
    r.U(1);
    r.U(96);  // general profile, tier and level
    r.Ue();
    if (r.Ue() == 3) r.U(1);
    r.Ue();
    r.Ue();
    if (r.U(1))
      for (int i = 0; i < 4; ++i) r.Ue();
    r.Ue();
    r.Ue();
    r.Ue();
    r.U(1);
    // With a single sub-layer there is one group of three values whatever the flag before it says.
    for (int i = 0; i < 3; ++i) r.Ue();
    Writer w;
    for (int i = 0; i < 4; ++i) w.Ue(r.Ue());  // coding and transform block sizes
    r.Ue();                                     // inter depth
    w.Ue(r.Ue());                               // intra depth
    if (r.U(1) != 0) return {};  // scaling lists
    r.U(1);             // asymmetric partitions (inter only)
    w.U(r.U(1), 1);     // SAO
    const uint32_t pcm = r.U(1);
    w.U(pcm, 1);
    if (pcm) {
      w.U(r.U(4), 4);
      w.U(r.U(4), 4);
      w.Ue(r.Ue());
      w.Ue(r.Ue());
      w.U(r.U(1), 1);
    }
    if (r.Ue() != 0 || r.U(1) != 0) return {};  // reference picture sets
    r.U(1);           // temporal MVP
    w.U(r.U(1), 1);   // strong intra smoothing
    w.U(0, 1);        // no extension: x265 uses none of the range-extension tools
    std::vector<uint8_t> body = w.Bytes();
    std::vector<uint8_t> out;
    PutUe7(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  return {};
}

// Parameter sets (32 to 34) and SEI units (39, 40) are dropped. The six-bit layer number straddles
// the two header bytes: layer 1 turns a second byte of 0x01 into 0x09. Payloads are copied still
// escaped, so they need no new escaping.
std::vector<uint8_t> SliceNals(const std::vector<uint8_t>& s, uint32_t layer) {
  std::vector<uint8_t> out;
  for (const Nal& n : NalsOf(s)) {
    const uint32_t type = TypeOf(s, n);
    if ((type >= 32 && type <= 34) || type == 39 || type == 40) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.push_back(uint8_t((s[n.begin] & 0x7E) | (layer >> 5)));
    out.push_back(uint8_t(((layer & 31) << 3) | (s[n.begin + 1] & 7)));
    out.insert(out.end(), s.begin() + long(n.begin) + 2, s.begin() + long(n.end));
  }
  return out;
}

std::vector<uint8_t> MuxBpg(const BpgFields& f, const std::vector<uint8_t>& alphaHeader,
                            const std::vector<uint8_t>& colourHeader, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = {'B', 'P', 'G', 0xFB};
  out.push_back(uint8_t(f.pixelFormat << 5 | uint32_t(f.alpha1) << 4 | (f.bitDepth - 8)));
  out.push_back(uint8_t(f.colorSpace << 4 | uint32_t(!f.extensions.empty()) << 3 | uint32_t(f.alpha2) << 2 |
                        uint32_t(f.limitedRange) << 1 | uint32_t(f.animation)));
  PutUe7(out, f.width);
  PutUe7(out, f.height);
  // This length covers both headers and the slices, but not the extension block written after it.
  PutUe7(out, uint32_t(alphaHeader.size() + colourHeader.size() + data.size()));
  if (!f.extensions.empty()) {
    // Collected separately because the block's total length has to precede it.
    std::vector<uint8_t> ext;
    for (const auto& [tag, bytes] : f.extensions) {
      PutUe7(ext, tag);
      PutUe7(ext, uint32_t(bytes.size()));
      ext.insert(ext.end(), bytes.begin(), bytes.end());
    }
    PutUe7(out, uint32_t(ext.size()));
    out.insert(out.end(), ext.begin(), ext.end());
  }
  out.insert(out.end(), alphaHeader.begin(), alphaHeader.end());
  out.insert(out.end(), colourHeader.begin(), colourHeader.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Both encodings use the same file names in dir, which works because the colour stream is already
// in memory when the alpha one is encoded. Alpha slices go out as layer 1, ahead of the colour
// slices in layer 0.
std::vector<uint8_t> MakeBpg(const std::filesystem::path& dir, const BpgFields& f, const BpgPlanes& p, int qp) {
  const char* chroma = f.pixelFormat == 0 ? "i400" : f.pixelFormat == 3 ? "i444" : "i420";
  std::vector<uint8_t> yuv = p.y;
  yuv.insert(yuv.end(), p.cb.begin(), p.cb.end());
  yuv.insert(yuv.end(), p.cr.begin(), p.cr.end());
  const auto colour = EncodeHevc(dir, f.width, f.height, chroma, yuv, qp);
  const auto colourHeader = CompactHevcHeader(colour);
  if (colourHeader.empty()) return {};
  std::vector<uint8_t> alphaHeader, data;
  if (f.alpha1) {
    const auto alpha = EncodeHevc(dir, f.width, f.height, "i400", p.alpha, qp);
    alphaHeader = CompactHevcHeader(alpha);
    if (alphaHeader.empty()) return {};
    data = SliceNals(alpha, 1);
  }
  const auto colourData = SliceNals(colour, 0);
  data.insert(data.end(), colourData.begin(), colourData.end());
  return MuxBpg(f, alphaHeader, colourHeader, data);
}

}  // namespace dectest
