#include "core/decoders/modules/heif/HeifItemRefs.h"

#include "core/decoders/modules/heif/HevcSps.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/formats/BmffBoxes.h"

namespace pellcore {
namespace {

using plat::formats::BmffBox;
using plat::formats::BmffBoxes;
using plat::formats::BmffField;
using plat::formats::ReadBmffFullBox;

struct Span {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// A box's body inside s.
Span Body(Span s, const BmffBox& b) { return {s.p + b.body(), size_t(b.bodySize())}; }

// The boxes of s from off on, each with its body, until each answers false (then false). Like
// libheif, the walk ends at a box that runs past s.
template <class Each>
bool ForEachBox(Span s, size_t off, Each each) {
  for (const BmffBox& b : BmffBoxes(s.p, s.n, off))
    if (!each(b, Body(s, b))) return false;
  return true;
}

// The boxes of a full box's body, after its version and flags.
bool FullBody(Span body, unsigned& version, Span& rest) {
  uint32_t flags = 0;
  if (!ReadBmffFullBox(body.p, body.n, version, flags)) return false;
  rest = {body.p + 4, body.n - 4};
  return true;
}

constexpr uint32_t FourCc(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

bool IsImageType(uint32_t t) {
  for (uint32_t k : {FourCc("hvc1"), FourCc("av01"), FourCc("grid"), FourCc("iden"), FourCc("iovl")})
    if (t == k) return true;
  return false;
}

// Item id to its type (zero when the entry has none), as far as the box can be read. As in
// libheif, the first entry of an id holds.
void ReadItems(Span iinf, std::map<uint32_t, uint32_t>& items) {
  unsigned version = 0;
  Span rest;
  if (!FullBody(iinf, version, rest)) return;
  const size_t countBytes = version == 0 ? 2 : 4;
  if (rest.n < countBytes) return;
  ForEachBox(rest, countBytes, [&](const BmffBox& b, Span infe) {
    if (!b.Is("infe")) return true;
    unsigned v = 0;
    Span e;
    if (!FullBody(infe, v, e)) return false;
    const size_t idBytes = v >= 3 ? 4 : 2;
    if (e.n < idBytes) return false;
    const uint32_t id = uint32_t(BmffField(e.p, idBytes));
    // Entries before version 2 carry no item type: no image for libheif.
    items.emplace(id, v >= 2 && e.n >= idBytes + 2 + 4 ? uint32_t(BmffField(e.p + idBytes + 2, 4)) : 0);
    return true;
  });
}

// The targets of the references of a kind ("dimg" unless told), read as libheif reads them:
// each reference's header is passed over without using its size, and the ids follow one
// another. A count past the box gives the targets that are there.
struct Ref {
  uint32_t from = 0, to = 0;
};

void ReadDerivedTargets(Span iref, std::vector<Ref>& targets, const char* kind = "dimg") {
  unsigned version = 0;
  Span rest;
  if (!FullBody(iref, version, rest)) return;
  const size_t idBytes = version == 0 ? 2 : 4;
  size_t off = 0;
  while (rest.n - off >= 8) {
    const bool large = BmffField(rest.p + off, 4) == 1;
    const bool derived = std::memcmp(rest.p + off + 4, kind, 4) == 0;
    off += large ? 16 : 8;
    if (off > rest.n || rest.n - off < idBytes + 2) return;
    const uint32_t from = uint32_t(BmffField(rest.p + off, int(idBytes)));
    const uint64_t count = BmffField(rest.p + off + idBytes, 2);
    off += idBytes + 2;
    for (uint64_t i = 0; i < count; ++i, off += idBytes) {
      if (rest.n - off < idBytes) return;
      if (derived) targets.push_back({from, uint32_t(BmffField(rest.p + off, int(idBytes)))});
    }
  }
}

// Calls each(body) for every top-level meta box, its body after the version and flags, until
// each returns false. libheif keeps the last meta box it reads, so every one is checked rather
// than guessing which that is (found by fuzzing: a small first box over a hostile second one).
// Like libheif, the walk stops at a box that runs past the file.
template <class Each>
bool EveryMeta(Span file, Each each) {
  return ForEachBox(file, 0, [&](const BmffBox& b, Span body) {
    unsigned version = 0;
    Span meta;
    return !b.Is("meta") || !FullBody(body, version, meta) || each(meta);
  });
}

// Big-endian fields taken in turn; ok turns false at the first one past the end.
struct Reader {
  Span s;
  size_t off = 0;
  bool ok = true;
  uint64_t Take(size_t bytes) {
    if (!ok || s.n - off < bytes) {
      ok = false;
      return 0;
    }
    const uint64_t v = BmffField(s.p + off, int(bytes));
    off += bytes;
    return v;
  }
};

struct Extent {
  uint64_t offset = 0, length = 0;
};

struct Location {
  unsigned method = 0;
  uint64_t base = 0;
  std::vector<Extent> extents;
};

// The item's entry in the location box, read as libheif 1.15 reads it: a field of a stated
// size other than 4 or 8 is not read (zero), extents carry an index from version 2 on only,
// and a version past 2 reads as 2. Reading the box otherwise let a descriptor libheif reads
// pass unchecked (found by fuzzing: an index size of 2). Counts past libheif's limits make it
// refuse the file.
bool FindLocation(Span iloc, uint32_t id, Location& found) {
  constexpr uint64_t kMostItems = 20000, kMostExtents = 32;
  unsigned version = 0;
  Span rest;
  if (!FullBody(iloc, version, rest)) return false;
  Reader r{rest};
  const unsigned sizes = unsigned(r.Take(2));
  const auto field = [](unsigned n) -> size_t { return n == 4 || n == 8 ? n : 0; };
  const size_t offSize = field(sizes >> 12), lenSize = field(sizes >> 8 & 15), baseSize = field(sizes >> 4 & 15);
  const size_t indexSize = version >= 2 ? field(sizes & 15) : 0;
  const size_t idBytes = version < 2 ? 2 : 4;
  const uint64_t count = r.Take(idBytes);
  if (count > kMostItems) return false;  // a 32-bit count past 2^31 is negative to libheif: no items
  for (uint64_t i = 0; i < count && r.ok; ++i) {
    const uint32_t item = uint32_t(r.Take(idBytes));
    Location here;
    here.method = version >= 1 ? unsigned(r.Take(2) & 15) : 0;
    r.Take(2);  // data reference
    here.base = r.Take(baseSize);
    const uint64_t extents = r.Take(2);
    if (extents > kMostExtents) return false;
    for (uint64_t e = 0; e < extents && r.ok; ++e) {
      r.Take(indexSize);
      const uint64_t offset = r.Take(offSize), length = r.Take(lenSize);
      if (item == id) here.extents.push_back({offset, length});
    }
    if (r.ok && item == id) {
      found = std::move(here);
      return true;
    }
  }
  return false;
}

// The first bytes of the item's data (at most 32), from the file or from the start of the
// item data box. libheif holds data in that box only to the box's end position, not to its
// length from the data's offset, so such data is read on into what follows the box, as
// libheif reads it (found by fuzzing). False when an extent lies outside the file.
bool ItemPrefix(Span file, Span idat, const Location& loc, std::vector<uint8_t>& out) {
  constexpr size_t kMost = 32;
  if (loc.method > 1 || (loc.method == 1 && !idat.p)) return false;
  const Span src = loc.method == 0 ? file : Span{idat.p, size_t(file.p + file.n - idat.p)};
  for (const Extent& e : loc.extents) {
    if (out.size() >= kMost) break;
    const uint64_t off = loc.base + e.offset;
    if (off < loc.base || off > src.n) return false;
    const uint64_t len = e.length == 0 ? src.n - off : e.length;  // 0: up to the end
    if (len > src.n - off) return false;
    const size_t take = size_t(std::min<uint64_t>(len, kMost - out.size()));
    out.insert(out.end(), src.p + off, src.p + off + take);
  }
  return true;
}

struct Canvas {
  uint64_t width = 0, height = 0;
  unsigned rows = 0, columns = 0;
};

// A grid's or overlay's descriptor, as far as its output size.
bool ReadCanvas(uint32_t type, const std::vector<uint8_t>& d, Canvas& c) {
  Reader r{{d.data(), d.size()}};
  r.Take(1);  // the version, which libheif does not check
  const uint64_t flags = r.Take(1);
  const size_t field = flags & 1 ? 4 : 2;
  if (type == FourCc("grid")) {
    c.rows = unsigned(r.Take(1)) + 1;
    c.columns = unsigned(r.Take(1)) + 1;
  } else {
    r.Take(8);  // fill values of four channels
  }
  c.width = r.Take(field);
  c.height = r.Take(field);
  return r.ok;
}

struct Size {
  uint64_t width = 0, height = 0;
};

uint64_t RoundUp64(uint64_t v) { return (v + 63) / 64 * 64; }

// The boxes of one meta box the canvas check reads.
struct Meta {
  bool havePrimary = false;
  uint32_t primary = 0;
  std::map<uint32_t, uint32_t> items;
  std::multimap<uint32_t, uint32_t> derived;   // "dimg" source to its targets, in order
  std::multimap<uint32_t, uint32_t> auxiliary;  // an image to its auxiliary images ("auxl")
  bool haveItems = false;
  Span iloc, idat, ipco;
  std::vector<Span> ipma;
  std::vector<std::pair<uint32_t, Span>> properties;  // type and body, by index - 1
  std::multimap<uint32_t, uint32_t> associated;       // item to its property indices, in order
};

// The property boxes and the association boxes, read once. libheif joins the association
// boxes in order and takes an item's first entry only.
void ReadProperties(Meta& m) {
  ForEachBox(m.ipco, 0, [&](const BmffBox& b, Span body) {
    m.properties.emplace_back(uint32_t(BmffField(b.type, 4)), body);
    return true;
  });
  std::set<uint32_t> entered;
  for (const Span& ipma : m.ipma) {
    unsigned version = 0;
    Span rest;
    if (!FullBody(ipma, version, rest)) continue;
    const bool wideIndex = ipma.p[3] & 1;
    Reader r{rest};
    const uint64_t entries = r.Take(4);
    for (uint64_t i = 0; i < entries && r.ok; ++i) {
      const uint32_t item = uint32_t(r.Take(version < 1 ? 2 : 4));
      const bool first = r.ok && entered.insert(item).second;
      const uint64_t count = r.Take(1);
      for (uint64_t a = 0; a < count && r.ok; ++a) {
        const uint64_t index = r.Take(wideIndex ? 2 : 1) & (wideIndex ? 0x7FFF : 0x7F);
        if (r.ok && first && index != 0 && index <= m.properties.size()) m.associated.emplace(item, uint32_t(index));
      }
    }
  }
}

// The bodies of the item's properties of a type, in order, until take accepts one.
template <class Take>
bool ForEachProperty(const Meta& m, uint32_t id, uint32_t type, Take take) {
  const auto [from, to] = m.associated.equal_range(id);
  for (auto a = from; a != to; ++a) {
    const auto& [t, body] = m.properties[a->second - 1];
    if (t == type && take(body)) return true;
  }
  return false;
}

// The item's size property, the last of them as libheif takes it; zero when none can be read.
Size ItemSize(const Meta& m, uint32_t id) {
  Size s;
  ForEachProperty(m, id, FourCc("ispe"), [&](Span b) {
    if (b.n >= 12) s = {BmffField(b.p + 4, 4), BmffField(b.p + 8, 4)};
    return false;
  });
  return s;
}

// libheif reads the first box of each kind in a meta box (and the first ipco of the first
// iprp, but every ipma there), so the walk reads those: a second box of a kind is what a
// hostile file would hide its sizes behind.
Meta ReadMeta(Span meta) {
  Meta m;
  std::vector<Ref> refs, aux;
  bool haveRefs = false, haveProperties = false;
  ForEachBox(meta, 0, [&](const BmffBox& b, Span child) {
    unsigned version = 0;
    Span rest;
    if (b.Is("pitm")) {
      if (!m.havePrimary && FullBody(child, version, rest) && rest.n >= (version == 0 ? 2u : 4u))
        m.primary = uint32_t(BmffField(rest.p, version == 0 ? 2 : 4));
      m.havePrimary = true;  // a cut one makes libheif refuse the file
    } else if (b.Is("iinf") && !m.haveItems) {
      ReadItems(child, m.items);
      m.haveItems = true;
    } else if (b.Is("iref") && !haveRefs) {
      ReadDerivedTargets(child, refs);
      ReadDerivedTargets(child, aux, "auxl");
      haveRefs = true;
    } else if (b.Is("iloc") && !m.iloc.p) {
      m.iloc = child;
    } else if (b.Is("idat") && !m.idat.p) {
      m.idat = child;
    } else if (b.Is("iprp") && !haveProperties) {
      haveProperties = true;
      ForEachBox(child, 0, [&](const BmffBox& p, Span prop) {
        if (p.Is("ipco") && !m.ipco.p) m.ipco = prop;
        if (p.Is("ipma")) m.ipma.push_back(prop);
        return true;
      });
    }
    return true;
  });
  for (const Ref& r : refs) m.derived.emplace(r.from, r.to);
  for (const Ref& r : aux) m.auxiliary.emplace(r.to, r.from);
  ReadProperties(m);
  return m;
}

// Whether a grid's or overlay's canvas fits the pixel cap, its own size property (rounded up
// to whole 64-pixel coding blocks) or what its tiles cover, and the sizes of the identity
// items above it (either way round). An unreadable descriptor is left to libheif.
bool CanvasFits(Span file, const Meta& m, uint32_t id, uint32_t type, uint64_t maxPixels,
                const std::vector<Size>& above) {
  Location loc;
  std::vector<uint8_t> prefix;
  Canvas canvas;
  if (!FindLocation(m.iloc, id, loc) || !ItemPrefix(file, m.idat, loc, prefix) || !ReadCanvas(type, prefix, canvas))
    return true;
  if (canvas.width * canvas.height > maxPixels) return false;
  for (const Size& s : above) {
    const uint64_t w = RoundUp64(s.width), h = RoundUp64(s.height);
    if (!(canvas.width <= w && canvas.height <= h) && !(canvas.width <= h && canvas.height <= w)) return false;
  }
  // A grid's output size equals its size property; tiles cover it, and may cover more.
  const Size own = ItemSize(m, id);
  Size need;
  if (canvas.rows) {
    const auto first = m.derived.find(id);
    if (first != m.derived.end()) {
      const Size tile = ItemSize(m, first->second);
      need = {tile.width * canvas.columns, tile.height * canvas.rows};
    }
  }
  const uint64_t allowW = std::max(RoundUp64(own.width), need.width);
  const uint64_t allowH = std::max(RoundUp64(own.height), need.height);
  if (allowW == 0 || allowH == 0) return true;  // no size to hold it to
  return canvas.width <= allowW && canvas.height <= allowH;
}

// Whether the parameter sets in each HEVC item's configuration declare a picture no larger
// than the item's size property, rounded up to whole 64-pixel coding blocks: libde265
// allocates at the declared size, libheif passes the picture on at it, and the decode budget
// is reckoned from the sizes the file states. The configuration: 22 bytes, the count of
// arrays, then for each its unit type, its count of units and each unit after a 16-bit length.
bool MetaCodedSizesFit(Span meta) {
  const Meta m = ReadMeta(meta);
  for (const auto& [id, type] : m.items) {
    if (type != FourCc("hvc1")) continue;
    const Size own = ItemSize(m, id);
    if (!own.width || !own.height) continue;  // nothing to hold it to
    const bool larger = ForEachProperty(m, id, FourCc("hvcC"), [&](Span c) {
      Reader r{c};
      r.Take(22);
      const uint64_t arrays = r.Take(1);
      for (uint64_t a = 0; a < arrays && r.ok; ++a) {
        r.Take(1);
        const uint64_t units = r.Take(2);
        for (uint64_t u = 0; u < units && r.ok; ++u) {
          const uint64_t len = r.Take(2);
          if (!r.ok || len > c.n - r.off) return false;  // a cut configuration is left to libheif
          uint64_t w = 0, h = 0;
          if (HevcSpsPictureSize(c.p + r.off, size_t(len), w, h) &&
              (w > RoundUp64(own.width) || h > RoundUp64(own.height)))
            return true;
          r.off += size_t(len);
        }
      }
      return false;
    });
    if (larger) return false;
  }
  return true;
}

// Walks every item libheif decodes for the primary: the primary itself, what an identity
// item shows, the inputs of grids and overlays, and the auxiliary images of each (libheif
// decodes an alpha image with its master), each visited once. derived(id, type, above) is
// called for each grid, overlay or identity, with the sizes of the identity items above it;
// coded(id) for each other item. Either returning false stops the walk, with false. No file
// a camera or encoder writes derives more than a few images; more than kMostDerived is
// refused rather than walked.
template <class Derived, class Coded>
bool WalkDecoded(const Meta& m, Derived derived, Coded coded) {
  constexpr int kMostDerived = 64;
  struct Visit {
    uint32_t id;
    std::vector<Size> above;
  };
  std::vector<Visit> todo{{m.primary, {}}};
  std::set<uint32_t> seen;
  int count = 0;
  while (!todo.empty()) {
    Visit v = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(v.id).second) continue;
    const auto it = m.items.find(v.id);
    if (it == m.items.end()) continue;
    const auto [auxFrom, auxTo] = m.auxiliary.equal_range(v.id);
    for (auto a = auxFrom; a != auxTo; ++a) todo.push_back({a->second, {}});
    const uint32_t type = it->second;
    const bool iden = type == FourCc("iden");
    if (!iden && type != FourCc("grid") && type != FourCc("iovl")) {
      if (!coded(v.id)) return false;
      continue;
    }
    if (++count > kMostDerived) return false;
    if (!derived(v.id, type, v.above)) return false;
    std::vector<Size> above;
    if (iden) {
      above = std::move(v.above);
      const Size own = ItemSize(m, v.id);
      if (own.width && own.height) above.push_back(own);
    }
    const auto [from, to] = m.derived.equal_range(v.id);
    for (auto r = from; r != to; ++r) todo.push_back({r->second, above});
  }
  return true;
}

// Every grid or overlay libheif allocates for the primary fits (CanvasFits).
bool MetaCanvasesFit(Span file, Span meta, uint64_t maxPixels) {
  const Meta m = ReadMeta(meta);
  if (!m.havePrimary || !m.iloc.p) return true;
  return WalkDecoded(
      m,
      [&](uint32_t id, uint32_t type, const std::vector<Size>& above) {
        return type == FourCc("iden") || CanvasFits(file, m, id, type, maxPixels, above);
      },
      [](uint32_t) { return true; });
}

// Every picture item libheif decodes for the primary has data where its location says. An
// item located at no bytes (no extents, or extents of length 0, which libheif reads as
// nothing) has nothing to decode, and libheif's AV1 plug-in leaks the empty buffer it then
// hands dav1d (found by fuzzing). An item without a location libheif refuses itself.
bool MetaCodedItemsHoldData(Span meta) {
  const Meta m = ReadMeta(meta);
  if (!m.havePrimary || !m.iloc.p) return true;
  return WalkDecoded(
      m, [](uint32_t, uint32_t, const std::vector<Size>&) { return true; },
      [&](uint32_t id) {
        Location loc;
        if (!FindLocation(m.iloc, id, loc)) return true;
        for (const Extent& e : loc.extents)
          if (e.length != 0) return true;
        return false;
      });
}

}  // namespace

bool HeifDerivedReferencesResolve(const uint8_t* data, size_t size) try {
  if (!data) return true;
  return EveryMeta({data, size}, [](Span meta) {
    const Meta m = ReadMeta(meta);
    if (!m.haveItems) return true;
    for (const auto& [from, to] : m.derived) {
      const auto it = m.items.find(to);
      if (it == m.items.end() || !IsImageType(it->second)) return false;
    }
    return true;
  });
} catch (...) {
  return false;  // no memory for the item table: refuse rather than guess
}

bool HeifCodedSizesFit(const uint8_t* data, size_t size) try {
  if (!data) return true;
  return EveryMeta({data, size}, MetaCodedSizesFit);
} catch (...) {
  return false;
}

bool HeifCodedItemsHoldData(const uint8_t* data, size_t size) try {
  if (!data) return true;
  return EveryMeta({data, size}, MetaCodedItemsHoldData);
} catch (...) {
  return false;
}

namespace {

// The item count of iinf, and the entry count of each ipma of iprp, against the smallest
// entries the box could hold that many of; and the associations against the items (one
// entry per item), so that libheif never builds the tables of a hostile ipma.
bool MetaCountsFit(Span meta) {
  uint64_t items = 0, associations = 0;
  bool haveItems = false;
  const bool fit = ForEachBox(meta, 0, [&](const BmffBox& b, Span child) {
    unsigned version = 0;
    Span rest;
    if (b.Is("iinf") && FullBody(child, version, rest)) {
      const size_t countBytes = version == 0 ? 2 : 4;
      if (rest.n < countBytes) return true;
      // An item entry is a full box with an id, a protection index and an empty name.
      constexpr uint64_t kSmallestEntry = 8 + 4 + 2 + 2 + 1;
      if (BmffField(rest.p, int(countBytes)) > (rest.n - countBytes) / kSmallestEntry) return false;
      if (!haveItems) items = BmffField(rest.p, int(countBytes));
      haveItems = true;
    } else if (b.Is("iprp")) {
      return ForEachBox(child, 0, [&](const BmffBox& p, Span prop) {
        if (!p.Is("ipma") || !FullBody(prop, version, rest) || rest.n < 4) return true;
        // An entry is an id and an association count.
        const uint64_t smallest = (version < 1 ? 2 : 4) + 1;
        if (BmffField(rest.p, 4) > (rest.n - 4) / smallest) return false;
        associations += BmffField(rest.p, 4);
        return true;
      });
    }
    return true;
  });
  return fit && (!haveItems || associations <= items);
}

}  // namespace

uint32_t HeifPrimaryTileCount(const uint8_t* data, size_t size) try {
  if (!data) return 0;
  uint32_t tiles = 0;
  EveryMeta({data, size}, [&](Span meta) {
    const Meta m = ReadMeta(meta);
    const auto it = m.items.find(m.primary);
    tiles = it != m.items.end() && it->second == FourCc("grid") ? uint32_t(m.derived.count(m.primary)) : 0;
    return true;  // the last meta box is libheif's and libavif's
  });
  return tiles;
} catch (...) {
  return 0;
}

bool HeifItemCountsFit(const uint8_t* data, size_t size) {
  if (!data) return true;
  return EveryMeta({data, size}, MetaCountsFit);
}

bool HeifPrimaryCanvasFits(const uint8_t* data, size_t size, uint64_t maxPixels) try {
  if (!data) return true;
  const Span file{data, size};
  return EveryMeta(file, [&](Span meta) { return MetaCanvasesFit(file, meta, maxPixels); });
} catch (...) {
  return false;
}

}  // namespace pellcore
