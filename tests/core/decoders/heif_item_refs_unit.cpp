// The derived-image reference check of the HEIF module over meta boxes built here from their
// layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decoders/modules/heif/HeifItemRefs.h"
#include "tests/core/decoders/HevcUnits.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes Box(const char* type, const Bytes& body) {
  Bytes b;
  Be(b, body.size() + 8, 4);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes Full(const char* type, uint8_t version, const Bytes& body) {
  Bytes b = {version, 0, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  return Box(type, b);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// An item entry of version 2 or later: id (32 bits from version 3 on), protection index 0,
// type.
Bytes Infe(uint32_t id, const char* type, uint8_t version = 2) {
  Bytes b;
  Be(b, id, version >= 3 ? 4 : 2);
  Be(b, 0, 2);
  b.insert(b.end(), type, type + 4);
  b.push_back(0);  // empty name
  return Full("infe", version, b);
}

Bytes Iinf(std::initializer_list<Bytes> entries) {
  Bytes b;
  Be(b, entries.size(), 2);
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return Full("iinf", 0, b);
}

// A reference box of the given id width (2 or 4 bytes: iref version 0 or 1).
Bytes Ref(const char* type, int idBytes, uint32_t from, std::initializer_list<uint32_t> to, uint16_t count) {
  Bytes b;
  Be(b, from, idBytes);
  Be(b, count, 2);
  for (uint32_t t : to) Be(b, t, idBytes);
  return Box(type, b);
}

Bytes File(const Bytes& metaChildren) {
  const Bytes ftyp = Box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
  return Cat({ftyp, Full("meta", 0, metaChildren), Box("mdat", {1, 2, 3})});
}

TEST(HeifDerivedReferences, TargetsMustBePicturesLibheifHolds) {
  const Bytes items = Iinf({Infe(1, "hvc1"), Infe(2, "grid"), Infe(3, "Exif"), Infe(4, "iden")});
  struct Case {
    const char* name;
    Bytes file;
    bool resolves;
  } cases[] = {
      {"grid of a picture", File(Cat({items, Full("iref", 0, Ref("dimg", 2, 2, {1}, 1))})), true},
      {"identity of a grid", File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {2}, 1))})), true},
      {"other references are not followed", File(Cat({items, Full("iref", 0, Ref("cdsc", 2, 3, {9}, 1))})), true},
      {"no references", File(items), true},
      {"a missing item", File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {9}, 1))})), false},
      {"an item that is no picture", File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {3}, 1))})), false},
      {"the second of two targets", File(Cat({items, Full("iref", 0, Ref("dimg", 2, 2, {1, 7}, 2))})), false},
      {"32-bit ids", File(Cat({items, Full("iref", 1, Ref("dimg", 4, 4, {0x10001}, 1))})), false},
      {"references before the items", File(Cat({Full("iref", 0, Ref("dimg", 2, 4, {3}, 1)), items})), false},
      // A count past its box gives the targets that are there, and a reference box that
      // cannot be read keeps the ones before it.
      {"count past the box", File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {3}, 5))})), false},
      {"count past the box, good targets", File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {1}, 5))})), true},
      {"cut box after a bad one",
       File(Cat({items, Full("iref", 0, Cat({Ref("dimg", 2, 4, {3}, 1), Bytes{0, 0, 0x10, 0, 'd', 'i', 'm', 'g'}}))})),
       false},
      // libheif reads a reference without its size: so does the check.
      {"reference whose size lies", File(Cat({items, Full("iref", 0, [] {
                                                  Bytes r = Ref("dimg", 2, 4, {3}, 1);
                                                  r[0] = 0x6F;
                                                  return r;
                                                }())})),
       false},
      {"second reference after one whose size lies",
       File(Cat({items, Full("iref", 0, [] {
                   Bytes r = Cat({Ref("thmb", 2, 1, {2}, 1), Ref("dimg", 2, 4, {3}, 1)});
                   r[3] = 0x40;
                   return r;
                 }())})),
       false},
      // Without an item table there is nothing to check against: libheif refuses such a file.
      {"no item table", File(Full("iref", 0, Ref("dimg", 2, 4, {3}, 1))), true},
      // libheif reads the first item table and reference box, and the first entry of an id.
      {"an id's second entry is not read",
       File(Cat({Iinf({Infe(1, "hvc1"), Infe(3, "Exif"), Infe(3, "hvc1"), Infe(4, "iden")}),
                 Full("iref", 0, Ref("dimg", 2, 4, {3}, 1))})),
       false},
      {"a second item table is not read",
       File(Cat({Iinf({Infe(1, "hvc1"), Infe(4, "iden")}), Iinf({Infe(3, "hvc1")}),
                 Full("iref", 0, Ref("dimg", 2, 4, {3}, 1))})),
       false},
      {"a second reference box is not read",
       File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {1}, 1)), Full("iref", 0, Ref("dimg", 2, 4, {9}, 1))})),
       true},
      {"entries of version 4 have 32-bit ids",
       File(Cat({Iinf({Infe(1, "hvc1", 4), Infe(4, "iden", 4)}), Full("iref", 0, Ref("dimg", 2, 4, {1}, 1))})), true},
      {"entries of version 4, a missing item",
       File(Cat({Iinf({Infe(1, "hvc1", 4), Infe(4, "iden", 4)}), Full("iref", 0, Ref("dimg", 2, 4, {9}, 1))})),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pellcore::HeifDerivedReferencesResolve(c.file.data(), c.file.size()), c.resolves);
  }
}

