// Listing: items, side tables and archive flags from real tar, 7z and zip files; the rules
// the library's files cannot show (missing volumes, split entries, attribute fallbacks,
// damaged ZIP duplicates) over a stand-in listed archive; names in legacy code pages;
// format identity; and the end result of a compressed tar's decoded stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_values.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;
using testsupport::Quote;
using testsupport::TempDir;
using testsz::OpenFile;
using testsz::Sh;
using testsz::Sz;

// Searches the items in order for an exact path. The result points into a.items, which lets the
// tests below subtract a->items.data() from it to get the item's index; it is null when no path
// matches, and must not be used once the items are loaded again.
const tq::Item* Find(const tq::Archive& a, const std::string& path) {
  for (const tq::Item& it : a.items)
    if (it.path == path) return &it;
  return nullptr;
}

class SzListing : public testsz::ArchiveSuite {};

TEST_F(SzListing, TarKindsModesAndLinks) {
  // The order of names given to tar matters: a comes first, so it carries the data, and hard and
  // hard2, which are the same inode, are stored as links back to it.
  Sh("cd " + D() + " && mkdir -p tl/t/open tl/t/shut && cd tl/t && echo data > a && "
     "ln -s a sym && ln a hard && ln hard hard2 && chmod 755 open && chmod 000 shut && "
     "cd .. && tar cf k.tar -C t a sym hard hard2 open shut && chmod 755 t/shut");
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("tl/k.tar").string(), a), TQ_OK);
  tq::SevenZipArchive& s = Sz(a);
  struct Want {
    const char* path;
    uint32_t mode;
    uint32_t kind;  // folder or link flags
  };
  for (Want w : {Want{"a", 0100644, 0}, Want{"sym", 0120777, tq::kItemSymlink},
                 Want{"open", 040755, tq::kItemFolder}, Want{"shut", 0, tq::kItemFolder}}) {
    SCOPED_TRACE(w.path);
    const tq::Item* it = Find(*a, w.path);
    ASSERT_TRUE(it);
    // A wanted mode of 0 makes the mask 0 as well, so for "shut" the mode is not compared and the
    // kind below is what identifies it.
    EXPECT_EQ(it->mode & (w.mode ? 0177777 : 0), w.mode);
    EXPECT_EQ(it->flags & (tq::kItemFolder | tq::kItemSymlink), w.kind);
    EXPECT_TRUE(it->flags & tq::kItemNoPackedSize || (it->flags & tq::kItemFolder));
  }
  // The side tables are keyed by the handler's own index, not by the position in items, so the
  // item index found by pointer difference goes through item_to_handler first.
  const uint32_t sym = s.item_to_handler[Find(*a, "sym") - a->items.data()];
  EXPECT_EQ(s.symlinks.at(sym), "a");
  const uint32_t src = s.item_to_handler[Find(*a, "a") - a->items.data()];
  for (const char* link : {"hard", "hard2"}) {
    const uint32_t h = s.item_to_handler[Find(*a, link) - a->items.data()];
    ASSERT_TRUE(s.hard_links.count(h)) << link;
    // The source is signed because -1 stands for a link whose source was not found; here both
    // links must lead to the handler index of a.
    EXPECT_EQ(s.hard_links.at(h).source, static_cast<int32_t>(src)) << link;
  }
  EXPECT_TRUE(a->flags & tq::kArchiveModifiable);
  EXPECT_EQ(a->codepage, 0);
  EXPECT_FALSE(a->legacy_names);
  // These names are plain ASCII and leave no legacy bytes to decode, so choosing a code page is
  // refused and codepage stays 0.
  EXPECT_EQ(a->set_codepage(932), TQ_UNSUPPORTED);
}

