/*
 * Checks the disk cache of thumbnails from key to stored bytes: how keys derive from path, time
 * and size, what Put writes, what Get and PeekDims accept, and how trimming and the byte total
 * behave. The fixture points XDG_CACHE_HOME at a temporary folder before Initialize and empties
 * the cache before each test, so its tests share one folder but no entries. FileOf reads an
 * entry's raw bytes, Plant replaces them, and the djpeg tool checks the payload independently.
 * Folder choice and the state before Initialize need a fresh process, so the last test starts this
 * binary again as a child.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "platform/fs/CaseFolding.h"
#include "platform/fs/FileSystemType.h"
#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"

using namespace pellcore;
using namespace pellcore::thumbdisk;
using testsupport::Quote;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

namespace {

std::string P(const std::wstring& w) { return WideToPath(w); }

// Writes the four bytes exactly as given, in BGRA order and without multiplying colour by alpha.
// Rows are packed, so pixel i starts at byte i * 4. The original size is left unset, which Put
// treats as the thumbnail's own size.
ImageData Solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  ImageData img;
  img.width = w;
  img.height = h;
  img.stride = w * 4;
  img.pixels = AllocateSharedBytes(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    uint8_t* px = img.pixels.get() + i * 4;
    px[0] = b, px[1] = g, px[2] = r, px[3] = a;
  }
  return img;
}

// Little-endian read of a header field. The caller makes sure that off + 3 lies inside the file.
uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// "P6\n256 200\n255\n..." -> width, height and the pixel bytes.
bool DjpegDecode(const std::vector<uint8_t>& jpeg, const TempDir& dir, uint32_t& w, uint32_t& h,
                 std::vector<uint8_t>& rgb) {
  WriteBytes(dir / "payload.jpg", jpeg);
  const auto r = testsupport::Run("djpeg -pnm " + Quote((dir / "payload.jpg").string()) + " > " +
                     Quote((dir / "payload.ppm").string()));
  if (r.exitCode != 0) return false;
  const std::vector<uint8_t> ppm = ReadBytes(dir / "payload.ppm");
  unsigned maxv = 0;
  int consumed = 0;
  // The text header fits well within 32 bytes, and copying only that much gives sscanf a
  // terminated string instead of raw pixels.
  std::string head(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 32));
  // The result must be 3, not 4, because %n stores the position without being counted as a
  // conversion.
  if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &w, &h, &maxv, &consumed) != 3) return false;
  // Exactly one whitespace byte separates the maximum value from the pixels, hence the + 1.
  // Letting the format skip whitespace could swallow pixel bytes that look like spaces.
  rgb.assign(ppm.begin() + consumed + 1, ppm.end());
  return rgb.size() == size_t(w) * h * 3;
}

class ThumbDiskCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    // The variable has to be set before Initialize, otherwise the suite would work in, and clear,
    // the cache of the user running it.
    setenv("XDG_CACHE_HOME", root_->path().c_str(), 1);
    Initialize();
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here ends SetUp before ClearAll and keeps the test body from running without
    // a folder.
    ASSERT_FALSE(CacheFolder().empty());
    ClearAll();
  }
  // Each n changes both the path and the time, so Key(10) and Key(11) never name the same source.
  static ThumbKey Key(int n) { return MakeKey(L"/pics/img" + std::to_wstring(n) + L".png", 1000 + n, 77); }
  static std::vector<uint8_t> FileOf(const ThumbKey& k) { return ReadBytes(P(PathForKey(k))); }
  // Overwrites an entry behind the cache's back. The parent folder is made first, so this also
  // works for a key that was never Put.
  static void Plant(const ThumbKey& k, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(P(PathForKey(k))).parent_path());
    WriteBytes(P(PathForKey(k)), bytes);
  }
  static TempDir* root_;
  TempDir scratch_;
};
TempDir* ThumbDiskCacheTest::root_ = nullptr;

TEST(ThumbKeys, PathTimeAndSizeMakeTheKey) {
  const ThumbKey abc = MakeKey(L"abc", 0, 0);
  EXPECT_EQ(abc.key1, 0x3da3e1ad06434935ull);
  EXPECT_EQ(abc.key2, 0xe8d54eb19ba38165ull);
  EXPECT_EQ(MakeKey(L"/pics/a.jpg", 5, 6), MakeKey(L"\\pics\\a.jpg", 5, 6));
  EXPECT_NE(MakeKey(L"abc", 1, 0), abc);
  EXPECT_NE(MakeKey(L"abc", 0, 1), abc);
  const ThumbKey entry = MakeArchiveKey(L"/a.zip", 3, 4, L"Dir/X.png", 0);
  EXPECT_EQ(entry, MakeArchiveKey(L"/a.zip", 3, 4, L"Dir\\X.png", 0));
  EXPECT_NE(entry, MakeArchiveKey(L"/a.zip", 3, 4, L"Dir/X.png", 1));
  EXPECT_NE(entry, MakeKey(L"/a.zip", 3, 4));
}

// Names that differ only in case are two files where the file system keeps case, and one
// where it folds it (FAT, exFAT, NTFS, an ext4 or f2fs folder with the casefold flag); an
// archive's entry names keep their case everywhere.
TEST(ThumbKeys, CaseFoldsOnlyWhereTheFileSystemFoldsIt) {
  TempDir dir;
  const std::wstring upper = PathToWide((dir / "P.ppm").string()), lower = PathToWide((dir / "p.ppm").string());
  const std::wstring zip = PathToWide((dir / "Book.ZIP").string()), zipLower = PathToWide((dir / "book.zip").string());
  struct Case {
    const char* type;  // null: the host's own answer for a temporary folder
    bool casefoldFlag;
    bool folds;
  } cases[] = {{nullptr, false, false}, {"msdos", false, true}, {"exfat", false, true}, {"ntfs", false, true},
               {"ext4", false, false},  {"ext4", true, true},   {"f2fs", true, true},   {"xfs", true, false},
               {"tmpfs", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "host");
    if (c.type) {
      const std::string type = c.type;
      // The lambda owns its copy of the type name and ignores the path, so every folder asked
      // about in this case gets the same answer.
      plat::SetFileSystemTypeProbeForTest([type](const std::string&) { return std::optional<std::string>(type); });
      plat::SetCasefoldFlagProbeForTest([flag = c.casefoldFlag](const std::string&) { return flag; });
    }
    // Answers from the previous case must be dropped after the new probes are in place, or the
    // same temporary folder could still report the old result.
    plat::ForgetCaseFoldingAnswers();
    EXPECT_EQ(PathFoldsCase(upper), c.folds);
    // The comparison itself is compared with the expectation: the two keys must be equal where
    // case folds and different where it does not.
    EXPECT_EQ(MakeKey(upper, 5, 6) == MakeKey(lower, 5, 6), c.folds);
    EXPECT_EQ(SameFileText(upper) == SameFileText(lower), c.folds);
    // Only A..Z fold: an accented capital keeps its own key.
    EXPECT_NE(MakeKey(PathToWide((dir / "\u00C9").string()), 0, 0), MakeKey(PathToWide((dir / "\u00E9").string()), 0, 0));
    EXPECT_EQ(MakeArchiveKey(zip, 3, 4, L"x.png", 0) == MakeArchiveKey(zipLower, 3, 4, L"x.png", 0), c.folds);
    EXPECT_NE(MakeArchiveKey(zip, 3, 4, L"X.png", 0), MakeArchiveKey(zip, 3, 4, L"x.png", 0));
    // The part before "::" is a real file and follows its file system. The part after it is an
    // archive entry, so the next check demands a difference even on a folding system.
    EXPECT_EQ(SameFileText(zip + L"::X.png") == SameFileText(zipLower + L"::X.png"), c.folds);
    EXPECT_NE(SameFileText(zip + L"::X.png"), SameFileText(zip + L"::x.png"));
    // Empty probes bring back the host's own answers, so a faked type cannot leak into a later
    // test.
    plat::SetFileSystemTypeProbeForTest({});
    plat::SetCasefoldFlagProbeForTest({});
  }
  plat::ForgetCaseFoldingAnswers();
}

// The real casefold flag where the host has a folder with it; elsewhere the flag reads false.
TEST(ThumbKeys, CasefoldFlagOfARealFolder) {
  TempDir dir;
  // The casefold flag can only be set on an empty folder, so this runs before anything is created
  // in it. Failure is an accepted outcome and selects the branch below.
  const auto r = testsupport::Run("chattr +F " + Quote(dir.path().string()) + " 2>&1");
  plat::ForgetCaseFoldingAnswers();
  if (r.exitCode != 0) {
    EXPECT_FALSE(plat::FolderFoldsCase(dir.path().string())) << "no casefold here: " << r.output;
    return;
  }
  EXPECT_TRUE(plat::FolderFoldsCase(dir.path().string()));
}

TEST(ThumbKeys, AvifKeysMoveApart) {
  const ThumbKey k{0x1111, 0x2222};
  // (0x1111 ^ 0x6176696600000001) x 0x100000001b3 and (0x2222 ^ 0x4156494600000001) x
  // 0x9e3779b97f4a7c15, modulo 2^64.
  const ThumbKey want{0x9c462852001cfe30ull, 0x0f8e32024ba9c0dfull};
  EXPECT_EQ(ThumbWorkerPool::ThumbKeyFromIdentity(k, L"/x/a.avif"), want);
  EXPECT_EQ(ThumbWorkerPool::ThumbKeyFromIdentity(k, L"/x/a.AVIF"), want);
  EXPECT_EQ(ThumbWorkerPool::ThumbKeyFromIdentity(k, L"/x/a.avifs"), want);
  EXPECT_EQ(ThumbWorkerPool::ThumbKeyFromIdentity(k, L"/x/a.heic"), k);
  // An empty key passes through unmixed. Mixing would turn it into an ordinary looking key that
  // Put no longer refuses.
  EXPECT_EQ(ThumbWorkerPool::ThumbKeyFromIdentity({}, L"/x/a.avif"), ThumbKey{});
}

TEST(ThumbKeys, CellKeysComeFromTheFileStatus) {
  TempDir dir;
  const auto file = dir / "Shot.png";
  testsupport::WriteText(file, "12345");
  // Only the modification time is set, and the half second proves that the fraction reaches the
  // key. The five characters written above supply the size of 5.
  ASSERT_EQ(testsupport::Run("touch -m -d '2020-01-02 03:04:05.5 UTC' " + Quote(file.string())).exitCode, 0);
  const std::wstring path = PathToWide(file.string());
  // 2020-01-02 03:04:05.5 UTC in 100-ns ticks since 1601.
  const uint64_t ticks = (1577934245ull + 11644473600ull) * 10000000ull + 5000000ull;
  EXPECT_EQ(ThumbWorkerPool::MakeCellKey(path), MakeKey(path, ticks, 5));
  EXPECT_EQ(ThumbWorkerPool::MakeCellKey(path + L"::inner/a.png"),
            MakeArchiveKey(path, ticks, 5, L"inner/a.png", 0));
  // A file without a status yields the empty key, which Put and Get both refuse.
  EXPECT_EQ(ThumbWorkerPool::MakeCellKey(PathToWide((dir / "missing.png").string())), ThumbKey{});
  // One second before 1601 would be negative and is clamped to 0.
  EXPECT_EQ(FileTimeTicks(-11644473601LL, 0), 0u);
  // Adding the 11,644,473,600 seconds between 1601 and 1970 gives 922,337,203,685 seconds. That
  // second starts only 4,775,807 ticks below INT64_MAX, less than its own 10,000,000 ticks, so the
  // whole second saturates.
  EXPECT_EQ(FileTimeTicks(910692730085LL, 0), uint64_t(INT64_MAX));
}

TEST_F(ThumbDiskCacheTest, OpaqueImageIsJpegOnly) {
  const ThumbKey k = MakeKey(L"abc", 0, 0);
  // The file name is key1 in hex and the subfolder its first two digits. key2 does not appear in
  // the path, so it has to be checked inside the file.
  EXPECT_EQ(P(PathForKey(k)), P(CacheFolder()) + "/3d/3da3e1ad06434935.jpg");
  ImageData img = Solid(256, 200, 10, 120, 240, 255);
  img.originalWidth = 2560;
  img.originalHeight = 2000;
  ASSERT_TRUE(Put(k, img));
  const auto bytes = FileOf(k);
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PVTH");
  // Version 2 holds a JPEG alone behind a 24-byte header; version 3 adds two length fields and an
  // alpha stream behind 32 bytes.
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 2);
  // Bytes 6 and 7 hold a mark that Get uses to tell current files from legacy ones.
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 0x8000);
  EXPECT_EQ(U32(bytes, 16), 2560u);
  EXPECT_EQ(U32(bytes, 20), 2000u);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(DjpegDecode({bytes.begin() + 24, bytes.end()}, scratch_, w, h, rgb));
  EXPECT_EQ(w, 256u);
  EXPECT_EQ(h, 200u);
  EXPECT_NEAR(rgb[0], 240, 4);  // red first in PPM
  EXPECT_NEAR(rgb[2], 10, 4);

  ImageData got;
  // Starts as the opposite of the expected answer, so the check below fails if Get leaves it
  // untouched.
  bool legacy = true;
  ASSERT_TRUE(Get(k, got, &legacy));
  EXPECT_FALSE(legacy);
  EXPECT_EQ(got.width, 256u);
  EXPECT_EQ(got.height, 200u);
  EXPECT_EQ(got.originalWidth, 2560u);
  EXPECT_EQ(got.orientation, 1u);
  ASSERT_TRUE(PeekDims(k, w, h));
  EXPECT_EQ(w, 2560u);
  EXPECT_EQ(h, 2000u);
  EXPECT_FALSE(PeekDims(Key(99), w, h));
  // w still held 2560 from the previous call, so this shows that a miss clears the output.
  EXPECT_EQ(w, 0u);
  EXPECT_FALSE(Put(ThumbKey{}, img));
  EXPECT_FALSE(Get(ThumbKey{}, got, nullptr));
}

TEST_F(ThumbDiskCacheTest, TranslucentPixelsAddAnAlphaPlane) {
  ImageData img = Solid(64, 48, 100, 100, 100, 255);
  // Premultiplied 50 at alpha 128 is stored as colour 100 and comes back as about 50.
  uint8_t* px = img.pixels.get() + (10 * 64 + 5) * 4;
  px[0] = px[1] = px[2] = 50;
  px[3] = 128;
  // Pixel 0 is only one step from opaque, which shows that the alpha plane is kept exactly and not
  // rounded away.
  img.pixels.get()[3] = 254;
  ASSERT_TRUE(Put(Key(1), img));
  const auto bytes = FileOf(Key(1));
  EXPECT_EQ(bytes[4], 3);
  ASSERT_GE(bytes.size(), 32u);
  // The two counts must account for the whole file: 32 header bytes, then the JPEG, then the
  // packed alpha.
  EXPECT_EQ(bytes.size(), 32u + U32(bytes, 24) + U32(bytes, 28));
  ImageData got;
  ASSERT_TRUE(Get(Key(1), got, nullptr));
  const uint8_t* g = got.pixels.get() + 10 * got.stride + 5 * 4;
  // Alpha must return exactly because it is stored apart from the JPEG. Colour gets a tolerance:
  // 50 * 255 / 128 is about 100 in the file, and 100 * 128 / 255 is about 50 again, plus JPEG
  // loss.
  EXPECT_EQ(g[3], 128);
  EXPECT_NEAR(g[0], 50, 4);
  EXPECT_EQ(got.pixels.get()[3], 254);
  EXPECT_EQ(got.pixels.get()[7], 255);
  // The source size defaults to the thumbnail's own.
  EXPECT_EQ(got.originalWidth, 64u);
}

TEST_F(ThumbDiskCacheTest, FullyTransparentImageGetsBlackAndZeroAlpha) {
  ASSERT_TRUE(Put(Key(2), Solid(16, 16, 0, 0, 0, 0)));
  const auto bytes = FileOf(Key(2));
  ASSERT_EQ(bytes[4], 3);
  const uint32_t jl = U32(bytes, 24);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(DjpegDecode({bytes.begin() + 32, bytes.begin() + 32 + jl}, scratch_, w, h, rgb));
  // Colour cannot be recovered by dividing by an alpha of 0, so the JPEG must hold black, within 2
  // codes for its loss.
  for (uint8_t v : rgb) ASSERT_LE(v, 2);
  ImageData got;
  ASSERT_TRUE(Get(Key(2), got, nullptr));
  for (uint32_t i = 0; i < 16 * 16; ++i) ASSERT_EQ(got.pixels.get()[i * 4 + 3], 0);
}

TEST_F(ThumbDiskCacheTest, WideTransparentImageIsStoredWithoutAlphaAndRefused) {
  ImageData img = Solid(3000, 100, 1, 2, 3, 128);
  ASSERT_TRUE(Put(Key(3), img));
  // Put reports success but writes version 2 even though alpha is 128. Get then refuses the entry
  // and leaves the output invalid, so the picture never comes back as opaque.
  EXPECT_EQ(FileOf(Key(3))[4], 2);
  ImageData got;
  EXPECT_FALSE(Get(Key(3), got, nullptr));
  EXPECT_FALSE(got.Valid());
}

TEST_F(ThumbDiskCacheTest, SmallerHeaderSizeKeepsTheDecodedSize) {
  ImageData img = Solid(40, 30, 9, 9, 9, 255);
  // Only the width is too small: 20 is below the decoded 40, while 300 is above 30. One impossible
  // side discards both, so the result is 40 x 30 and not 40 x 300.
  img.originalWidth = 20;
  img.originalHeight = 300;
  ASSERT_TRUE(Put(Key(4), img));
  ImageData got;
  ASSERT_TRUE(Get(Key(4), got, nullptr));
  EXPECT_EQ(got.originalWidth, 40u);
  EXPECT_EQ(got.originalHeight, 30u);
}

// Files planted in the cache that a reader must refuse, each before decoding.
TEST_F(ThumbDiskCacheTest, BrokenFilesAreMisses) {
  // Both samples are written under one key, so their stored key2 matches and each altered copy is
  // refused for its own defect. Alpha 100 gives the version 3 sample, alpha 255 the version 2 one.
  ASSERT_TRUE(Put(Key(5), Solid(8, 8, 5, 5, 5, 100)));
  const std::vector<uint8_t> v3 = FileOf(Key(5));
  ASSERT_TRUE(Put(Key(5), Solid(8, 8, 5, 5, 5, 255)));
  const std::vector<uint8_t> v2 = FileOf(Key(5));
  ASSERT_EQ(v3[4], 3);
  ASSERT_EQ(v2[4], 2);

  // Takes the file by value, so every case starts from an unchanged sample.
  auto with = [](std::vector<uint8_t> b, size_t off, uint8_t v) {
    b[off] = v;
    return b;
  };
  std::vector<uint8_t> hugeJpeg(v2.begin(), v2.begin() + 24);
  // A baseline JPEG header claiming 65,535 x 65,535 with no data behind it.
  const uint8_t sof[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x22, 0x00,
                         0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
  hugeJpeg.insert(hugeJpeg.end(), std::begin(sof), std::end(sof));
  std::vector<uint8_t> lying = v3;
  // Offset 27 is the top byte of the little-endian JPEG count at 24. The sum of the parts no
  // longer matches the file size.
  lying[27] = 0x7F;  // a JPEG count of about 2 GiB
  std::vector<uint8_t> zero = v3;
  std::memset(zero.data() + 28, 0, 4);
  std::vector<uint8_t> badZ = v3;
  // The alpha stream ends the file, so this byte belongs to it. Both counts stay right and only
  // unpacking can notice the damage.
  badZ[badZ.size() - 3] ^= 0xFF;
  // One byte above 4 * 1024 * 1024, with a good file at the front, so that size is the first thing
  // wrong with it.
  std::vector<uint8_t> big(4194305, 0);
  std::copy(v2.begin(), v2.end(), big.begin());
  std::vector<uint8_t> head25(v2.begin(), v2.begin() + 25);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"24 bytes", {v2.begin(), v2.begin() + 24}},
      {"25 bytes", head25},
      {"4 MiB + 1", big},
      {"v3 one byte long", [&] { auto b = v3; b.push_back(0); return b; }()},
      {"v3 one byte short", {v3.begin(), v3.end() - 1}},
      {"lying count", lying},
      {"zero alpha count", zero},
      {"broken alpha stream", badZ},
      {"other key2", with(v2, 8, uint8_t(v2[8] ^ 1))},
      {"version 1", with(v2, 4, 1)},
      {"version 4", with(v2, 4, 4)},
      {"magic", with(v2, 0, 'X')},
      {"65535 x 65535 JPEG", hugeJpeg},
  };
  for (const Case& c : cases) {
    Plant(Key(5), c.bytes);
    ImageData got;
    EXPECT_FALSE(Get(Key(5), got, nullptr)) << c.name;
  }
  // The header alone is enough to answer the size.
  Plant(Key(5), head25);
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(PeekDims(Key(5), w, h));
  // Files of older writers still read, marked legacy.
  Plant(Key(5), with(v2, 7, 0));
  ImageData got;
  bool legacy = false;
  EXPECT_TRUE(Get(Key(5), got, &legacy));
  EXPECT_TRUE(legacy);
}

TEST_F(ThumbDiskCacheTest, ReplacingPutKeepsTheTotal) {
  EXPECT_EQ(CurrentBytes(), 0u);
  ASSERT_TRUE(Put(Key(6), Solid(32, 32, 1, 1, 1, 255)));
  const uint64_t first = FileOf(Key(6)).size();
  uint64_t tracked = 0;
  ASSERT_TRUE(TryCurrentBytes(tracked));
  EXPECT_EQ(tracked, first);
  ImageData noisy = Solid(200, 200, 0, 0, 0, 200);
  // Noise compresses badly, so the replacement is far larger than the flat image it replaces.
  // Alpha varies as well, which adds an alpha plane.
  for (size_t i = 0; i < 200 * 200 * 4; ++i) noisy.pixels.get()[i] = uint8_t(i * 2654435761u >> 24) % 200;
  ASSERT_TRUE(Put(Key(6), noisy));
  ASSERT_TRUE(Put(Key(7), Solid(32, 32, 1, 1, 1, 255)));
  // If replacing added the new size without taking off the old one, the running total would be too
  // high by the first file's size.
  EXPECT_EQ(CurrentBytes(), GetTotalBytes());
  EXPECT_GT(CurrentBytes(), 2 * first);
  EXPECT_EQ(GetEntryCount(), 2u);
}

// The first thumbnail worker trims before its tasks: no memory for the scan skips the trim and
// leaves no folder open, and a later trim does its work.
TEST_F(ThumbDiskCacheTest, TrimWithoutMemoryIsSkipped) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Put(Key(20 + i), Solid(16, 16, 50, 50, 50, 255)));
  const auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const size_t open = descriptors();
  // Moves the single refused allocation one step later in each round, so the failure strikes at
  // different points of the scan.
  for (int passes = 0; passes < 12; ++passes) {
    testsupport::RefuseNewAfter(passes, 1);
    EXPECT_NO_THROW(TrimToSize(0)) << passes;
    // Refusal is switched off before counting, because the directory iterator allocates too. Its
    // own descriptor is included in both counts and cancels out.
    testsupport::RefuseNew(0);
    EXPECT_EQ(descriptors(), open) << passes;
  }
  TrimToSize(0);
  EXPECT_EQ(GetEntryCount(), 0u);
}

TEST_F(ThumbDiskCacheTest, TrimDeletesOldestAccessFirst) {
  const char* dates[] = {"2021-01-04", "2021-01-01", "2021-01-03", "2021-01-02"};
  uint64_t each = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Put(Key(10 + i), Solid(16, 16, 50, 50, 50, 255)));
    // Identical pictures give files of one size, so the limit of 2 * each leaves room for exactly
    // two. The read comes before touch, since reading could renew the access time.
    each = FileOf(Key(10 + i)).size();
    ASSERT_EQ(testsupport::Run(std::string("touch -a -d ") + dates[i] + " " + Quote(P(PathForKey(Key(10 + i))))).exitCode, 0);
  }
  // A leftover temporary file is neither counted nor removed while a writer may still be at
  // it; one a minute old was left by a process that ended, and the trim sweeps it.
  const std::string tmp = P(PathForKey(Key(10))) + ".123.tmp";
  testsupport::WriteText(tmp, "partial");
  const std::string stale = P(PathForKey(Key(11))) + ".456.tmp";
  testsupport::WriteText(stale, "left by a crash");
  ASSERT_EQ(testsupport::Run("touch -m -d '-61 seconds' " + Quote(stale)).exitCode, 0);
  // By access date the order is 11, 13, 12, 10. Dropping 11 and 13 reaches the limit, so 12 and 10
  // stay.
  TrimToSize(2 * each);
  auto exists = [](const ThumbKey& k) { return access(P(PathForKey(k)).c_str(), F_OK) == 0; };
  EXPECT_TRUE(exists(Key(10)));
  EXPECT_FALSE(exists(Key(11)));
  EXPECT_TRUE(exists(Key(12)));
  EXPECT_FALSE(exists(Key(13)));
  uint64_t tracked = 0;
  ASSERT_TRUE(TryCurrentBytes(tracked));
  EXPECT_EQ(tracked, 2 * each);
  EXPECT_NE(access(stale.c_str(), F_OK), 0);
  ClearAll();
  EXPECT_EQ(GetEntryCount(), 0u);
  // ClearAll spares the fresh temporary file as well, so the test removes it by hand at the end.
  EXPECT_EQ(access(tmp.c_str(), F_OK), 0);
  EXPECT_EQ(CurrentBytes(), 0u);
  unlink(tmp.c_str());
}

// Writers on one key and readers at once: a read sees a whole old or new file, never a torn one.
TEST_F(ThumbDiskCacheTest, ConcurrentPutsAndGetsSeeWholeFiles) {
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t] {
      // The writers produce widths 24, 32 and 40, and the middle one has alpha. Files of both
      // versions therefore replace each other under one name.
      for (int i = 0; i < 15; ++i) Put(Key(20), Solid(24 + 8 * t, 16, 10, 20, 30, t == 1 ? 100 : 255));
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&torn] {
      for (int i = 0; i < 30; ++i) {
        ImageData got;
        // A miss is not counted, since a reader may run before the first Put. A hit must have one
        // of the sizes the writers use.
        if (Get(Key(20), got, nullptr) && (got.height != 16 || (got.width - 24) % 8 != 0)) ++torn;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(GetEntryCount(), 1u);
}

// Folder rules and the first-scan state need a process whose cache was never set up: the
// test re-runs this binary with one probe selected and the environment it wants.
TEST(ThumbDiskProcess, Probe) {
  // In an ordinary run the cache may already be set up by the fixture, which would make the early
  // answers meaningless.
  if (!std::getenv("THUMB_PROBE")) GTEST_SKIP() << "runs only as a child";
  uint64_t bytes = 0;
  // Both calls must come before Initialize: until then the total is unknown and Put refuses. The
  // parent expects this as early=0/0.
  const bool knownEarly = TryCurrentBytes(bytes);
  const bool putEarly = Put(MakeKey(L"a", 0, 0), Solid(2, 2, 0, 0, 0, 255));
  Initialize();
  std::printf("[dir=%s early=%d/%d]\n", P(CacheFolder()).c_str(), knownEarly, putEarly);
}

struct FolderCase {
  const char* name;
  const char* env;  // "@" stands for the scratch folder
  const char* want;
};

TEST(ThumbDiskProcess, CacheFolderFollowsTheEnvironment) {
  TempDir dir;
  const std::string x = dir.path().string();
  const FolderCase cases[] = {
      {"xdg absolute", "XDG_CACHE_HOME=@/xdg HOME=@/home", "@/xdg/Pellora/Thumbs"},
      {"xdg relative", "XDG_CACHE_HOME=rel HOME=@/home", "@/home/.cache/Pellora/Thumbs"},
      {"xdg unset", "-u XDG_CACHE_HOME HOME=@/home", "@/home/.cache/Pellora/Thumbs"},
      {"no home", "-u XDG_CACHE_HOME -u HOME", "PWD"},
  };
  struct passwd* pw = getpwuid(getuid());
  // The entry may be null, and getpwuid keeps its result in storage that later calls can
  // overwrite, so the path is copied at once.
  const std::string pwHome = pw && pw->pw_dir ? pw->pw_dir : "";
  for (const FolderCase& c : cases) {
    auto sub = [&](std::string s) {
      for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, x);
      return s;
    };
    std::string want = std::string(c.want) == "PWD" ? pwHome + "/.cache/Pellora/Thumbs" : sub(c.want);
    if (std::string(c.want) == "PWD" && pwHome.empty()) continue;
    // Without HOME the password database names the home: leave its cache as it was.
    const bool touchesRealHome = std::string(c.want) == "PWD";
    const std::string created = pwHome + "/.cache/Pellora";
    // Taken before the child runs, because afterwards a folder it made could not be told from one
    // that was already there.
    const bool hadIt = access(created.c_str(), F_OK) == 0;
    // The child starts inside the scratch folder, so a relative cache path could only resolve
    // there. The binary's path is resolved in this process, since /proc/self/exe would name
    // another program once the shell and env are running.
    const auto r = testsupport::Run("cd " + Quote(x) + " && env " + sub(c.env) + " THUMB_PROBE=1 " +
                       Quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
                       " --gtest_filter=ThumbDiskProcess.Probe 2>&1");
    EXPECT_NE(r.output.find("[dir=" + want + " early=0/0]"), std::string::npos) << c.name << "\n" << r.output;
    if (touchesRealHome && !hadIt) std::filesystem::remove_all(created);
  }
}

}  // namespace