// Cut files and sizes that lie never read past the data (ASan) and leave the file to libheif.
TEST(HeifDerivedReferences, BrokenBoxesAreLeftToLibheif) {
  const Bytes good =
      File(Cat({Iinf({Infe(1, "hvc1"), Infe(4, "iden")}), Full("iref", 0, Ref("dimg", 2, 4, {1}, 1))}));
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + long(n));
    EXPECT_TRUE(pellcore::HeifDerivedReferencesResolve(cut.data(), cut.size())) << n;
  }
  Bytes huge = good;
  huge[3] = 0xFF;  // ftyp claims more than the file holds
  EXPECT_TRUE(pellcore::HeifDerivedReferencesResolve(huge.data(), huge.size()));
  EXPECT_TRUE(pellcore::HeifDerivedReferencesResolve(nullptr, 0));
}

// The grid or overlay descriptor: version, flags (bit 0: 32-bit sizes), rows - 1 and
// columns - 1 (grid) or four fill values (overlay), output width and height.
Bytes Descriptor(const char* type, bool wide, uint32_t width, uint32_t height, uint8_t rows = 1, uint8_t columns = 1,
                 uint8_t version = 0) {
  Bytes b = {version, uint8_t(wide ? 1 : 0)};
  if (std::string(type) == "grid") {
    b.push_back(uint8_t(rows - 1));
    b.push_back(uint8_t(columns - 1));
  } else {
    Be(b, 0, 8);
  }
  Be(b, width, wide ? 4 : 2);
  Be(b, height, wide ? 4 : 2);
  return b;
}

struct CanvasFile {
  const char* type = "grid";
  Bytes descriptor;
  uint32_t sizeW = 0, sizeH = 0;  // the grid's or overlay's size property; 0: none
  uint32_t tileW = 64, tileH = 48;
  bool inFile = false;  // data in mdat (file offsets) rather than in idat
  int64_t moveExtent = 0;
  uint8_t ilocVersion = 1;
  bool identity = false;          // the primary is an identity item of the grid or overlay
  uint32_t idenW = 0, idenH = 0;  // the identity's size property; 0: none
  Bytes tileConfig;               // the body of the tile's "hvcC" property; empty: none
  bool auxiliary = false;         // item 2 is an auxiliary image of a primary picture, item 3
  uint8_t ilocIndexSize = 0;      // the stated size of an extent's index
  uint32_t decoyW = 0, decoyH = 0;  // a size property of item 2 before its own; 0: none
  bool sizeInSecondEntry = false;   // item 2's own size comes in a second association entry
  Bytes extraMeta;                  // boxes after the others in the meta box
};