TEST_F(SzListing, LegacyNameBytesDecodeInTheChosenCodePage) {
  // A tar member named by the Shift-JIS bytes of 表.txt: the second byte is '\'.
  Sh("cd " + D() + " && mkdir -p sj && cd sj && printf x > \"$(printf '\\225\\134.txt')\" && "
     "tar cf sj.tar \"$(printf '\\225\\134.txt')\"");
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("sj/sj.tar").string(), a), TQ_OK);
  tq::SevenZipArchive& s = Sz(a);
  ASSERT_EQ(a->items.size(), 1u);
  // The undecoded bytes 0x95 0x5C are kept beside the item. Each change of code page needs them,
  // since a path that was already decoded can't be turned back reliably.
  EXPECT_EQ(s.raw_names[0], "\x95\\.txt") << "the library escapes the byte it cannot decode";
  EXPECT_TRUE(a->legacy_names);
  // In page 932 the pair 0x95 0x5C is one character, U+8868, whose UTF-8 form is E8 A1 A8. The
  // backslash byte must therefore be consumed as a trail byte and not be taken for a path
  // separator or an escape.
  ASSERT_EQ(a->set_codepage(932), TQ_OK);
  EXPECT_EQ(a->items[0].path, "\xE8\xA1\xA8.txt");
  EXPECT_FALSE(a->items[0].flags & tq::kItemLossyName);
  EXPECT_EQ(a->codepage, 932);
  ASSERT_EQ(a->set_codepage(949), TQ_OK);
  EXPECT_NE(a->items[0].path, "\xE8\xA1\xA8.txt") << "decoded again in the new page";
  EXPECT_EQ(a->codepage, 949);
  EXPECT_EQ(s.requested_codepage, 949);
}

TEST_F(SzListing, OverlappingZipSpans) {
  struct Case {
    const char* what;
    // Each span is volume, offset, packed size and item index, in that order.
    std::vector<ZipSpan> spans;
    std::vector<uint32_t> overlapping;
  };
  // A span reaches to its offset plus the 30 fixed bytes of a ZIP local header plus its packed
  // size. With offset 0 and size 100 that is 130: a second span at 100 lies inside, one at 130
  // does not. In the saturating case 10 + 30 + UINT64_MAX would wrap round to 39 and hide the
  // overlap, so the sum has to stop at the maximum.
  const Case cases[] = {
      {"starts inside the header and data", {{0, 0, 100, 0}, {0, 100, 10, 1}}, {1}},
      {"starts after them", {{0, 0, 100, 0}, {0, 130, 10, 1}}, {}},
      {"other volumes never", {{0, 0, 100, 0}, {1, 10, 10, 1}}, {}},
      {"sorted by offset first", {{0, 100, 10, 1}, {0, 0, 100, 0}}, {1}},
      {"the reach keeps the furthest end", {{0, 0, 1000, 0}, {0, 2000, 1, 1}, {0, 500, 1, 2}}, {2}},
      {"a saturating end", {{0, 10, UINT64_MAX, 0}, {0, UINT64_MAX - 1, 1, 1}}, {1}},
      {"one span", {{0, 0, 1, 0}}, {}},
  };
  // The result holds the item index from the span's last field, not the span's place in the list:
  // in the case sorted by offset, item 1 is the first span given.
  for (const Case& c : cases) EXPECT_EQ(overlapping_zip_items(c.spans), c.overlapping) << c.what;
}

TEST_F(SzListing, DefaultNames) {
  const FormatInfo* gz = lib().find("gzip");
  const FormatInfo* bz = lib().find("bzip2");
  ASSERT_TRUE(gz && bz);
  struct Case {
    const char* name;
    const FormatInfo* f;
    const char* want;
  };
  // A known compression suffix is dropped whatever its case, and a short form such as .tgz becomes
  // .tar. A name with nothing to drop gets "~", so the output can't have the archive's own name.
  // The space left at the end of "name " is trimmed, and the leading dot of ".hidden" does not
  // count as the start of an extension.
  for (Case c : {Case{"photo.jpg.gz", gz, "photo.jpg"}, Case{"backup.tgz", gz, "backup.tar"},
                 Case{"data", gz, "data~"}, Case{"notes.txt.GZ", gz, "notes.txt"},
                 Case{"x.tbz2", bz, "x.tar"}, Case{"name .gz", gz, "name"},
                 Case{"plain.bin", nullptr, "plain"}, Case{".hidden", nullptr, ".hidden~"}})
    EXPECT_EQ(default_item_name(c.name, c.f), c.want) << c.name;
}

