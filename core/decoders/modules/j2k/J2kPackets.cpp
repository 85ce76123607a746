// Where the packets of the low resolution levels end, for the layouts that put them first.
// The walk follows the packet header syntax (tag trees, pass counts, length fields) as
// OpenJPEG reads it; it sizes nothing from the file before checking it against the data.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "core/decoders/modules/j2k/J2kDecoder.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/PictureHeaders.h"

namespace pellcore::j2k {

namespace {

using plat::bytes::Be16;
using plat::bytes::Be32;

int64_t CeilDivPow2(int64_t v, uint32_t e) { return -((-v) >> e); }
int64_t FloorDivPow2(int64_t v, uint32_t e) { return v >> e; }
int64_t CeilDiv(int64_t v, int64_t d) { return (v + d - 1) / d; }

uint32_t FloorLog2(uint32_t v) {
  uint32_t l = 0;
  while (v >>= 1) ++l;
  return l;
}

// Packet header bits: after a 0xFF byte the next one carries seven bits.
class Bits {
 public:
  Bits(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  bool Read(uint32_t n, uint32_t& v) {
    v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (count_ == 0 && !ByteIn()) return false;
      --count_;
      v = v << 1 | ((buf_ >> count_) & 1);
    }
    return true;
  }
  bool Bit(uint32_t& v) { return Read(1, v); }
  // The header ends on a byte boundary; a header ending in 0xFF is followed by a stuffed byte.
  bool Align() {
    if ((buf_ & 0xFF) == 0xFF && !ByteIn()) return false;
    count_ = 0;
    return true;
  }
  const uint8_t* position() const { return p_; }

 private:
  bool ByteIn() {
    if (p_ >= end_) return false;
    buf_ = (buf_ << 8) & 0xFFFF;
    count_ = buf_ == 0xFF00 ? 7 : 8;
    buf_ |= *p_++;
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t buf_ = 0, count_ = 0;
};

// A tag tree over a w x h grid of code-blocks; a value is unknown until its bits are read.
class TagTree {
 public:
  bool Init(uint32_t w, uint32_t h) {
    uint32_t lw = w, lh = h;
    for (;;) {
      widths_.push_back(lw);
      starts_.push_back(uint32_t(nodes_.size()));
      nodes_.resize(nodes_.size() + size_t(lw) * lh);
      if (lw == 1 && lh == 1) break;
      lw = (lw + 1) / 2;
      lh = (lh + 1) / 2;
    }
    return true;
  }
  // True when the leaf's value is below threshold, reading the bits that tell.
  bool Decode(Bits& bits, uint32_t leaf, int32_t threshold, bool& below) {
    const uint32_t levels = uint32_t(widths_.size());
    uint32_t path[32];
    uint32_t x = leaf % widths_[0], y = leaf / widths_[0];
    for (uint32_t l = 0; l < levels && l < 32; ++l) {
      path[l] = starts_[l] + y * widths_[l] + x;
      x /= 2;
      y /= 2;
    }
    int32_t low = 0;
    for (uint32_t l = levels; l-- > 0;) {
      Node& n = nodes_[path[l]];
      if (low > n.low)
        n.low = low;
      else
        low = n.low;
      while (low < threshold && low < n.value) {
        uint32_t b;
        if (!bits.Bit(b)) return false;
        if (b)
          n.value = low;
        else
          ++low;
      }
      n.low = low;
    }
    below = nodes_[path[0]].value < threshold;
    return true;
  }