// Item 1 a tile, item 2 the grid or overlay of it, its data located through iloc, and item 3
// an identity item of item 2 when asked for; the last of them is the primary.
Bytes Build(const CanvasFile& c) {
  const auto meta = [&](uint64_t offset) {
    Bytes pitm;
    Be(pitm, c.identity || c.auxiliary ? 3 : 2, 2);
    Bytes ipco;
    uint8_t properties = 0;
    const auto add = [&](const Bytes& box) {
      ipco = Cat({ipco, box});
      return uint8_t(0x80 | ++properties);
    };
    const auto ispe = [&](uint32_t w, uint32_t h) {
      Bytes b;
      Be(b, w, 4);
      Be(b, h, 4);
      return add(Full("ispe", 0, b));
    };
    const uint8_t tileIndex = ispe(c.tileW, c.tileH);
    Bytes ipma;
    Be(ipma, c.identity ? 3 : 2, 4);
    if (c.tileConfig.empty())
      ipma.insert(ipma.end(), {0, 1, 1, tileIndex});
    else
      ipma.insert(ipma.end(), {0, 1, 2, tileIndex, add(Box("hvcC", c.tileConfig))});
    const uint8_t own = uint8_t(c.sizeW ? ispe(c.sizeW, c.sizeH) : 0);
    if (c.decoyW)
      ipma.insert(ipma.end(), {0, 2, 2, ispe(c.decoyW, c.decoyH), own});
    else
      ipma.insert(ipma.end(), {0, 2, 1, uint8_t(c.sizeInSecondEntry ? 0 : own)});
    if (c.identity) ipma.insert(ipma.end(), {0, 3, 1, uint8_t(c.idenW ? ispe(c.idenW, c.idenH) : 0)});
    if (c.sizeInSecondEntry) {
      ipma.insert(ipma.end(), {0, 2, 1, own});
      ++ipma[3];
    }
    const int idBytes = c.ilocVersion >= 2 ? 4 : 2;
    Bytes iloc = {0x44, c.ilocIndexSize};  // 4-byte offsets and lengths, no base offset
    Be(iloc, 1, idBytes);
    Be(iloc, 2, idBytes);
    Be(iloc, c.inFile ? 0 : 1, 2);  // construction method
    Be(iloc, 0, 2);
    Be(iloc, 1, 2);
    if (c.ilocVersion >= 2 && (c.ilocIndexSize == 4 || c.ilocIndexSize == 8)) Be(iloc, 0, c.ilocIndexSize);
    Be(iloc, uint64_t(int64_t(offset) + c.moveExtent), 4);
    Be(iloc, c.descriptor.size(), 4);
    const Bytes items = c.identity    ? Iinf({Infe(1, "hvc1"), Infe(2, c.type), Infe(3, "iden")})
                        : c.auxiliary ? Iinf({Infe(1, "hvc1"), Infe(2, c.type), Infe(3, "hvc1")})
                                      : Iinf({Infe(1, "hvc1"), Infe(2, c.type)});
    Bytes refs = Ref("dimg", 2, 2, {1}, 1);
    if (c.identity) refs = Cat({refs, Ref("dimg", 2, 3, {2}, 1)});
    if (c.auxiliary) refs = Cat({refs, Ref("auxl", 2, 2, {3}, 1)});
    return Full("meta", 0,
                Cat({Full("pitm", 0, pitm), items, Full("iref", 0, refs),
                     Box("iprp", Cat({Box("ipco", ipco), Full("ipma", 0, ipma)})),
                     Full("iloc", c.ilocVersion, iloc), Box("idat", c.inFile ? Bytes{} : c.descriptor),
                     c.extraMeta}));
  };
  const Bytes ftyp = Box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
  const uint64_t at = c.inFile ? ftyp.size() + meta(0).size() + 8 : 0;
  return Cat({ftyp, meta(at), Box("mdat", c.inFile ? c.descriptor : Bytes{1, 2, 3})});
}

constexpr uint64_t kCap = uint64_t(1) << 29;

struct CanvasCase {
  const char* name;
  CanvasFile file;
  bool fits;
};

template <size_t N>
void ExpectCanvases(const CanvasCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f = Build(c.file);
    EXPECT_EQ(pellcore::HeifPrimaryCanvasFits(f.data(), f.size(), kCap), c.fits);
  }
}

