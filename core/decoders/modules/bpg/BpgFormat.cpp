#include "core/decoders/modules/bpg/BpgFormat.h"

#include <cstring>

#include "platform/formats/PictureHeaders.h"

namespace pellcore::bpg {

namespace {

using plat::formats::ReadBpgUe7;

class BitReader {
 public:
  BitReader(const uint8_t* d, size_t size) : d_(d), bits_(uint64_t(size) * 8) {}
  bool Bit(uint32_t& v) {
    if (pos_ >= bits_) return false;
    v = (d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return true;
  }
  bool Bits(int n, uint32_t& v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t b;
      if (!Bit(b)) return false;
      v = v << 1 | b;
    }
    return true;
  }
  bool Flag(bool& f) {
    uint32_t b;
    if (!Bit(b)) return false;
    f = b != 0;
    return true;
  }
  // Exp-Golomb, at most 16 leading zeros: every field it reads is small.
  bool Ue(uint32_t& v) {
    int zeros = 0;
    for (uint32_t b = 0;; ++zeros) {
      if (!Bit(b)) return false;
      if (b) break;
      if (zeros == 16) return false;
    }
    uint32_t rest;
    if (!Bits(zeros, rest)) return false;
    v = (1u << zeros) - 1 + rest;
    return true;
  }