 private:
  struct Node {
    int32_t value = 999;
    int32_t low = 0;
  };
  std::vector<Node> nodes_;
  std::vector<uint32_t> widths_, starts_;
};

struct Block {
  bool included = false;
  uint32_t lengthBits = 3;
  uint32_t passes = 0;  // in its current codeword segment
};

// One band of one resolution in its single precinct.
struct Band {
  uint32_t cw = 0, ch = 0;
  TagTree inclusion, zeroPlanes;
  std::vector<Block> blocks;
};

// OpenJPEG's limit of coding passes in one codeword segment when passes are not terminated.
constexpr uint32_t kSegmentPasses = 109;
// Code-block styles that split a code-block's data into several segments, and HT blocks.
constexpr uint32_t kSegmentedStyles = 0x01 | 0x04 | 0x40 | 0x80;
// The code-blocks of one resolution, over every component, that the walk keeps state for
// (about 40 bytes each). A header can claim thousands of components of tiny code-blocks; such a
// layout is left to the whole stream instead of sizing the walk from it.
constexpr uint64_t kMaxWalkedBlocks = uint64_t(1) << 18;

struct Header {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, tx0 = 0, ty0 = 0, tw = 0, th = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sampling;
  bool cod = false, sop = false;
  uint32_t order = 0, layers = 0, levels = 0, xcb = 0, ycb = 0, style = 0;
  uint32_t ppx[33] = {}, ppy[33] = {};
};

bool ReadSiz(const uint8_t* p, uint32_t len, Header& h) {
  plat::formats::J2kSiz siz;
  if (len < 38 || !plat::formats::ReadJ2kSiz(p + 2, len - 2, siz)) return false;
  h.x0 = siz.x0, h.y0 = siz.y0, h.x1 = siz.x1, h.y1 = siz.y1;
  h.tx0 = siz.tileX0, h.ty0 = siz.tileY0, h.tw = siz.tileW, h.th = siz.tileH;
  const uint32_t comps = siz.components;
  if (comps == 0 || comps > 16384 || len != 38 + 3 * comps) return false;
  if (h.x0 >= h.x1 || h.y0 >= h.y1 || h.tw == 0 || h.th == 0 || h.tx0 > h.x0 || h.ty0 > h.y0) return false;
  // One tile: the rest of the picture's data would follow the first tile's.
  if (uint64_t(h.tx0) + h.tw < h.x1 || uint64_t(h.ty0) + h.th < h.y1) return false;
  for (uint32_t c = 0; c < comps; ++c) {
    const uint32_t dx = p[38 + 3 * c + 1], dy = p[38 + 3 * c + 2];
    if (dx == 0 || dy == 0) return false;
    h.sampling.emplace_back(dx, dy);
  }
  return true;
}

bool ReadCod(const uint8_t* p, uint32_t len, Header& h) {
  if (len < 12 || h.cod) return false;
  const uint32_t scod = p[2];
  h.sop = scod & 2;
  // OpenJPEG refuses a dropped level's packet whose end of header marker lies past the stream.
  if (scod & 4) return false;
  h.order = p[3];
  h.layers = Be16(p + 4);
  h.levels = p[7];
  h.xcb = p[8] + 2u;
  h.ycb = p[9] + 2u;
  h.style = p[10];
  if (h.layers == 0 || h.levels > 32 || h.xcb > 10 || h.ycb > 10 || h.xcb + h.ycb > 12) return false;
  if (h.style & kSegmentedStyles) return false;
  for (uint32_t r = 0; r <= h.levels; ++r) {
    if (scod & 1) {
      if (len < 13 + r) return false;
      h.ppx[r] = p[12 + r] & 15;
      h.ppy[r] = p[12 + r] >> 4;
      if (r > 0 && (h.ppx[r] == 0 || h.ppy[r] == 0)) return false;
    } else {
      h.ppx[r] = h.ppy[r] = 15;
    }
  }
  if (len != 12 + ((scod & 1) ? h.levels + 1 : 0)) return false;
  h.cod = true;
  return true;
}

// The packets of resolution r of one component, as OpenJPEG lays out its single precinct.
bool BuildBands(const Header& h, uint32_t comp, uint32_t r, std::vector<Band>& bands) {
  const int64_t dx = h.sampling[comp].first, dy = h.sampling[comp].second;
  const int64_t tx0 = std::max<int64_t>(h.tx0, h.x0), ty0 = std::max<int64_t>(h.ty0, h.y0);
  const int64_t tx1 = std::min<int64_t>(int64_t(h.tx0) + h.tw, h.x1), ty1 = std::min<int64_t>(int64_t(h.ty0) + h.th, h.y1);
  const int64_t cx0 = CeilDiv(tx0, dx), cy0 = CeilDiv(ty0, dy), cx1 = CeilDiv(tx1, dx), cy1 = CeilDiv(ty1, dy);
  const uint32_t level = h.levels - r;
  const int64_t rx0 = CeilDivPow2(cx0, level), ry0 = CeilDivPow2(cy0, level);
  const int64_t rx1 = CeilDivPow2(cx1, level), ry1 = CeilDivPow2(cy1, level);
  bands.clear();
  if (rx0 == rx1 || ry0 == ry1) return true;  // no precinct, no packet
  const uint32_t pdx = h.ppx[r], pdy = h.ppy[r];
  const int64_t px0 = FloorDivPow2(rx0, pdx) << pdx, py0 = FloorDivPow2(ry0, pdy) << pdy;
  const int64_t px1 = CeilDivPow2(rx1, pdx) << pdx, py1 = CeilDivPow2(ry1, pdy) << pdy;
  // More than one precinct: their packets interleave with other components'. Not walked.
  if (((px1 - px0) >> pdx) != 1 || ((py1 - py0) >> pdy) != 1) return false;
  const uint32_t cbw = std::min(h.xcb, r == 0 ? pdx : pdx - 1), cbh = std::min(h.ycb, r == 0 ? pdy : pdy - 1);
  const uint32_t count = r == 0 ? 1 : 3;
  bands.resize(count);
  for (uint32_t b = 0; b < count; ++b) {
    int64_t bx0, by0, bx1, by1;
    if (r == 0) {
      bx0 = rx0, by0 = ry0, bx1 = rx1, by1 = ry1;
    } else {
      const uint32_t band = b + 1, xob = band & 1, yob = band >> 1;
      bx0 = CeilDivPow2(cx0 - (int64_t(xob) << level), level + 1);
      by0 = CeilDivPow2(cy0 - (int64_t(yob) << level), level + 1);
      bx1 = CeilDivPow2(cx1 - (int64_t(xob) << level), level + 1);
      by1 = CeilDivPow2(cy1 - (int64_t(yob) << level), level + 1);
    }
    Band& out = bands[b];
    if (bx0 >= bx1 || by0 >= by1) continue;  // an empty band has no code-blocks
    const int64_t w = ((CeilDivPow2(bx1, cbw) << cbw) - (FloorDivPow2(bx0, cbw) << cbw)) >> cbw;
    const int64_t hh = ((CeilDivPow2(by1, cbh) << cbh) - (FloorDivPow2(by0, cbh) << cbh)) >> cbh;
    if (w <= 0 || hh <= 0 || uint64_t(w) * uint64_t(hh) > kMaxWalkedBlocks) return false;  // before any is laid out
    out.cw = uint32_t(w);
    out.ch = uint32_t(hh);
    out.inclusion.Init(out.cw, out.ch);
    out.zeroPlanes.Init(out.cw, out.ch);
    out.blocks.resize(size_t(w) * size_t(hh));
  }
  return true;
}

// One packet: its header, then the code-block data it announces. Moves p past both.
bool WalkPacket(const Header& h, std::vector<Band>& bands, uint32_t layer, const uint8_t*& p, const uint8_t* end) {
  if (h.sop && end - p >= 6 && p[0] == 0xFF && p[1] == 0x91) p += 6;
  Bits bits(p, end);
  uint32_t present;
  if (!bits.Bit(present)) return false;
  uint64_t body = 0;
  if (present) {
    for (Band& band : bands) {
      for (uint32_t i = 0; i < band.blocks.size(); ++i) {
        Block& blk = band.blocks[i];
        bool included;
        uint32_t bit;
        if (!blk.included) {
          if (!band.inclusion.Decode(bits, i, int32_t(layer) + 1, included)) return false;
        } else {
          if (!bits.Bit(bit)) return false;
          included = bit;
        }
        if (!included) continue;
        if (!blk.included) {
          bool known = false;
          for (int32_t t = 1; !known; ++t) {
            if (t > 64 || !band.zeroPlanes.Decode(bits, i, t, known)) return false;
          }
        }
        uint32_t passes, v;
        if (!bits.Bit(v)) return false;
        if (!v) {
          passes = 1;
        } else {
          if (!bits.Bit(v)) return false;
          if (!v) {
            passes = 2;
          } else {
            if (!bits.Read(2, v)) return false;
            if (v != 3) {
              passes = 3 + v;
            } else {
              if (!bits.Read(5, v)) return false;
              if (v != 31) {
                passes = 6 + v;
              } else {
                if (!bits.Read(7, v)) return false;
                passes = 37 + v;
              }
            }
          }
        }
        for (;;) {
          if (!bits.Bit(v)) return false;
          if (!v) break;
          if (++blk.lengthBits > 32) return false;
        }
        if (!blk.included || blk.passes == kSegmentPasses) blk.passes = 0;
        blk.included = true;
        for (uint32_t left = passes; left > 0;) {
          const uint32_t take = std::min(kSegmentPasses - blk.passes, left);
          const uint32_t n = blk.lengthBits + FloorLog2(take);
          if (n > 32 || !bits.Read(n, v)) return false;
          body += v;
          blk.passes += take;
          left -= take;
          if (left > 0) blk.passes = 0;
        }
      }
    }
  }
  if (!bits.Align()) return false;
  p = bits.position();
  if (body > uint64_t(end - p)) return false;
  p += body;
  return true;
}

// The codestream's bytes up to the end of the packets of its first `keep` resolutions.
size_t CodestreamKeptEnd(const uint8_t* data, size_t size, uint32_t reduce) {
  if (size < 4 || Be16(data) != 0xFF4F || Be16(data + 2) != 0xFF51) return 0;
  Header h;
  size_t at = 2;
  bool siz = false;
  // The main header: everything the packets' layout depends on must be in SIZ and COD.
  for (;;) {
    if (size - at < 4) return 0;
    const uint32_t marker = Be16(data + at), len = Be16(data + at + 2);
    if (marker == 0xFF90) break;
    if (len < 2 || len > size - at - 2) return 0;
    const uint8_t* seg = data + at + 2;
    switch (marker) {
      case 0xFF51:
        if (siz || !ReadSiz(seg, len, h)) return 0;
        siz = true;
        break;
      case 0xFF52:
        if (!ReadCod(seg, len, h)) return 0;
        break;
      case 0xFF5C:  // QCD
      case 0xFF5D:  // QCC
      case 0xFF5E:  // RGN
      case 0xFF55:  // TLM
      case 0xFF57:  // PLM
      case 0xFF63:  // CRG
      case 0xFF64:  // COM
        break;
      default:  // COC, POC, PPM, the high-throughput markers and anything unknown
        return 0;
    }
    at += 2 + len;
  }
  if (!siz || !h.cod || reduce > h.levels) return 0;
  // The first tile-part, whole within the data: a cut file is left to OpenJPEG's own checks.
  if (size - at < 12 || Be16(data + at + 2) != 10) return 0;
  const uint32_t tile = Be16(data + at + 4), length = Be32(data + at + 6), part = data[at + 10];
  if (tile != 0 || part != 0 || length < 14 || length > size - at) return 0;
  const size_t partEnd = at + length;
  at += 12;
  for (;;) {
    if (partEnd - at < 2) return 0;
    const uint32_t marker = Be16(data + at);
    if (marker == 0xFF93) break;
    if (partEnd - at < 4) return 0;
    const uint32_t len = Be16(data + at + 2);
    if (len < 2 || len > partEnd - at - 2) return 0;
    if (marker != 0xFF5C && marker != 0xFF5D && marker != 0xFF5E && marker != 0xFF58 && marker != 0xFF64) return 0;
    at += 2 + len;
  }
  at += 2;
  const uint32_t keep = h.levels + 1 - reduce;
  const uint32_t comps = uint32_t(h.sampling.size());
  // Orders whose packets come resolution by resolution: RLCP, LRCP with one layer, and RPCL
  // with one layer over equally sampled components.
  bool sameSampling = true;
  for (const auto& s : h.sampling) sameSampling = sameSampling && s == h.sampling[0];
  const bool layerInner = h.order == 1;
  if (!(layerInner || (h.layers == 1 && (h.order == 0 || (h.order == 2 && sameSampling))))) return 0;
  const uint8_t* p = data + at;
  const uint8_t* end = data + partEnd;
  std::vector<std::vector<Band>> state(comps);
  for (uint32_t r = 0; r < keep; ++r) {
    uint64_t blocks = 0;
    for (uint32_t c = 0; c < comps; ++c) {
      if (!BuildBands(h, c, r, state[c])) return 0;
      for (const Band& band : state[c]) blocks += band.blocks.size();
      if (blocks > kMaxWalkedBlocks) return 0;
    }
    for (uint32_t l = 0; l < h.layers; ++l)
      for (uint32_t c = 0; c < comps; ++c) {
        if (state[c].empty()) continue;
        if (!WalkPacket(h, state[c], l, p, end)) return 0;
      }
  }
  return size_t(p - data);
}

// Without memory for the walk's state the whole stream is decoded, as for any other layout.
size_t CodestreamKeptEndOrZero(const uint8_t* data, size_t size, uint32_t reduce) noexcept {
  try {
    return CodestreamKeptEnd(data, size, reduce);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace

size_t KeptLevelsEnd(const uint8_t* data, size_t size, uint32_t reduce, const plat::formats::J2kClaim* claim) noexcept {
  if (!data || size < 12) return 0;
  // A JP2 file's codestream is the jp2c box's body; the format table may have found it.
  size_t at = 0, length = 0;
  if (claim) {
    at = claim->codestream;
    length = claim->codestreamSize;
  } else if (!plat::formats::FindJ2kCodestream(data, size, at, length)) {
    return 0;
  }
  const size_t kept = CodestreamKeptEndOrZero(data + at, length, reduce);
  return kept == 0 ? 0 : at + kept;
}

}  // namespace pellcore::j2k