// The canvas libheif would allocate, read from the descriptor, against the pixel cap and the
// picture's size.
TEST(HeifPrimaryCanvas, HeldToThePixelCapAndThePictureSize) {
  const CanvasCase cases[] = {
      {"grid of its own size", {"grid", Descriptor("grid", false, 128, 96, 2, 2), 128, 96}, true},
      {"long picture claiming a square canvas", {"grid", Descriptor("grid", true, 20032, 20032), 20000, 48}, false},
      {"the same in 16-bit fields, data in the file",
       {"grid", Descriptor("grid", false, 20032, 20032), 20000, 48, 64, 48, true},
       false},
      {"long picture of its own size", {"grid", Descriptor("grid", true, 20000, 48), 20000, 48}, true},
      {"long picture of its own size, data in the file",
       {"grid", Descriptor("grid", false, 20000, 48), 20000, 48, 64, 48, true},
       true},
      {"location with 32-bit ids", {"grid", Descriptor("grid", true, 20032, 20032), 20000, 48, 64, 48, false, 0, 2},
       false},
      // A picture's coded blocks are whole 64-pixel blocks, and tiles may cover more than the
      // size says: neither is refused.
      {"canvas of the picture's coded size", {"grid", Descriptor("grid", false, 64, 64), 33, 17, 33, 17}, true},
      {"canvas one past the coded size", {"grid", Descriptor("grid", false, 65, 64), 33, 17, 33, 17}, false},
      {"canvas the tiles cover", {"grid", Descriptor("grid", false, 1024, 512, 1, 2), 32, 32, 512, 512}, true},
      {"canvas past what the tiles cover", {"grid", Descriptor("grid", false, 1025, 512, 1, 2), 32, 32, 512, 512},
       false},
      {"over the pixel cap at its own size", {"grid", Descriptor("grid", true, 65536, 8193), 65536, 8193}, false},
      {"the pixel cap at its own size", {"grid", Descriptor("grid", true, 65536, 8192), 65536, 8192}, true},
      {"overlay claiming more than its size", {"iovl", Descriptor("iovl", true, 20032, 20032), 20000, 48}, false},
      {"overlay of its size", {"iovl", Descriptor("iovl", false, 20000, 48), 20000, 48}, true},
      // Only the pixel cap holds a canvas of no known size.
      {"no size property", {"grid", Descriptor("grid", false, 20032, 20032), 0, 0, 0, 0}, true},
      {"no size property, over the cap", {"grid", Descriptor("grid", true, 65536, 65536), 0, 0, 0, 0}, false},
      // libheif reads data in idat on past the box's end, and takes a descriptor of any
      // version (found by fuzzing): these are read as it reads them.
      {"idat extent past the end", {"grid", Descriptor("grid", true, 20032, 20032), 20000, 48, 64, 48, false, 1},
       false},
      {"descriptor of a later version", {"grid", Descriptor("grid", true, 20032, 20032, 1, 1, 1), 20000, 48}, false},
      // What the walk cannot follow stays with libheif, which refuses these.
      {"file extent past the end", {"grid", Descriptor("grid", true, 20032, 20032), 20000, 48, 64, 48, true, 1},
       true},
      {"file extent far past the end",
       {"grid", Descriptor("grid", true, 20032, 20032), 20000, 48, 64, 48, true, 0x7FFFFF00},
       true},
      {"primary is a picture", {"hvc1", Descriptor("grid", true, 20032, 20032), 20000, 48}, true},
  };
  ExpectCanvases(cases);
  // A descriptor cut before its output size is no canvas this walk can read.
  CanvasFile cut{"grid", Descriptor("grid", true, 20032, 20032), 20000, 48};
  cut.descriptor.resize(cut.descriptor.size() - 1);
  const Bytes f = Build(cut);
  EXPECT_TRUE(pellcore::HeifPrimaryCanvasFits(f.data(), f.size(), kCap));
}

