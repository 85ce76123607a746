/*
 * Takes a coded picture out of a HEIF file and assembles new HEIF files from nested big-endian
 * boxes. ReadHeifPicture walks sibling boxes by their sizes and keeps the property boxes whole,
 * headers included, so WriteTmapFile can pass them on unchanged. WriteTmapFile arranges the items
 * and their relations in a HeifLayout, and WriteHeif turns that into ftyp, meta and mdat. Item ids
 * are positions in the layout's item list counted from 1, the numbering that dimg and altr entries
 * refer to.
 */
#include <cstring>
#include <stdexcept>

#include "tests/core/decoders/HeifWriter.h"

namespace dectest {
namespace {

using Bytes = HeifBytes;

// Reads n bytes, most significant first: 00 00 01 02 gives 258. A width of 0 yields 0, which
// absent iloc fields rely on.
uint64_t Be(const Bytes& b, size_t at, size_t n) {
  if (at + n > b.size()) throw std::runtime_error("box past the end");
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}
void Put(Bytes& b, uint64_t v, size_t n) {
  // Bytes above the eighth are written as zeros, since shifting a 64-bit value by 64 or more is
  // undefined; the 12-byte field in hdlr needs this.
  for (size_t i = n; i-- > 0;) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}
void PutType(Bytes& b, const std::string& t) { b.insert(b.end(), t.begin(), t.begin() + 4); }

Bytes Box(const std::string& type, const Bytes& body) {
  Bytes b;
  // The size counts its own 4 bytes and the type's 4, so a one-byte body gives 9.
  Put(b, body.size() + 8, 4);
  PutType(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes FullBox(const std::string& type, uint8_t version, uint32_t flags, const Bytes& body) {
  Bytes b;
  Put(b, version, 1);
  Put(b, flags, 3);
  b.insert(b.end(), body.begin(), body.end());
  return Box(type, b);
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

struct Span {
  // Offsets are absolute in the file; size includes the header, while body is where the contents
  // start.
  size_t at = 0, size = 0, body = 0;
};
// Finds the first direct child of that type between from and end. fullBoxBytes is 4 where version
// and flags precede the contents, otherwise 0.
Span Child(const Bytes& b, size_t from, size_t end, const char* type, size_t fullBoxBytes) {
  for (size_t off = from; off + 8 <= end;) {
    const size_t size = size_t(Be(b, off, 4));
    // The special sizes 0 (to the end) and 1 (64-bit size) also stop the walk here, and end as a
    // missing box.
    if (size < 8 || off + size > end) break;
    if (std::memcmp(&b[off + 4], type, 4) == 0) return {off, size, off + 8 + fullBoxBytes};
    off += size;
  }
  throw std::runtime_error(std::string("no ") + type + " box");
}

}  // namespace

HeifPicture ReadHeifPicture(const Bytes& f) {
  HeifPicture p;
  const Span meta = Child(f, 0, f.size(), "meta", 4);
  const size_t end = meta.at + meta.size;
  const Span iinf = Child(f, meta.body, end, "iinf", 4);
  // The entry count before the first infe takes 2 bytes in iinf version 0 and 4 in later ones.
  const Span infe = Child(f, iinf.body + (f[iinf.at + 8] == 0 ? 2 : 4), iinf.at + iinf.size, "infe", 4);
  // Skips the 2-byte item id and 2-byte protection index of a version 2 infe.
  p.type.assign(reinterpret_cast<const char*>(&f[infe.body + 4]), 4);
  const Span iprp = Child(f, meta.body, end, "iprp", 0);
  const Span ipco = Child(f, iprp.body, iprp.at + iprp.size, "ipco", 0);
  for (size_t off = ipco.body; off + 8 <= ipco.at + ipco.size; off += size_t(Be(f, off, 4))) {
    const std::string t(reinterpret_cast<const char*>(&f[off + 4]), 4);
    const Bytes box(f.begin() + long(off), f.begin() + long(off + Be(f, off, 4)));
    // A later configuration or ispe replaces an earlier one, while the other kinds accumulate in
    // file order.
    if (t == "hvcC" || t == "av1C") p.config = box;
    else if (t == "ispe") p.ispe = box;
    else if (t == "colr" || t == "pixi" || t == "clap") p.others.push_back(box);
  }
  // 20 bytes are the 8-byte header, version and flags, then width at 12 and height at 16.
  if (p.config.empty() || p.ispe.size() < 20) throw std::runtime_error("no picture properties");
  p.width = uint32_t(Be(p.ispe, 12, 4));
  p.height = uint32_t(Be(p.ispe, 16, 4));
  // The one item's extents (construction method 0, file offsets).
  const Span iloc = Child(f, meta.body, end, "iloc", 4);
  const int version = f[iloc.at + 8];
  size_t q = iloc.body;
  // Field widths are packed as nibbles: 0x44 means 4-byte offsets and 4-byte lengths.
  const size_t offSize = f[q] >> 4, lenSize = f[q] & 15, baseSize = f[q + 1] >> 4;
  const size_t indexSize = version >= 1 ? (f[q + 1] & 15) : 0;
  q += 2;
  const size_t idSize = version < 2 ? 2 : 4;
  q += idSize;  // item count
  q += idSize;  // item id
  // Version 1 adds the construction method; the next 2 bytes are the data reference index.
  if (version >= 1) q += 2;
  q += 2;
  const uint64_t base = baseSize ? Be(f, q, baseSize) : 0;
  q += baseSize;
  const uint64_t extents = Be(f, q, 2);
  q += 2;
  for (uint64_t e = 0; e < extents; ++e) {
    q += indexSize;
    const uint64_t off = base + Be(f, q, offSize);
    const uint64_t len = Be(f, q + offSize, lenSize);
    q += offSize + lenSize;
    if (off + len > f.size()) throw std::runtime_error("extent past the end");
    // Extents are joined in table order, so a picture stored in pieces comes out contiguous.
    p.coded.insert(p.coded.end(), f.begin() + long(off), f.begin() + long(off + len));
  }
  return p;
}

Bytes IspeBox(uint32_t width, uint32_t height) {
  Bytes b;
  Put(b, width, 4);
  Put(b, height, 4);
  return FullBox("ispe", 0, 0, b);
}
Bytes IrotBox(int quarterTurns) { return Box("irot", Bytes{uint8_t(quarterTurns & 3)}); }
Bytes ImirBox(int axis) { return Box("imir", Bytes{uint8_t(axis & 1)}); }
Bytes GridDescriptor(uint32_t rows, uint32_t cols, uint32_t width, uint32_t height) {
  // The flag 1 selects 32-bit output sides. Rows and columns are stored less one, so 2 x 3 tiles
  // give 1, 2.
  Bytes b = {0, 1, uint8_t(rows - 1), uint8_t(cols - 1)};
  Put(b, width, 4);
  Put(b, height, 4);
  return b;
}

Bytes WriteHeif(const HeifLayout& l) {
  const size_t n = l.items.size();
  Bytes ftypBody;
  PutType(ftypBody, l.brand);
  Put(ftypBody, 0, 4);
  PutType(ftypBody, "mif1");
  PutType(ftypBody, l.brand);
  const Bytes ftyp = Box("ftyp", ftypBody);

  Bytes hdlr;
  Put(hdlr, 0, 4);
  PutType(hdlr, "pict");
  Put(hdlr, 0, 12);
  hdlr.push_back(0);
  Bytes pitm;
  Put(pitm, l.primary, 2);

  Bytes iinfBody;
  // A nonzero claim replaces only the written count; the n real entries still follow.
  const uint32_t claimed = l.claimedItemCount ? l.claimedItemCount : uint32_t(n);
  Put(iinfBody, claimed, 4);
  for (size_t i = 0; i < n; ++i) {
    Bytes e;
    Put(e, i + 1, 2);
    Put(e, 0, 2);
    PutType(e, l.items[i].type);
    e.push_back(0);
    Append(iinfBody, FullBox("infe", 2, l.items[i].hidden ? 1 : 0, e));
  }

  Bytes iref;
  for (const auto& d : l.dimg) {
    Bytes r;
    Put(r, d[0], 2);
    // The first id is the derived item and the rest are its sources, so an entry must not be
    // empty.
    Put(r, d.size() - 1, 2);
    for (size_t k = 1; k < d.size(); ++k) Put(r, d[k], 2);
    Append(iref, Box("dimg", r));
  }

  Bytes ipco, ipma;
  uint32_t index = 0;
  Put(ipma, n + l.extraAssociations, 4);
  for (size_t i = 0; i < n; ++i) {
    Put(ipma, i + 1, 2);
    Put(ipma, l.items[i].properties.size(), 1);
    for (const auto& p : l.items[i].properties) {
      Append(ipco, p);
      ++index;
      // With ipma flags 0 an index has 7 bits; the top bit marks the property essential, so index
      // 3 is written as 0x83.
      if (index > 127) throw std::runtime_error("too many properties");
      Put(ipma, 0x80 | index, 1);
    }
  }
  for (uint32_t k = 0; k < l.extraAssociations; ++k) {
    // These ids lie past the real items: with 2 items and 2 extras they are 3 and 4, each tied to
    // property 1.
    Put(ipma, n + 1 + k, 2);
    Put(ipma, 1, 1);
    Put(ipma, 1, 1);
  }
  const Bytes iprp = Box("iprp", [&] {
    Bytes b = Box("ipco", ipco);
    Append(b, FullBox("ipma", 0, 0, ipma));
    return b;
  }());

  Bytes grpl;
  uint32_t group = 1000;
  for (const auto& g : l.altr) {
    Bytes a;
    Put(a, group++, 4);
    Put(a, g.size(), 4);
    for (uint16_t id : g) Put(a, id, 4);
    Append(grpl, FullBox("altr", 0, 0, a));
  }

  Bytes idat;
  std::vector<uint64_t> idatAt(n);
  for (size_t i = 0; i < n; ++i)
    if (l.items[i].inIdat) {
      // Construction method 1 counts offsets from the start of idat's contents, not from the
      // file's start.
      idatAt[i] = idat.size();
      Append(idat, l.items[i].data);
    }

  // iloc version 1 (construction method), 4-byte offsets and lengths; mdat offsets are known
  // once meta's size is: meta is built twice.
  auto buildMeta = [&](uint64_t mdatData) {
    Bytes iloc;
    iloc.push_back(0x44);
    iloc.push_back(0x00);
    Put(iloc, n, 2);
    uint64_t at = mdatData;
    for (size_t i = 0; i < n; ++i) {
      Put(iloc, i + 1, 2);
      Put(iloc, l.items[i].inIdat ? 1 : 0, 2);
      Put(iloc, 0, 2);
      Put(iloc, 1, 2);
      Put(iloc, l.items[i].inIdat ? idatAt[i] : at, 4);
      Put(iloc, l.items[i].data.size(), 4);
      // Only mdat items advance the position, in the same order in which their data is appended to
      // mdat below.
      if (!l.items[i].inIdat) at += l.items[i].data.size();
    }
    Bytes body = FullBox("hdlr", 0, 0, hdlr);
    Append(body, FullBox("pitm", 0, 0, pitm));
    Append(body, FullBox("iloc", 1, 0, iloc));
    // Version 1 matches the 4-byte count written into iinfBody.
    Append(body, FullBox("iinf", 1, 0, iinfBody));
    if (!iref.empty()) Append(body, FullBox("iref", 0, 0, iref));
    Append(body, iprp);
    if (!grpl.empty()) Append(body, Box("grpl", grpl));
    if (!idat.empty()) Append(body, Box("idat", idat));
    return FullBox("meta", 0, 0, body);
  };
  // Offsets are 4 bytes wide whatever their value, so this size also holds for the second build.
  // The 8 added there is mdat's header.
  const size_t metaSize = buildMeta(0).size();
  const Bytes meta = buildMeta(ftyp.size() + metaSize + 8);
  Bytes mdat;
  for (const auto& it : l.items)
    if (!it.inIdat) Append(mdat, it.data);
  Bytes out = ftyp;
  Append(out, meta);
  Append(out, Box("mdat", mdat));
  return out;
}

Bytes WriteTmapFile(const HeifPicture& base, const HeifPicture* gain, const Bytes& metadata,
                    const std::vector<Bytes>& transformations, const std::string& brand) {
  HeifLayout l;
  l.brand = brand;
  HeifItem primary{base.type, base.coded, false, false, {base.config, base.ispe}};
  for (const auto& o : base.others) primary.properties.push_back(o);
  // Transformations go on the base and the tmap item alike, but not on the gain map.
  for (const auto& t : transformations) primary.properties.push_back(t);
  l.items.push_back(primary);
  HeifItem tmap{"tmap", metadata, true, false, {base.ispe}};
  for (const auto& t : transformations) tmap.properties.push_back(t);
  if (gain) {
    HeifItem g{gain->type, gain->coded, false, true, {gain->config, gain->ispe}};
    for (const auto& o : gain->others) g.properties.push_back(o);
    l.items.push_back(g);
    l.items.push_back(tmap);
    // Push order fixes the ids: base 1, gain map 2, tmap 3. The tmap derives from both and is
    // listed before the base as its alternative; without a gain map it becomes 2.
    l.dimg.push_back({3, 1, 2});
    l.altr.push_back({3, 1});
  } else {
    l.items.push_back(tmap);
    l.dimg.push_back({2, 1});
    l.altr.push_back({2, 1});
  }
  return WriteHeif(l);
}

}  // namespace dectest