 private:
  const uint8_t* d_;
  uint64_t bits_;
  uint64_t pos_ = 0;
};

bool ReadHevcHeader(const uint8_t* d, size_t size, size_t& pos, HevcHeader& h) {
  uint32_t length;
  if (!ReadBpgUe7(d, size, pos, length) || length > size - pos) return false;
  BitReader r(d + pos, length);
  pos += length;
  if (!r.Ue(h.log2MinCbMinus3) || !r.Ue(h.log2DiffMaxMinCb) || !r.Ue(h.log2MinTbMinus2) ||
      !r.Ue(h.log2DiffMaxMinTb) || !r.Ue(h.maxTransformDepthIntra) || !r.Flag(h.sao) || !r.Flag(h.pcm))
    return false;
  // The limits HEVC sets: coding blocks of 8 to 64, transform blocks of 4 to 32 inside them.
  const uint32_t minCb = h.log2MinCbMinus3 + 3, maxCb = minCb + h.log2DiffMaxMinCb;
  const uint32_t minTb = h.log2MinTbMinus2 + 2, maxTb = minTb + h.log2DiffMaxMinTb;
  if (maxCb > 6 || maxTb > 5 || minTb >= minCb || maxTb > maxCb || h.maxTransformDepthIntra > maxCb - minTb)
    return false;
  if (h.pcm) {
    if (!r.Bits(4, h.pcmBitDepthLumaMinus1) || !r.Bits(4, h.pcmBitDepthChromaMinus1) || !r.Ue(h.log2MinPcmCbMinus3) ||
        !r.Ue(h.log2DiffMaxMinPcmCb) || !r.Flag(h.pcmLoopFilterDisabled))
      return false;
    if (h.log2MinPcmCbMinus3 + 3 + h.log2DiffMaxMinPcmCb > 5) return false;
  }
  bool extension = false;
  if (!r.Flag(h.strongIntraSmoothing) || !r.Flag(extension)) return false;
  if (extension) {
    uint32_t seven;
    if (!r.Flag(h.rangeExtension) || !r.Bits(7, seven)) return false;
    if (h.rangeExtension && !r.Bits(9, h.rangeExtensionBits)) return false;
  }
  return true;
}

class BitWriter {
 public:
  void Bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Bit(uint32_t b) {
    cur_ = uint8_t(cur_ << 1 | (b & 1));
    if (++count_ == 8) {
      bytes_.push_back(cur_);
      cur_ = 0;
      count_ = 0;
    }
  }
  void Ue(uint32_t v) {
    const uint64_t x = uint64_t(v) + 1;
    int n = 0;
    while ((x >> (n + 1)) != 0) ++n;
    Bits(0, n);
    for (int i = n; i >= 0; --i) Bit(uint32_t(x >> i) & 1);
  }
  // rbsp_trailing_bits.
  std::vector<uint8_t> Finish() {
    Bit(1);
    while (count_ != 0) Bit(0);
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t cur_ = 0;
  int count_ = 0;
};

// Start code, the NAL header of type at layer 0, then the payload with emulation prevention.
void AppendNal(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& rbsp) {
  const uint8_t head[] = {0, 0, 0, 1, uint8_t(type << 1), 1};
  out.insert(out.end(), head, head + sizeof head);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

void ProfileTierLevel(BitWriter& w, uint32_t bitDepth, uint32_t chromaFormatIdc) {
  // Main, Main 10, else the range extensions.
  const uint32_t profile = chromaFormatIdc == 1 && bitDepth == 8 ? 1 : chromaFormatIdc == 1 && bitDepth <= 10 ? 2 : 4;
  w.Bits(0, 2);  // profile space
  w.Bit(0);      // tier
  w.Bits(profile, 5);
  for (uint32_t j = 0; j < 32; ++j) w.Bit(j == profile);
  w.Bit(1);  // progressive
  w.Bit(0);  // interlaced
  w.Bit(0);  // non-packed
  w.Bit(1);  // frame only
  w.Bits(0, 22);
  w.Bits(0, 22);
  w.Bits(186, 8);  // level 6.2
}

}  // namespace

bool ParseHeader(const uint8_t* d, size_t size, Header& h) {
  plat::formats::BpgClaim fields;
  return plat::formats::ReadBpgClaim(d, size, fields) && ParseHeader(d, size, fields, h);
}

bool ParseHeader(const uint8_t* d, size_t size, const plat::formats::BpgClaim& fields, Header& h) {
  h = Header();
  h.pixelFormat = fields.pixelFormat;
  h.alpha1 = fields.alpha;
  h.bitDepth = fields.bitDepth;
  h.colorSpace = fields.colorSpace;
  const bool extensionPresent = fields.extensions;
  h.alpha2 = fields.alpha2;
  h.limitedRange = fields.limitedRange;
  h.animation = fields.animation;
  h.width = fields.width;
  h.height = fields.height;
  size_t pos = fields.fieldsEnd;
  uint32_t dataLength;
  if (!ReadBpgUe7(d, size, pos, dataLength)) return false;
  if (extensionPresent) {
    uint32_t extLength;
    if (!ReadBpgUe7(d, size, pos, extLength) || extLength > size - pos) return false;
    const size_t end = pos + extLength;
    while (pos < end) {
      Extension e;
      uint32_t length;
      if (!ReadBpgUe7(d, end, pos, e.tag) || !ReadBpgUe7(d, end, pos, length) || length > end - pos) return false;
      e.offset = pos;
      e.length = length;
      pos += length;
      h.extensions.push_back(e);
    }
  }
  // The picture data runs to the end of the file when its length is 0.
  if (dataLength > size - pos) return false;
  const size_t pictureEnd = dataLength == 0 ? size : pos + dataLength;
  h.hasAlphaPlane = h.alpha1;
  if (h.hasAlphaPlane && !ReadHevcHeader(d, pictureEnd, pos, h.alphaHevc)) return false;
  if (!ReadHevcHeader(d, pictureEnd, pos, h.colourHevc)) return false;
  if (pos >= pictureEnd) return false;
  h.dataOffset = pos;
  h.dataLength = pictureEnd - pos;
  return true;
}

std::vector<uint8_t> BuildParameterSets(const HevcHeader& hevc, uint32_t width, uint32_t height, uint32_t bitDepth,
                                        uint32_t chromaFormatIdc) {
  std::vector<uint8_t> out;
  {
    BitWriter w;
    w.Bits(0, 4);  // vps id
    w.Bit(1);      // base layer internal
    w.Bit(1);      // base layer available
    w.Bits(0, 6);  // max layers - 1
    w.Bits(0, 3);  // max sub-layers - 1
    w.Bit(1);      // temporal id nesting
    w.Bits(0xFFFF, 16);
    ProfileTierLevel(w, bitDepth, chromaFormatIdc);
    w.Bit(1);  // sub-layer ordering info present
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 6);  // max layer id
    w.Ue(0);       // layer sets - 1
    w.Bit(0);      // timing info
    w.Bit(0);      // extension
    AppendNal(out, 32, w.Finish());
  }
  {
    BitWriter w;
    w.Bits(0, 4);  // vps id
    w.Bits(0, 3);  // max sub-layers - 1
    w.Bit(1);      // temporal id nesting
    ProfileTierLevel(w, bitDepth, chromaFormatIdc);
    w.Ue(0);  // sps id
    w.Ue(chromaFormatIdc);
    if (chromaFormatIdc == 3) w.Bit(0);  // separate colour planes
    // Coded sides are whole minimum coding blocks; the conformance window crops to the
    // picture (to an even side where chroma is halved; the decoder crops the last column).
    const uint32_t minCb = 1u << (hevc.log2MinCbMinus3 + 3);
    const uint32_t codedW = (width + minCb - 1) / minCb * minCb, codedH = (height + minCb - 1) / minCb * minCb;
    const uint32_t subW = chromaFormatIdc == 1 || chromaFormatIdc == 2 ? 2 : 1;
    const uint32_t subH = chromaFormatIdc == 1 ? 2 : 1;
    w.Ue(codedW);
    w.Ue(codedH);
    const uint32_t right = (codedW - width) / subW, bottom = (codedH - height) / subH;
    w.Bit(right != 0 || bottom != 0);
    if (right != 0 || bottom != 0) {
      w.Ue(0);
      w.Ue(right);
      w.Ue(0);
      w.Ue(bottom);
    }
    w.Ue(bitDepth - 8);
    w.Ue(bitDepth - 8);
    w.Ue(4);  // log2 max POC lsb - 4
    w.Bit(1);  // sub-layer ordering info present
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(hevc.log2MinCbMinus3);
    w.Ue(hevc.log2DiffMaxMinCb);
    w.Ue(hevc.log2MinTbMinus2);
    w.Ue(hevc.log2DiffMaxMinTb);
    w.Ue(hevc.maxTransformDepthIntra);  // inter
    w.Ue(hevc.maxTransformDepthIntra);
    w.Bit(0);  // scaling lists
    w.Bit(0);  // asymmetric motion partitions
    w.Bit(hevc.sao);
    w.Bit(hevc.pcm);
    if (hevc.pcm) {
      w.Bits(hevc.pcmBitDepthLumaMinus1, 4);
      w.Bits(hevc.pcmBitDepthChromaMinus1, 4);
      w.Ue(hevc.log2MinPcmCbMinus3);
      w.Ue(hevc.log2DiffMaxMinPcmCb);
      w.Bit(hevc.pcmLoopFilterDisabled);
    }
    w.Ue(0);   // short-term reference picture sets
    w.Bit(0);  // long-term reference pictures
    w.Bit(0);  // temporal motion vector prediction
    w.Bit(hevc.strongIntraSmoothing);
    w.Bit(0);  // VUI
    w.Bit(hevc.rangeExtension);
    if (hevc.rangeExtension) {
      w.Bit(1);
      w.Bits(0, 7);
      w.Bits(hevc.rangeExtensionBits, 9);
    }
    AppendNal(out, 33, w.Finish());
  }
  {
    // The one picture parameter set BPG streams are written against.
    BitWriter w;
    w.Ue(0);       // pps id
    w.Ue(0);       // sps id
    w.Bit(0);      // dependent slice segments
    w.Bit(0);      // output flag present
    w.Bits(0, 3);  // extra slice header bits
    w.Bit(0);      // sign data hiding
    w.Bit(0);      // cabac init present
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);   // init qp - 26, signed
    w.Bit(0);  // constrained intra prediction
    w.Bit(0);  // transform skip
    w.Bit(0);  // cu qp delta
    w.Ue(0);   // cb qp offset, signed
    w.Ue(0);   // cr qp offset, signed
    w.Bit(0);  // slice chroma qp offsets present
    w.Bit(0);  // weighted prediction
    w.Bit(0);  // weighted bi-prediction
    w.Bit(0);  // transquant bypass
    w.Bit(0);  // tiles
    w.Bit(0);  // entropy coding sync
    w.Bit(1);  // loop filter across slices
    w.Bit(0);  // deblocking filter control present
    w.Bit(0);  // scaling list data
    w.Bit(0);  // lists modification
    w.Ue(0);   // log2 parallel merge level - 2
    w.Bit(0);  // slice segment header extension
    w.Bit(0);  // extension
    AppendNal(out, 34, w.Finish());
  }
  return out;
}

bool SplitPlanes(const uint8_t* d, size_t size, Planes& out) {
  out = Planes();
  // Start codes of three or four bytes; a NAL unit ends at the next start code.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= size; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  if (starts.empty()) return false;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
    while (end > begin && d[end - 1] == 0) --end;  // the zero before a four-byte start code
    if (end - begin < 2) return false;
    const uint32_t type = (d[begin] >> 1) & 63;
    const uint32_t layer = uint32_t(d[begin] & 1) << 5 | d[begin + 1] >> 3;
    if (type >= 32 && type <= 34) return false;  // the header holds the only parameter sets
    if (layer > 1) return false;
    std::vector<uint8_t>& plane = layer == 0 ? out.colour : out.alpha;
    static const uint8_t kStart[] = {0, 0, 0, 1};
    plane.insert(plane.end(), kStart, kStart + 4);
    plane.push_back(uint8_t(d[begin] & 0xFE));
    plane.push_back(uint8_t(d[begin + 1] & 0x07));
    plane.insert(plane.end(), d + begin + 2, d + end);
  }
  return !out.colour.empty();
}

}  // namespace pellcore::bpg