// The location, property and primary boxes are read as libheif 1.15 reads them, so a
// canvas it reads is never passed over as unreadable or read from a box it ignores (found by
// fuzzing: an index size of 2 made the location box unreadable to the walk, not to libheif).
TEST(HeifPrimaryCanvas, BoxesAreReadAsLibheifReadsThem) {
  const auto hostile = [](auto change) {
    CanvasFile f{"grid", Descriptor("grid", true, 20032, 20032), 20000, 48};
    change(f);
    return f;
  };
  const CanvasCase cases[] = {
      {"as built", hostile([](CanvasFile&) {}), false},
      // Extents carry an index from location version 2 on, of 4 or 8 bytes; libheif reads no
      // field of another stated size, and reads a later version as version 2.
      {"index size 2, version 1", hostile([](CanvasFile& f) { f.ilocIndexSize = 2; }), false},
      {"index size 4, version 1", hostile([](CanvasFile& f) { f.ilocIndexSize = 4; }), false},
      {"index size 2, version 2", hostile([](CanvasFile& f) { f.ilocVersion = 2, f.ilocIndexSize = 2; }), false},
      {"index size 4, version 2", hostile([](CanvasFile& f) { f.ilocVersion = 2, f.ilocIndexSize = 4; }), false},
      {"index size 8, version 2", hostile([](CanvasFile& f) { f.ilocVersion = 2, f.ilocIndexSize = 8; }), false},
      {"location version 3", hostile([](CanvasFile& f) { f.ilocVersion = 3, f.ilocIndexSize = 4; }), false},
      // The first box of a kind holds, and the last size property of an item in its first
      // association entry.
      {"a second primary box naming the tile",
       hostile([](CanvasFile& f) { f.extraMeta = Full("pitm", 0, {0, 1}); }), false},
      {"a second location box locating nothing",
       hostile([](CanvasFile& f) { f.extraMeta = Full("iloc", 1, {0x44, 0, 0, 0}); }), false},
      {"a larger size property before the grid's own",
       hostile([](CanvasFile& f) { f.decoyW = f.decoyH = 20032; }), false},
      {"the grid's size in a second entry of it", hostile([](CanvasFile& f) {
         f.sizeW = f.sizeH = 20032;
         f.sizeInSecondEntry = true;
       }),
       false},
      {"a smaller size property before the grid's own", [] {
         CanvasFile f{"grid", Descriptor("grid", false, 128, 96, 2, 2), 128, 96};
         f.decoyW = f.decoyH = 16;
         return f;
       }(),
       true},
      {"index size 4, version 2, of its own size", [] {
         CanvasFile f{"grid", Descriptor("grid", false, 128, 96, 2, 2), 128, 96};
         f.ilocVersion = 2;
         f.ilocIndexSize = 4;
         return f;
       }(),
       true},
  };
  ExpectCanvases(cases);
}

// A grid or overlay shown through an identity item is held to the identity's size as well
// as its own, and the pixel cap holds it with no size at all. An auxiliary grid (an alpha
// image libheif decodes with the picture) is held as the picture's own would be.
TEST(HeifPrimaryCanvas, FollowedThroughIdentityAndAuxiliaryItems) {
  const auto auxiliary = [](uint32_t canvasW, uint32_t canvasH, uint32_t sizeW, uint32_t sizeH) {
    CanvasFile f{"grid", Descriptor("grid", true, canvasW, canvasH), sizeW, sizeH};
    f.auxiliary = true;
    return f;
  };
  const auto identity = [](const char* type, uint32_t canvasW, uint32_t canvasH, uint32_t sizeW, uint32_t sizeH,
                           uint32_t idenW, uint32_t idenH, bool wide = false) {
    CanvasFile f{type, Descriptor(type, wide, canvasW, canvasH), sizeW, sizeH};
    f.identity = true;
    f.idenW = idenW;
    f.idenH = idenH;
    return f;
  };
  const CanvasCase cases[] = {
      {"grid of the identity's size", identity("grid", 64, 48, 64, 48, 64, 48), true},
      {"grid of the identity's coded size", identity("grid", 64, 64, 33, 17, 33, 17), true},
      // A rotation may have been written into the identity's size: either way round.
      {"grid of the identity's size turned", identity("grid", 64, 48, 64, 48, 48, 64), true},
      {"grid of no size beyond the identity's", identity("grid", 4200, 4200, 0, 0, 64, 48), false},
      {"grid whose own size lies beyond the identity's", identity("grid", 4200, 4200, 4200, 4200, 64, 48), false},
      {"grid beyond its own size, identity of no size", identity("grid", 4200, 4200, 64, 48, 0, 0), false},
      {"grid of its own size, identity of no size", identity("grid", 64, 48, 64, 48, 0, 0), true},
      {"overlay beyond the identity's size", identity("iovl", 20032, 20032, 0, 0, 20000, 48, true), false},
      {"over the pixel cap, no sizes", identity("grid", 65536, 8193, 0, 0, 0, 0, true), false},
      {"auxiliary grid of its own size", auxiliary(64, 48, 64, 48), true},
      {"auxiliary grid beyond its size", auxiliary(4200, 4200, 64, 48), false},
      {"auxiliary grid over the pixel cap", auxiliary(65536, 8193, 0, 0), false},
  };
  ExpectCanvases(cases);
}

