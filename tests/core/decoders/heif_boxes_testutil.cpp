/*
 * Builds altered HEIF files in memory by patching or inserting boxes in a copy of the input bytes.
 * The public functions locate boxes through Parse and Find, which give absolute positions in that
 * copy. Edits that keep the length are written in place. Edits that add a property go through
 * AddProperty, which rebuilds the association table, corrects enclosing sizes and file offsets,
 * and splices the result together. Positions from Parse hold only until bytes are inserted, so
 * splicing comes last. A missing box that an edit needs ends in std::runtime_error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/core/decoders/HeifBoxes.h"

namespace dectest {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads n big-endian bytes, so 00 00 00 13 gives 19. The bounds check covers reads made here only;
// direct indexing elsewhere relies on positions already found. With n = 0 it returns 0.
uint64_t GetBe(const Bytes& b, size_t at, size_t n) {
  if (at + n > b.size()) throw std::runtime_error("box past the end");
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}
// Overwrites n bytes in place and keeps only the low n bytes of v. There is no bounds check, so
// callers pass positions they have already read or located.
void PutBe(Bytes& b, size_t at, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; ++i) b[at + n - 1 - i] = uint8_t(v >> (8 * i));
}

struct Box {
  size_t at = 0, size = 0, body = 0;  // body: first byte after the header (and full-box fields)
};

// The first child of that type in [from, end), with 32-bit sizes only (as heif-enc writes).
Box Find(const Bytes& b, size_t from, size_t end, const char* type, bool fullBox) {
  for (size_t off = from; off + 8 <= end;) {
    const size_t size = size_t(GetBe(b, off, 4));
    // Sizes 0 and 1 have special meanings in this format (to the end, 64-bit size) and stop the
    // search here, as does a child that overruns its parent.
    if (size < 8 || off + size > end) break;
    // For a full box at offset 100, body is 112: 8 bytes of size and type, then 4 of version and
    // flags.
    if (std::memcmp(&b[off + 4], type, 4) == 0) return {off, size, off + 8 + (fullBox ? 4 : 0)};
    off += size;
  }
  throw std::runtime_error(std::string("no ") + type + " box");
}

struct Meta {
  Box meta, iloc, iprp, ipco, ipma, idat;
};

Meta Parse(const Bytes& b) {
  Meta m;
  m.meta = Find(b, 0, b.size(), "meta", true);
  const size_t end = m.meta.at + m.meta.size;
  m.iloc = Find(b, m.meta.body, end, "iloc", true);
  m.iprp = Find(b, m.meta.body, end, "iprp", false);
  m.ipco = Find(b, m.iprp.body, m.iprp.at + m.iprp.size, "ipco", false);
  m.ipma = Find(b, m.iprp.body, m.iprp.at + m.iprp.size, "ipma", true);
  // Only grid files need idat, so its absence is not an error: the box keeps size 0, which
  // SetHeifGridSize tests.
  try {
    m.idat = Find(b, m.meta.body, end, "idat", false);
  } catch (const std::runtime_error&) {
  }
  return m;
}

size_t CountChildren(const Bytes& b, const Box& parent) {
  size_t n = 0;
  for (size_t off = parent.body; off + 8 <= parent.at + parent.size; off += size_t(GetBe(b, off, 4))) ++n;
  return n;
}

// Moves every file offset of the item locations at or past `from` by delta.
void ShiftLocations(Bytes& b, const Box& iloc, size_t from, uint64_t delta) {
  const int version = b[iloc.at + 8];
  size_t p = iloc.body;
  // Field widths are packed as nibbles: a first byte of 0x44 means 4-byte offsets and 4-byte
  // lengths. A width of 0 means the field is absent.
  const size_t offSize = b[p] >> 4, lenSize = b[p] & 15, baseSize = b[p + 1] >> 4;
  const size_t indexSize = version >= 1 ? (b[p + 1] & 15) : 0;
  p += 2;
  const size_t idSize = version < 2 ? 2 : 4;
  const uint64_t items = GetBe(b, p, idSize);
  p += idSize;
  for (uint64_t i = 0; i < items; ++i) {
    p += idSize;
    uint64_t method = 0;
    if (version >= 1) {
      method = GetBe(b, p, 2) & 15;
      p += 2;
    }
    p += 2;  // data reference index
    const size_t basePos = p;
    const uint64_t base = baseSize ? GetBe(b, p, baseSize) : 0;
    p += baseSize;
    const uint64_t extents = GetBe(b, p, 2);
    p += 2;
    // Construction method 0 counts from the start of the file. Other methods are relative to idat
    // or another item, so inserting bytes ahead of the media data leaves them valid.
    const bool moves = method == 0;
    // When a base offset exists, the extents are relative to it, so only the base moves; shifting
    // both would count delta twice.
    if (moves && baseSize && base >= from) PutBe(b, basePos, baseSize, base + delta);
    for (uint64_t e = 0; e < extents; ++e) {
      p += indexSize;
      const uint64_t off = GetBe(b, p, offSize);
      if (moves && !baseSize && off >= from) PutBe(b, p, offSize, off + delta);
      p += offSize + lenSize;
    }
  }
}

}  // namespace

namespace {

// Appends the property box colr to the item properties and associates it with every item
// (or only with item `onlyItem` when it is not 0).
Bytes AddProperty(const Bytes& heif, const Bytes& colr, uint64_t onlyItem = 0) {
  Bytes b = heif;
  const Meta m = Parse(b);
  // Property indices are 1-based, so with 5 existing children the appended one gets index 6.
  const size_t newIndex = CountChildren(b, m.ipco) + 1;

  // The association table again, with the new property added to every item.
  const int version = b[m.ipma.at + 8];
  const bool wideIndex = b[m.ipma.at + 11] & 1;
  // A narrow association is one byte whose top bit is the essential flag, leaving 7 bits for the
  // index.
  if (!wideIndex && newIndex > 127) throw std::runtime_error("too many properties");
  Bytes ipma(b.begin() + long(m.ipma.at), b.begin() + long(m.ipma.body));
  size_t p = m.ipma.body;
  const uint64_t entries = GetBe(b, p, 4);
  ipma.insert(ipma.end(), b.begin() + long(p), b.begin() + long(p + 4));
  p += 4;
  const size_t idSize = version < 1 ? 2 : 4, assocSize = wideIndex ? 2 : 1;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t item = GetBe(b, p, idSize);
    ipma.insert(ipma.end(), b.begin() + long(p), b.begin() + long(p + idSize));
    p += idSize;
    const uint8_t count = b[p++];
    // The count is a single byte, so adding one to 255 would wrap to 0.
    if (count == 255) throw std::runtime_error("too many associations");
    const bool add = onlyItem == 0 || item == onlyItem;
    ipma.push_back(uint8_t(count + (add ? 1 : 0)));
    ipma.insert(ipma.end(), b.begin() + long(p), b.begin() + long(p + count * assocSize));
    p += count * assocSize;
    if (!add) continue;
    // The high byte of a two-byte association; zero also leaves the essential flag clear.
    if (wideIndex) ipma.push_back(0);
    ipma.push_back(uint8_t(newIndex));
  }
  PutBe(ipma, 0, 4, ipma.size());

  // Total growth: with a 19-byte property and two items using narrow indices, 19 + 2 = 21.
  const uint64_t delta = colr.size() + ipma.size() - m.ipma.size;
  const size_t metaEnd = m.meta.at + m.meta.size;
  // Sizes and offsets are patched while the old positions still hold. Data before the end of meta
  // stays put; data after it moves by delta. meta and iprp contain both changed boxes, whereas
  // ipco grows only by the new property.
  ShiftLocations(b, m.iloc, metaEnd, delta);
  PutBe(b, m.meta.at, 4, m.meta.size + delta);
  PutBe(b, m.iprp.at, 4, m.iprp.size + delta);
  PutBe(b, m.ipco.at, 4, m.ipco.size + colr.size());
  Bytes out(b.begin(), b.begin() + long(m.ipco.at + m.ipco.size));
  out.insert(out.end(), colr.begin(), colr.end());
  out.insert(out.end(), b.begin() + long(m.ipco.at + m.ipco.size), b.begin() + long(m.ipma.at));
  out.insert(out.end(), ipma.begin(), ipma.end());
  out.insert(out.end(), b.begin() + long(m.ipma.at + m.ipma.size), b.end());
  return out;
}

}  // namespace

Bytes AddHeifNclx(const Bytes& heif, uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange) {
  // 19 bytes: 8 of header, 4 of colour type, three 16-bit codes and one byte whose top bit is the
  // full-range flag.
  Bytes colr = {0, 0, 0, 19, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x', 0, 0, 0, 0, 0, 0, uint8_t(fullRange ? 0x80 : 0)};
  PutBe(colr, 12, 2, primaries);
  PutBe(colr, 14, 2, transfer);
  PutBe(colr, 16, 2, matrix);
  return AddProperty(heif, colr);
}

Bytes AddHeifIcc(const Bytes& heif, const Bytes& icc) {
  Bytes colr = {0, 0, 0, 0, 'c', 'o', 'l', 'r', 'p', 'r', 'o', 'f'};
  colr.insert(colr.end(), icc.begin(), icc.end());
  PutBe(colr, 0, 4, colr.size());
  return AddProperty(heif, colr);
}

// Turns the thumbnail into an auxiliary image by renaming its reference in place, then gives that
// item alone an auxC property holding the null-terminated type.
Bytes MakeThumbnailAuxiliary(const Bytes& heif, const std::string& auxType) {
  Bytes b = heif;
  const Meta m = Parse(b);
  const Box iref = Find(b, m.meta.body, m.meta.at + m.meta.size, "iref", true);
  // Version 0 references use 16-bit ids, which the two-byte read below depends on.
  if (b[iref.at + 8] != 0) throw std::runtime_error("32-bit item ids");
  // A thumbnail reference runs from the thumbnail to its master, as an auxiliary one does.
  const Box thmb = Find(b, iref.body, iref.at + iref.size, "thmb", false);
  std::memcpy(&b[thmb.at + 4], "auxl", 4);
  const uint64_t item = GetBe(b, thmb.body, 2);
  Bytes auxC = {0, 0, 0, 0, 'a', 'u', 'x', 'C', 0, 0, 0, 0};
  auxC.insert(auxC.end(), auxType.begin(), auxType.end());
  auxC.push_back(0);
  PutBe(auxC, 0, 4, auxC.size());
  return AddProperty(b, auxC, item);
}

// With sizeProperty false, only the descriptor changes, so it disagrees with the ispe property. In
// a descriptor with 16-bit fields, sizes above 65535 lose their upper bits.
Bytes SetHeifGridSize(const Bytes& heif, uint32_t width, uint32_t height, bool sizeProperty) {
  Bytes b = heif;
  const Meta m = Parse(b);
  if (!m.idat.size) throw std::runtime_error("no grid");
  // The grid descriptor is the only idat data heif-enc writes: version, flags (bit 0: 32-bit
  // sizes), rows - 1, columns - 1, output width and height.
  const size_t g = m.idat.body;
  const size_t n = (b[g + 1] & 1) ? 4 : 2;
  const uint32_t oldW = uint32_t(GetBe(b, g + 4, n)), oldH = uint32_t(GetBe(b, g + 4 + n, n));
  PutBe(b, g + 4, n, width);
  PutBe(b, g + 4 + n, n, height);
  if (!sizeProperty) return b;
  // Both the tile and the grid have a size property of the old size; the grid's is the last.
  size_t last = 0;
  for (size_t off = m.ipco.body; off + 8 <= m.ipco.at + m.ipco.size; off += size_t(GetBe(b, off, 4)))
    if (std::memcmp(&b[off + 4], "ispe", 4) == 0 && GetBe(b, off + 12, 4) == oldW && GetBe(b, off + 16, 4) == oldH)
      last = off;
  if (!last) throw std::runtime_error("no ispe");
  PutBe(b, last + 12, 4, width);
  PutBe(b, last + 16, 4, height);
  return b;
}

// Changes the first ispe property only; the grid descriptor and later ispe boxes keep their sizes.
Bytes SetHeifTileSize(const Bytes& heif, uint32_t width, uint32_t height) {
  Bytes b = heif;
  const Meta m = Parse(b);
  const Box ispe = Find(b, m.ipco.body, m.ipco.at + m.ipco.size, "ispe", true);
  PutBe(b, ispe.body, 4, width);
  PutBe(b, ispe.body + 4, 4, height);
  return b;
}

// Retypes the first matching item only. Both type strings must supply four readable bytes.
Bytes SetHeifItemType(const Bytes& heif, const char* from, const char* to) {
  Bytes b = heif;
  const Meta m = Parse(b);
  const Box iinf = Find(b, m.meta.body, m.meta.at + m.meta.size, "iinf", true);
  const size_t countBytes = b[iinf.at + 8] == 0 ? 2 : 4;
  // The 20-byte minimum keeps the type field, bytes 16 to 19, inside iinf.
  for (size_t off = iinf.body + countBytes; off + 20 <= iinf.at + iinf.size; off += size_t(GetBe(b, off, 4))) {
    // An entry of version 2: full-box fields, 16-bit id and protection index, then the type.
    if (std::memcmp(&b[off + 4], "infe", 4) == 0 && b[off + 8] == 2 && std::memcmp(&b[off + 16], from, 4) == 0) {
      std::memcpy(&b[off + 16], to, 4);
      return b;
    }
    if (GetBe(b, off, 4) < 8) break;
  }
  throw std::runtime_error(std::string("no ") + from + " item");
}

}  // namespace dectest
