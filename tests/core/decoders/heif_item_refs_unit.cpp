// The derived-image reference check of the HEIF module over meta boxes built here from their
// layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decoders/modules/heif/HeifItemRefs.h"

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

// An item entry of version 2: id, protection index 0, type.
Bytes Infe(uint16_t id, const char* type) {
  Bytes b;
  Be(b, id, 2);
  Be(b, 0, 2);
  b.insert(b.end(), type, type + 4);
  b.push_back(0);  // empty name
  return Full("infe", 2, b);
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

}  // namespace