// libheif keeps the last meta box it reads: a small file before a hostile one is refused
// (found by fuzzing), as is the hostile one first; two good ones pass. The references check
// reads every meta box too.
TEST(HeifPrimaryCanvas, EveryMetaBoxIsChecked) {
  const Bytes good = Build({"grid", Descriptor("grid", false, 64, 48), 64, 48});
  const Bytes bad = Build({"grid", Descriptor("grid", false, 14441, 27759), 24, 27920});
  Bytes cutMeta = bad;  // the meta box claims more than the file holds
  cutMeta[20 + 2] = 0x10;
  const Bytes items = Iinf({Infe(1, "hvc1"), Infe(4, "iden")});
  const Bytes refsGood = File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {1}, 1))}));
  const Bytes refsBad = File(Cat({items, Full("iref", 0, Ref("dimg", 2, 4, {9}, 1))}));
  struct Case {
    const char* name;
    Bytes file;
    bool fits, resolves;
  } cases[] = {
      {"good, then hostile", Cat({good, bad}), false, true},
      {"hostile, then good", Cat({bad, good}), false, true},
      {"good twice", Cat({good, good}), true, true},
      // libheif stops at a box that runs past the file, and so does the check.
      {"good, then a hostile meta box past the end", Cat({good, cutMeta}), true, true},
      {"good references, then a missing item", Cat({refsGood, refsBad}), true, false},
      {"good references twice", Cat({refsGood, refsGood}), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pellcore::HeifPrimaryCanvasFits(c.file.data(), c.file.size(), kCap), c.fits);
    EXPECT_EQ(pellcore::HeifDerivedReferencesResolve(c.file.data(), c.file.size()), c.resolves);
  }
}