TEST_F(SzListing, VolumeSetsAndMemoryImages) {
  // Random data does not compress, so 350000 bytes in pieces of 100 KiB (102400 bytes) make four
  // volumes. The gap folder gets all of them but the second.
  Sh("cd " + D() + " && mkdir -p vm && cd vm && head -c 350000 /dev/urandom > big && "
     "7z a -bd -v100k set.7z big > /dev/null && 7z a -bd -tzip -v100k z.zip big > /dev/null && "
     "mkdir -p gap && cp set.7z.001 set.7z.003 set.7z.004 gap/");
  std::unique_ptr<tq::Archive> a;
  // The library needs the last volume of a 7z set for its header: without it the set is a
  // damaged 7z with nothing listed.
  ASSERT_EQ(OpenFile(P("vm/gap/set.7z.004").string(), a), TQ_OK);
  // The open call itself succeeded, so a caller learns of the damage from the flags and not from
  // the result code.
  EXPECT_TRUE(a->items.empty());
  EXPECT_TRUE(a->flags & tq::kArchiveDamaged);
  // Opening starts from a middle volume here, and the whole set of four must still be found.
  ASSERT_EQ(OpenFile(P("vm/set.7z.002").string(), a), TQ_OK);
  EXPECT_EQ(a->volume_paths().size(), 4u);
  // Comparing with the whole constant asks for every bit of it, where a plain truth test would
  // pass with one.
  EXPECT_EQ(a->flags & tq::kArchiveMultiVolume, tq::kArchiveMultiVolume);
  EXPECT_FALSE(a->flags & tq::kArchiveModifiable);

  // The first piece of a split ZIP alone, from memory: read, but uncertain.
  auto bytes = testsupport::ReadBytes(P("vm/z.zip.001"));
  // The archive is given a bare pointer into bytes. That vector is declared before m, so it is
  // destroyed after it and the memory stays valid for as long as the archive exists.
  tq::OpenParams p;
  p.path = "z.zip.001";
  p.memory = bytes.data();
  p.memory_size = bytes.size();
  std::unique_ptr<tq::Archive> m;
  ASSERT_EQ(tq::open_sevenzip(p, m), TQ_OK);
  // An archive in memory reports no volume paths, even though a name was passed in.
  EXPECT_TRUE(m->volume_paths().empty());
  EXPECT_TRUE(m->flags & tq::kArchiveDamaged);
}

// ----- a stand-in listed archive: properties from a table -----

using Val = std::variant<bool, uint32_t, uint64_t, std::wstring>;
using Props = std::map<PROPID, Val>;

// The variant holds one alternative, so one branch runs, and the C++ type written in a table
// decides the property's type: 7u becomes a 32-bit value, uint64_t{4} a 64-bit one. Code that
// reads a property by its type sees that difference, so the suffixes in the tables matter.
void Put(const Val& v, PROPVARIANT* out) {
  if (auto* b = std::get_if<bool>(&v)) prop_set_bool(*out, *b);
  if (auto* u = std::get_if<uint32_t>(&v)) prop_set_u32(*out, *u);
  if (auto* u = std::get_if<uint64_t>(&v)) prop_set_u64(*out, *u);
  if (auto* s = std::get_if<std::wstring>(&v)) prop_set_wstr(*out, *s);
}

