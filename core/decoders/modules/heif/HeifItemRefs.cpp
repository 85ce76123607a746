#include "core/decoders/modules/heif/HeifItemRefs.h"

#include <cstring>
#include <map>
#include <vector>

namespace pellcore {
namespace {

struct Span {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

uint64_t Be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// One box of s at off: its type and body. False when the header or the size does not fit.
bool NextBox(Span s, size_t& off, char type[4], Span& body) {
  if (off > s.n || s.n - off < 8) return false;
  uint64_t size = Be(s.p + off, 4);
  size_t header = 8;
  std::memcpy(type, s.p + off + 4, 4);
  if (size == 1) {
    if (s.n - off < 16) return false;
    size = Be(s.p + off + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = s.n - off;
  }
  if (size < header || size > s.n - off) return false;
  body = {s.p + off + header, size_t(size) - header};
  off += size_t(size);
  return true;
}

// The boxes of a full box's body, after its version and flags.
bool FullBody(Span body, unsigned& version, Span& rest) {
  if (body.n < 4) return false;
  version = body.p[0];
  rest = {body.p + 4, body.n - 4};
  return true;
}

bool IsImageType(const char* t) {
  static const char* const kTypes[] = {"hvc1", "av01", "grid", "iden", "iovl"};
  for (const char* k : kTypes)
    if (std::memcmp(t, k, 4) == 0) return true;
  return false;
}

// Item id to whether libheif holds it as an image, as far as the box can be read.
void ReadItems(Span iinf, std::map<uint32_t, bool>& items) {
  unsigned version = 0;
  Span rest;
  if (!FullBody(iinf, version, rest)) return;
  const size_t countBytes = version == 0 ? 2 : 4;
  if (rest.n < countBytes) return;
  size_t off = countBytes;
  char type[4];
  Span infe;
  while (off < rest.n && NextBox(rest, off, type, infe)) {
    if (std::memcmp(type, "infe", 4) != 0) continue;
    unsigned v = 0;
    Span e;
    if (!FullBody(infe, v, e)) return;
    const size_t idBytes = v == 3 ? 4 : 2;
    if (e.n < idBytes) return;
    const uint32_t id = uint32_t(Be(e.p, int(idBytes)));
    // Entries before version 2 carry no item type: no image for libheif.
    items[id] = v >= 2 && e.n >= idBytes + 2 + 4 && IsImageType(reinterpret_cast<const char*>(e.p + idBytes + 2));
  }
}

// The targets of the "dimg" references, read as libheif reads them: each reference's header
// is passed over without using its size, and the ids follow one another. A count past the
// box gives the targets that are there.
void ReadDerivedTargets(Span iref, std::vector<uint32_t>& targets) {
  unsigned version = 0;
  Span rest;
  if (!FullBody(iref, version, rest)) return;
  const size_t idBytes = version == 0 ? 2 : 4;
  size_t off = 0;
  while (rest.n - off >= 8) {
    const bool large = Be(rest.p + off, 4) == 1;
    const bool derived = std::memcmp(rest.p + off + 4, "dimg", 4) == 0;
    off += large ? 16 : 8;
    if (off > rest.n || rest.n - off < idBytes + 2) return;
    const uint64_t count = Be(rest.p + off + idBytes, 2);
    off += idBytes + 2;
    for (uint64_t i = 0; i < count; ++i, off += idBytes) {
      if (rest.n - off < idBytes) return;
      if (derived) targets.push_back(uint32_t(Be(rest.p + off, int(idBytes))));
    }
  }
}

}  // namespace

bool HeifDerivedReferencesResolve(const uint8_t* data, size_t size) try {
  if (!data) return true;
  const Span file{data, size};
  size_t off = 0;
  char type[4];
  Span body;
  while (NextBox(file, off, type, body)) {
    if (std::memcmp(type, "meta", 4) != 0) continue;
    unsigned version = 0;
    Span meta;
    if (!FullBody(body, version, meta)) return true;
    std::map<uint32_t, bool> items;
    std::vector<uint32_t> targets;
    bool haveItems = false;
    size_t at = 0;
    Span child;
    while (NextBox(meta, at, type, child)) {
      if (std::memcmp(type, "iinf", 4) == 0) {
        ReadItems(child, items);
        haveItems = true;
      } else if (std::memcmp(type, "iref", 4) == 0) {
        ReadDerivedTargets(child, targets);
      }
    }
    if (!haveItems) return true;
    for (uint32_t id : targets) {
      const auto it = items.find(id);
      if (it == items.end() || !it->second) return false;
    }
    return true;
  }
  return true;
} catch (...) {
  return false;  // no memory for the item table: refuse rather than guess
}

}  // namespace pellcore