// An "hvcC" body holding one array of those units.
Bytes Config(std::initializer_list<Bytes> units) {
  Bytes b(22, 0);
  b[0] = 1;
  b.push_back(1);
  b.push_back(0x80 | 33);
  Be(b, units.size(), 2);
  for (const Bytes& u : units) {
    Be(b, u.size(), 2);
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// libde265 allocates a picture at the size its parameter set declares: that size must not
// pass the tile's size property rounded up to whole 64-pixel coding blocks.
TEST(HeifCodedSizes, HeldToTheItemsSize) {
  const auto tile = [](uint32_t w, uint32_t h, Bytes config) {
    CanvasFile f{"grid", Descriptor("grid", false, 64, 48), 64, 48, w, h};
    f.tileConfig = std::move(config);
    return f;
  };
  Bytes cut = Config({dectest::Sps(64, 48)});
  cut.resize(cut.size() - 3);
  const CanvasCase cases[] = {
      {"its own size", tile(64, 48, Config({dectest::Sps(64, 48)})), true},
      {"its coded size", tile(33, 17, Config({dectest::Sps(64, 64)})), true},
      {"one block wider", tile(33, 17, Config({dectest::Sps(72, 64)})), false},
      {"one block taller", tile(33, 17, Config({dectest::Sps(64, 72)})), false},
      {"16384 x 16384 for 64 x 48", tile(64, 48, Config({dectest::Sps(16384, 16384)})), false},
      {"4:4:4", tile(64, 48, Config({dectest::Sps(4096, 48, 3)})), false},
      {"sub-layers", tile(64, 48, Config({dectest::Sps(4096, 48, 1, 3)})), false},
      {"sub-layers, its own size", tile(64, 48, Config({dectest::Sps(64, 48, 1, 3)})), true},
      {"the second of two sets", tile(64, 48, Config({dectest::Sps(64, 48), dectest::Sps(16384, 48)})), false},
      // Nothing to hold the size to, or nothing to read: left to libheif.
      {"no size property", tile(0, 0, Config({dectest::Sps(16384, 16384)})), true},
      {"cut configuration", tile(64, 48, cut), true},
      {"no configuration", tile(64, 48, {}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f = Build(c.file);
    EXPECT_EQ(pellcore::HeifCodedSizesFit(f.data(), f.size()), c.fits);
    EXPECT_TRUE(pellcore::HeifPrimaryCanvasFits(f.data(), f.size(), kCap));
  }
  // Cut files never read past the data (ASan).
  const Bytes bad = Build(tile(64, 48, Config({dectest::Sps(16384, 16384)})));
  for (size_t n = 0; n + 1 < bad.size(); ++n) pellcore::HeifCodedSizesFit(bad.data(), n);
}

// The location box of version 1 with 4-byte offsets and lengths unless told (a size other
// than 4 or 8 is not read), each item with its extents (offset, length) in the file.
struct Located {
  uint16_t id;
  std::vector<std::pair<uint32_t, uint32_t>> extents;
};

Bytes Iloc(std::initializer_list<Located> items, uint8_t sizes = 0x44) {
  Bytes b = {sizes, 0};
  Be(b, items.size(), 2);
  for (const Located& i : items) {
    Be(b, i.id, 2);
    Be(b, 0, 2);  // construction method 0: the file
    Be(b, 0, 2);
    Be(b, i.extents.size(), 2);
    for (const auto& [offset, length] : i.extents) {
      if (sizes >> 4 == 4) Be(b, offset, 4);
      if ((sizes & 15) == 4) Be(b, length, 4);
    }
  }
  return Full("iloc", 1, b);
}

// A picture libheif decodes for the primary (the primary, a grid's tile, an alpha image)
// must be located at some bytes: libheif reads an extent of length 0 as none, and its AV1
// plug-in leaks the empty buffer it hands dav1d (found by fuzzing).
TEST(HeifCodedItems, MustBeLocatedAtSomeBytes) {
  const auto single = [](const Bytes& iloc) {
    return File(Cat({Full("pitm", 0, {0, 1}), Iinf({Infe(1, "av01")}), iloc}));
  };
  const auto grid = [](const Bytes& iloc, const char* kind = "dimg") {
    Bytes pitm = {0, 2};
    return File(Cat({Full("pitm", 0, pitm), Iinf({Infe(1, "av01"), Infe(2, "grid"), Infe(3, "av01")}),
                     Full("iref", 0, Cat({Ref("dimg", 2, 2, {1}, 1), Ref(kind, 2, 3, {2}, 1)})), iloc}));
  };
  struct Case {
    const char* name;
    Bytes file;
    bool holds;
  } cases[] = {
      {"three bytes", single(Iloc({{1, {{40, 3}}}})), true},
      {"no extents", single(Iloc({{1, {}}})), false},
      {"an extent of length 0", single(Iloc({{1, {{40, 0}}}})), false},
      {"a length field of 2 bytes, not read", single(Iloc({{1, {{40, 0}}}}, 0x42)), false},
      {"a second extent of data", single(Iloc({{1, {{40, 0}, {41, 2}}}})), true},
      {"no location: libheif refuses it", single(Iloc({{7, {}}})), true},
      {"a grid of located tiles", grid(Iloc({{2, {{40, 8}}}, {1, {{48, 3}}}, {3, {}}})), true},
      {"a grid's tile at no bytes", grid(Iloc({{2, {{40, 8}}}, {1, {}}})), false},
      {"an alpha image at no bytes", grid(Iloc({{2, {{40, 8}}}, {1, {{48, 3}}}, {3, {}}}), "auxl"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pellcore::HeifCodedItemsHoldData(c.file.data(), c.file.size()), c.holds);
  }
  EXPECT_TRUE(pellcore::HeifCodedItemsHoldData(nullptr, 0));
}

// Cut files never read past the data (ASan): a cut before the descriptor leaves the file to
// libheif.
TEST(HeifPrimaryCanvas, CutFilesAreLeftToLibheif) {
  for (bool inFile : {false, true}) {
    const Bytes bad = Build({"grid", Descriptor("grid", true, 20032, 20032), 20000, 48, 64, 48, inFile});
    ASSERT_FALSE(pellcore::HeifPrimaryCanvasFits(bad.data(), bad.size(), kCap));
    for (size_t n = 0; n + 1 < bad.size(); ++n) {
      const Bytes part(bad.begin(), bad.begin() + long(n));
      pellcore::HeifPrimaryCanvasFits(part.data(), part.size(), kCap);
    }
  }
  EXPECT_TRUE(pellcore::HeifPrimaryCanvasFits(nullptr, 0, kCap));
}

}  // namespace