// Answers the listing calls from maps, so a test can state properties that real files rarely show.
// Opening and closing do nothing and extraction fails. Objects are reference counted: create them
// with new and hand them to a Ref at once.
class TableArchive final : public ComObject<TableArchive, IInArchive> {
 public:
  TableArchive(std::vector<Props> entries, Props archive)
      : entries_(std::move(entries)), archive_(std::move(archive)) {}
  HRESULT Open(IInStream*, const uint64_t*, IArchiveOpenCallback*) override { return S_OK; }
  HRESULT Close() override { return S_OK; }
  HRESULT GetNumberOfItems(uint32_t* n) override {
    *n = static_cast<uint32_t>(entries_.size());
    return S_OK;
  }
  // The value is cleared first and a missing property still returns S_OK, so the caller sees an
  // empty value, not an error. An index past the table throws from at(), which also covers the
  // unchecked access after it.
  HRESULT GetProperty(uint32_t i, PROPID id, PROPVARIANT* v) override {
    prop_clear(*v);
    auto it = entries_.at(i).find(id);
    if (it != entries_[i].end()) Put(it->second, v);
    return S_OK;
  }
  HRESULT Extract(const uint32_t*, uint32_t, int32_t, IArchiveExtractCallback*) override {
    return E_FAIL;
  }
  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* v) override {
    prop_clear(*v);
    auto it = archive_.find(id);
    if (it != archive_.end()) Put(it->second, v);
    return S_OK;
  }
  // No properties are announced here or for the archive as a whole, so the two info calls have no
  // valid index and fail.
  HRESULT GetNumberOfProperties(uint32_t* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetPropertyInfo(uint32_t, BSTR*, PROPID*, VARTYPE*) override { return E_FAIL; }
  HRESULT GetNumberOfArchiveProperties(uint32_t* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetArchivePropertyInfo(uint32_t, BSTR*, PROPID*, VARTYPE*) override { return E_FAIL; }

 private:
  // The destructor is private to keep the object off the stack; the base class needs this
  // friendship to delete it when the last reference goes.
  friend class ComObject<TableArchive, IInArchive>;
  ~TableArchive() = default;
  std::vector<Props> entries_;
  Props archive_;
};

// An archive object listing the table as if `handler` had opened it.
std::unique_ptr<tq::SevenZipArchive> ListTable(const char* handler, std::vector<Props> entries,
                                               Props archive = {}, bool in_memory = false,
                                               const std::string& name = "arc") {
  // The usual opening is skipped: the fields that it would fill are set by hand, and load_items
  // comes last because it works from them.
  auto a = std::make_unique<tq::SevenZipArchive>();
  a->arc_format = lib().find(handler);
  a->listed = Ref<IInArchive>(new TableArchive(std::move(entries), std::move(archive)));
  // Static, so the address stays valid after the function returns. A non-null pointer is what
  // marks the archive as opened from memory.
  static const uint8_t kByte = 0;
  if (in_memory) a->memory = &kByte;
  a->path = name;
  a->load_items(name);
  return a;
}

// Keeps the order of the items, so comparing the result checks their order as well as their names.
std::vector<std::string> Paths(const tq::Archive& a) {
  std::vector<std::string> out;
  for (const tq::Item& it : a.items) out.push_back(it.path);
  return out;
}

TEST_F(SzListing, EntriesLeftOutAndNamed) {
  auto a = ListTable("gzip",
                     {{{kpidPath, L"alt"}, {kpidIsAltStream, true}},
                      {{kpidPath, L"del"}, {kpidIsDeleted, true}},
                      {{kpidPath, L"anti"}, {kpidIsAnti, true}},
                      {{kpidPath, L"./"}, {kpidIsDir, true}},
                      {{kpidPath, L""}, {kpidExtension, L"dat"}},
                      {{kpidPath, L"d"}, {kpidAttrib, 0x10u}},
                      {{kpidPath, L"x"}, {kpidAttrib, 0x81ED8000u}, {kpidSize, uint64_t{5}}}},
                     {}, false, "notes.txt.gz");
  // The first four entries are left out: an alternate stream, a deleted entry, an anti-item and
  // the root folder "./". The entry without a name takes the archive's, notes.txt.gz without .gz,
  // plus its own extension dat.
  EXPECT_EQ(Paths(*a), (std::vector<std::string>{"notes.txt.dat", "d", "x"}));
  // Entries left out map to -1, and the kept ones are numbered without gaps: handler index 4 is
  // item 0.
  EXPECT_EQ(a->handler_to_item, (std::vector<int32_t>{-1, -1, -1, -1, 0, 1, 2}));
  EXPECT_TRUE(a->items[1].flags & tq::kItemFolder);
  // The mode comes from the upper half of the attributes: 0x81ED8000 >> 16 is 0x81ED, which is
  // 0100755 in octal.
  EXPECT_EQ(a->items[2].mode, 0100755u);
  EXPECT_TRUE(a->items[2].flags & tq::kItemNoPackedSize) << "packed size 0 with data";
  // INT64_MIN marks an entry without a modification time, which keeps it apart from a real time of
  // 0.
  EXPECT_EQ(a->items[2].mtime, INT64_MIN);
}

TEST_F(SzListing, LinkModesAndSources) {
  // The keys used below are positions in this table: b is 1, c is 2, early is 3 and s is 5.
  auto a = ListTable("tar", {{{kpidPath, L"a"}, {kpidSize, uint64_t{3}}},
                             {{kpidPath, L"b"}, {kpidHardLink, L"a"}},
                             {{kpidPath, L"c"}, {kpidHardLink, L"./b"}},
                             {{kpidPath, L"early"}, {kpidHardLink, L"late"}},
                             {{kpidPath, L"late"}},
                             {{kpidPath, L"s"}, {kpidPosixAttrib, 0120777u}}});
  EXPECT_EQ(a->hard_links.at(1).source, 0);
  EXPECT_EQ(a->hard_links.at(2).source, 0) << "chains end at the entry with the data";
  // The target text loses its leading "./" but still names b, the direct target, while source has
  // already followed the chain to a.
  EXPECT_EQ(a->hard_links.at(2).target, "b");
  EXPECT_EQ(a->hard_links.at(3).source, -1) << "the target comes only later";
  // The mode alone, 0120777, makes the entry a symlink.
  EXPECT_TRUE(a->items[5].flags & tq::kItemSymlink);
  EXPECT_EQ(a->symlinks.count(5), 0u) << "a link mode without text";
}

TEST_F(SzListing, DamagedZipDropsExactDuplicatesOnly) {
  std::vector<Props> e = {
      {{kpidPath, L"f"}, {kpidSize, uint64_t{4}}, {kpidCRC, 7u}},
      {{kpidPath, L"f"}, {kpidSize, uint64_t{4}}, {kpidCRC, 7u}},
      {{kpidPath, L"f"}, {kpidSize, uint64_t{4}}, {kpidCRC, 8u}},
  };
  // The first two entries agree in path, size and CRC, so one of them goes; the third differs in
  // CRC and stays. Without the error flags, as in the next check, all three are listed, since
  // repeated names are legal in a ZIP.
  EXPECT_EQ(ListTable("zip", e, {{kpidErrorFlags, 0x2u}})->items.size(), 2u);
  EXPECT_EQ(ListTable("zip", e)->items.size(), 3u);
  // Two spans, the second inside the first: refused and explained.
  std::vector<Props> spans = {
      {{kpidPath, L"a"}, {kpidOffset, uint64_t{0}}, {kpidPackSize, uint64_t{100}}},
      {{kpidPath, L"b"}, {kpidOffset, uint64_t{100}}, {kpidPackSize, uint64_t{5}}},
      {{kpidPath, L"c"}, {kpidOffset, uint64_t{135}}, {kpidPackSize, uint64_t{5}}}};
  // Item a reaches 0 + 30 + 100 = 130, so b at 100 starts inside it. The end of b is 100 + 30 + 5
  // = 135, and c starts exactly there, which is no overlap.
  auto z = ListTable("zip", spans);
  EXPECT_EQ(z->overlaps, (std::unordered_set<uint32_t>{1}));
  // The overlap by itself marks the archive as damaged; the table holds no error flags.
  EXPECT_TRUE(z->flags & tq::kArchiveDamaged);
  EXPECT_EQ(z->damage_note,
            "1 items share their data with other items (a zip bomb with overlapping items): "
            "they are not extracted");
}

TEST_F(SzListing, MissingVolumesAndSplitEntries) {
  std::vector<Props> e = {{{kpidPath, L"a"}}, {{kpidPath, L"b"}, {kpidSplitAfter, true}}};
  // The missing volume's name is taken from the library's error text, from the part after the
  // colon.
  auto missing = ListTable("7z", e, {{kpidError, L"Missing volume : part.7z.003"}});
  EXPECT_EQ(missing->missing_volume, "part.7z.003");
  // Masking and comparing with the same value demands both bits.
  EXPECT_EQ(missing->flags & 0x44u, 0x44u);
  EXPECT_EQ(missing->damage_note,
            "missing volume part.7z.003: the files in it and after it are not listed");
  EXPECT_EQ(missing->split_items, (std::unordered_set<uint32_t>{1}));
  // The answer is a pointer: the volume's name for an entry that is split, null for one that is
  // whole.
  EXPECT_EQ(*missing->missing_volume_of(1), "part.7z.003");
  EXPECT_EQ(missing->missing_volume_of(0), nullptr);

  // Built by hand because refused_volumes has to be filled before load_items runs. The error text
  // is the same as above, but a name found among the refused volumes gives a note saying why it
  // was not opened.
  auto refused = std::make_unique<tq::SevenZipArchive>();
  refused->arc_format = lib().find("7z");
  refused->refused_volumes = {"part.7z.003"};
  refused->listed =
      Ref<IInArchive>(new TableArchive(e, {{kpidError, L"Missing volume : part.7z.003"}}));
  refused->load_items("part.7z");
  EXPECT_EQ(refused->damage_note,
            "not opened: part.7z.003 (a part of an archive is read only from a file in the "
            "archive's own folder)");

  // There is no error text this time. The split entry together with the memory pointer shows that
  // a volume is missing, and as its name is unknown a fixed phrase takes its place.
  auto mem = ListTable("7z", e, {}, true);
  EXPECT_EQ(mem->missing_volume, "(another volume \xE2\x80\x94 only one volume was given in memory)");
  EXPECT_EQ(mem->flags & 0x44u, 0x44u);
  EXPECT_EQ(mem->damage_note,
            "only one volume of a multi-volume archive was given (opened from memory)");
  EXPECT_EQ(mem->split_items, (std::unordered_set<uint32_t>{1}));
}

TEST_F(SzListing, ModifiableOnlyWhenNothingStandsAgainstIt) {
  std::vector<Props> e = {{{kpidPath, L"a"}}};
  struct Case {
    const char* what;
    const char* handler;
    Props archive;
    bool modifiable, read_only;
  };
  // The 7z rows after the first add or change one property each, so a failure points to a single
  // rule. ListTable sets no file size, so a physical size of 0 is the one that agrees with it and
  // 1 does not.
  const Case cases[] = {
      {"a whole 7z", "7z", {{kpidPhySize, uint64_t{0}}}, true, false},
      {"a stub before it", "7z", {{kpidOffset, uint64_t{10}}, {kpidPhySize, uint64_t{0}}}, false, false},
      {"damaged", "7z", {{kpidErrorFlags, 0x400u}, {kpidPhySize, uint64_t{0}}}, false, false},
      {"more volumes", "7z", {{kpidNumVolumes, 2u}, {kpidPhySize, uint64_t{0}}}, false, false},
      {"shorter than its file", "7z", {{kpidPhySize, uint64_t{1}}}, false, false},
      {"read-only", "7z", {{kpidReadOnly, true}, {kpidPhySize, uint64_t{0}}}, false, true},
      {"tar warnings", "tar", {{kpidWarningFlags, 1u}, {kpidPhySize, uint64_t{0}}}, false, true},
      {"a format the library cannot write", "iso", {{kpidPhySize, uint64_t{0}}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = ListTable(c.handler, e, c.archive);
    EXPECT_EQ(bool(a->flags & tq::kArchiveModifiable), c.modifiable);
    EXPECT_EQ(bool(a->flags & tq::kArchiveReadOnly), c.read_only);
    // Where a 7z can't be modified and is not read-only either, at least one of these flags must
    // give a reason. The iso row is exempt because its reason is the format itself.
    if (!c.modifiable && !c.read_only && std::string(c.handler) != "iso") {
      EXPECT_TRUE(a->flags & 0x164u);
    }
  }
}

TEST_F(SzListing, FormatIdentityAndVolumeList) {
  struct Case {
    const char* handler;
    bool decoded;
    tq_format id;
    const char* name;
  };
  // The same handler gives two identities: with a decoded stream gzip is tar.gz, without one it is
  // plain gzip. Decoded lzma has no id of its own and reports TQ_FORMAT_TAR, so the name is what
  // tells it apart; Rar and Rar5 likewise share an id and differ by name.
  const Case cases[] = {
      {"gzip", true, TQ_FORMAT_TAR_GZIP, "tar.gz"}, {"gzip", false, TQ_FORMAT_GZIP, "gzip"},
      {"bzip2", true, TQ_FORMAT_TAR_BZIP2, "tar.bz2"}, {"xz", true, TQ_FORMAT_TAR_XZ, "tar.xz"},
      {"zstd", true, TQ_FORMAT_TAR_ZSTD, "tar.zst"}, {"zstd", false, TQ_FORMAT_ZSTD, "zstd"},
      {"lzma", true, TQ_FORMAT_TAR, "tar.lzma"},      {"7z", false, TQ_FORMAT_7Z, "7z"},
      {"zip", false, TQ_FORMAT_ZIP, "zip"},           {"Rar5", false, TQ_FORMAT_RAR, "Rar5"},
      {"Rar", false, TQ_FORMAT_RAR, "Rar"},           {"wim", false, TQ_FORMAT_WIM, "wim"},
      {"Cab", false, TQ_FORMAT_OTHER, "Cab"},         {"tar", false, TQ_FORMAT_TAR, "tar"},
  };
  Ref<IInArchive> none(new TableArchive({{}}, {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    tq::SevenZipArchive a;
    a.arc_format = lib().find(c.handler);
    ASSERT_TRUE(a.arc_format);
    Ref<DecodedStream> ds(c.decoded ? DecodedStream::make(none.get(), 0) : nullptr);
    a.decoded = ds.get();
    EXPECT_EQ(a.format(), c.id);
    EXPECT_EQ(a.format_name(), c.name);
    // Cleared here because ds was declared after a and is destroyed before it; the archive must
    // not be left pointing to a stream that is gone.
    a.decoded = nullptr;
  }
  tq::SevenZipArchive empty;
  EXPECT_EQ(empty.format(), TQ_FORMAT_NONE);
  EXPECT_EQ(empty.format_name(), "");
  empty.path = "/x/one.7z";
  // With no volume list, the archive's own path is the single volume.
  EXPECT_EQ(empty.volume_paths(), std::vector<std::string>{"/x/one.7z"});
  // A volume listed twice is reported once, at its first place.
  empty.volumes = {"/x/a.001", "/x/a.002", "/x/a.001", "/x/a.003"};
  EXPECT_EQ(empty.volume_paths(), (std::vector<std::string>{"/x/a.001", "/x/a.002", "/x/a.003"}));
  static const uint8_t kByte = 0;
  // The path and the volumes are still set, so this shows that the memory pointer overrides both.
  empty.memory = &kByte;
  EXPECT_TRUE(empty.volume_paths().empty());
}

TEST_F(SzListing, BlocksOfSolidAndPlainArchives) {
  struct Case {
    const char* what;
    bool solid;
    std::vector<Props> entries;
    std::vector<int32_t> blocks;
    std::vector<uint64_t> ends;
  };
  auto sized = [](uint64_t n) { return Props{{kpidPath, L"f"}, {kpidSize, n}}; };
  Props numbered = sized(4);
  numbered[kpidBlock] = 3u;
  // A solid archive without numbers is one block, and the ends add up: 10, then 10 + 0, then 15.
  // In a plain one each entry is its own block, its index with the top bit set, which keeps it
  // clear of real block numbers, and its end is its own size. An entry without a number after a
  // numbered one also stands alone, so its end starts again at 2.
  const Case cases[] = {
      {"solid without numbers", true, {sized(10), sized(0), sized(5)}, {0, 0, 0}, {10, 10, 15}},
      {"plain", false, {sized(1), sized(2)}, {int32_t(0x80000000u), int32_t(0x80000001u)}, {1, 2}},
      {"a number, then none", true, {numbered, sized(2)}, {3, int32_t(0x80000001u)}, {4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = ListTable("7z", c.entries, {{kpidSolid, c.solid}});
    // The block tables are filled on demand, so this call has to come before blocks and block_ends
    // are read.
    a->ensure_blocks();
    EXPECT_EQ(a->blocks, c.blocks);
    EXPECT_EQ(a->block_ends, c.ends);
    EXPECT_EQ(a->block_of(0), static_cast<uint32_t>(c.blocks[0]));
  }
  auto none = ListTable("7z", {});
  none->ensure_blocks();
  EXPECT_TRUE(none->blocks.empty());
  // With no table to look in, the index itself comes back, so an index out of range is harmless
  // here.
  EXPECT_EQ(none->block_of(5), 5u);

  auto z = ListTable("zip", {});
  EXPECT_TRUE(z->has_verifier());
  EXPECT_TRUE(z->method_in_crypt());
  auto s = ListTable("7z", {});
  EXPECT_FALSE(s->has_verifier());
  EXPECT_FALSE(s->method_in_crypt());
}

// ----- the decoded stream's end result, reported through a sink -----

struct Reported {
  // A copy, so the entries can be checked after the report's owner is gone.
  std::vector<tq_report::Entry> entries;
};

// Opens the archive, ends its decoded stream through a sink that only tests, and returns what was
// reported. With drain set, the rest of the stream is read first, which is how problems past the
// tar's own end come to light.
Reported Finish(const std::string& path, bool drain) {
  Reported out;
  std::unique_ptr<tq::Archive> a;
  EXPECT_EQ(OpenFile(path, a), TQ_OK) << path;
  // EXPECT_EQ above does not stop the function, so a failed open has to leave here before the
  // archive is used.
  if (!a) return out;
  // Declared before the sink, which is built on it, so that it is destroyed after it.
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::SinkConfig config;
  config.test_only = true;
  config.destination = fs::path(path).parent_path().string();
  tq::ExtractSink sink(config, env);
  Sz(a).finish_decoded(drain, &sink);
  // The report's entries are guarded by this lock, so it is held while they are copied.
  std::lock_guard<std::mutex> hold(env.report->lock);
  out.entries = env.report->entries;
  return out;
}

TEST_F(SzListing, CompressedTarProblemsNameTheCompression) {
  // Each file has one fault: junk has bytes after a complete stream, cut lacks its last 100 bytes,
  // and bad has four bytes overwritten at 150000, about the middle of its random data. The file g
  // is whole and serves as the control.
  Sh("cd " + D() + " && mkdir -p dp/t && cd dp && head -c 300000 /dev/urandom > t/r && echo s > t/s && "
     "tar cJf g.tar.xz -C t r s && cp g.tar.xz junk.tar.xz && echo trailing-garbage >> junk.tar.xz && "
     "tar czf d.tar.gz -C t r s && tar --zstd -cf c.tar.zst -C t r s && "
     "head -c $(( $(stat -c %s c.tar.zst) - 100 )) c.tar.zst > cut.tar.zst && "
     "cp d.tar.gz bad.tar.gz && printf '\\377\\377\\377\\377' | "
     "dd of=bad.tar.gz bs=1 seek=150000 conv=notrunc 2>/dev/null");
  struct Case {
    const char* file;
    bool drain;
    std::string text;  // empty: nothing reported
    std::vector<uint32_t> kinds;
  };
  // The junk file appears twice: its extra bytes are reported when the stream is drained and go
  // unseen when it is not. For the damaged gzip two kinds are accepted, and the text checked is
  // just the compression's name.
  const Case cases[] = {
      {"dp/g.tar.xz", true, "", {}},
      {"dp/junk.tar.xz", true, "data after the end (tar.xz)", {2}},
      {"dp/junk.tar.xz", false, "", {}},
      {"dp/cut.tar.zst", true, "unexpected end of data (tar.zst)", {2}},
      {"dp/bad.tar.gz", true, "(tar.gz)", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.drain ? " drained" : " not drained"));
    Reported r = Finish(P(c.file).string(), c.drain);
    if (c.text.empty()) {
      EXPECT_TRUE(r.entries.empty());
      continue;
    }
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_NE(r.entries[0].detail.find(c.text), std::string::npos) << r.entries[0].detail;
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), r.entries[0].kind), c.kinds.end());
    EXPECT_NE(r.entries[0].path.find(".tar"), std::string::npos) << r.entries[0].path;
  }
  // The text is returned and the problem kind is set through the reference. A code without a text
  // of its own, such as 42, falls back to "error".
  int32_t kind = 0;
  EXPECT_STREQ(tq::op_result_text(4, kind), "unavailable data (missing volume?)");
  EXPECT_EQ(kind, TQ_PROBLEM_DAMAGED);
  EXPECT_STREQ(tq::op_result_text(42, kind), "error");
}

}  // namespace
