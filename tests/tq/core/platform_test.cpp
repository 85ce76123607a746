// The archiver's platform layer: renames, the download mark, volume name rules, the
// code-page converter and the search for the 7-Zip library.
#include "tq/core/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/ExecutablePath.h"
#include "platform/fs/FileSystemType.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

std::string Text(const fs::path& p) {
  auto b = testsupport::ReadBytes(p);
  return std::string(b.begin(), b.end());
}

// Makes the file-system lookup give one fixed answer for whatever path is asked, with nullopt
// playing a failed lookup. The destructor clears the probe instead of putting back an earlier one,
// so an inner guard would also end the effect of an outer one.
class FsTypeGuard {
 public:
  explicit FsTypeGuard(std::optional<std::string> type) {
    plat::SetFileSystemTypeProbeForTest([type](const std::string&) { return type; });
  }
  ~FsTypeGuard() { plat::SetFileSystemTypeProbeForTest(nullptr); }
};

TEST(TqPlatform, ExclusiveRenameAndSwap) {
  TempDir dir;
  testsupport::WriteText(dir / "new", "N");
  testsupport::WriteText(dir / "old", "O");
  // Cleared first, so that the EEXIST checked below must come from this rename and not from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(tq::platform::rename_exclusive((dir / "new").c_str(), (dir / "old").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Text(dir / "new"), "N");
  EXPECT_EQ(Text(dir / "old"), "O");
  // With both names taken, the exclusive rename has to leave both files alone. The swap needs both
  // to exist and exchanges them, so "new" then reads "O".
  ASSERT_EQ(tq::platform::rename_swap((dir / "new").c_str(), (dir / "old").c_str()), 0);
  EXPECT_EQ(Text(dir / "new"), "O");
  EXPECT_EQ(Text(dir / "old"), "N");
}

TEST(TqPlatform, DownloadMarkRoundTrips) {
  TempDir dir;
  testsupport::WriteText(dir / "a", "a");
  testsupport::WriteText(dir / "b", "b");
  EXPECT_EQ(tq::platform::read_download_mark((dir / "a").string()), "");
  const std::string mark = "https://example.org/files/a.zip";
  tq::platform::put_download_mark((dir / "a").string(), mark);
  EXPECT_EQ(tq::platform::read_download_mark((dir / "a").string()), mark);
  // The descriptor overload has to manage with write access alone, and reports its result as 0 or
  // -1 with errno. The mark is then read back by path.
  int fd = open((dir / "b").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tq::platform::put_download_mark(fd, mark), 0);
  close(fd);
  EXPECT_EQ(tq::platform::read_download_mark((dir / "b").string()), mark);
  // Too long to be a mark the archiver carries over.
  tq::platform::put_download_mark((dir / "a").string(), std::string(513, 'u'));
  // The first file already carried a mark, so an empty answer also shows that the over-long one
  // did not leave the old mark visible.
  EXPECT_EQ(tq::platform::read_download_mark((dir / "a").string()), "");
  // 512 bytes is the longest mark that comes back; the 513 above is one past it.
  tq::platform::put_download_mark((dir / "a").string(), std::string(512, 'u'));
  EXPECT_EQ(tq::platform::read_download_mark((dir / "a").string()), std::string(512, 'u'));
  EXPECT_EQ(tq::platform::put_download_mark(-1, mark), -1);
  EXPECT_EQ(errno, EBADF);
}

// Two independent questions are asked of the volume type: whether names are held in UTF-16, and
// whether they are stored decomposed. A failed lookup answers true and false, like ntfs and unlike
// ext4, so it isn't the same as an ordinary Linux volume.
TEST(TqPlatform, VolumeNameRulesByType) {
  struct Case {
    std::optional<std::string> type;
    bool utf16, decomposed;
  };
  const Case cases[] = {
      {"ntfs", true, false},  {"hfs", true, true},    {"apfs", true, false},
      {"msdos", true, true},  {"exfat", true, true},  {"smbfs", true, false},
      {"ext4", false, false}, {"tmpfs", false, false}, {std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    // Lives for one row. After the loop no guard is left, so the lookup below asks about the real
    // volume.
    FsTypeGuard guard(c.type);
    EXPECT_EQ(tq::platform::names_in_utf16("/x"), c.utf16) << c.type.value_or("failed");
    EXPECT_EQ(tq::platform::names_decomposed("/x"), c.decomposed) << c.type.value_or("failed");
  }
  TempDir dir;
  auto real = plat::FileSystemTypeOfPath(dir.path().string());
  // The real volume is checked just for types whose answer is known to be false for both
  // questions. On another type this part asserts nothing.
  if (real == "ext4" || real == "tmpfs" || real == "xfs" || real == "btrfs") {
    EXPECT_FALSE(tq::platform::names_in_utf16(dir.path().string()));
    EXPECT_FALSE(tq::platform::names_decomposed(dir.path().string()));
  }
}

TEST(TqPlatform, SizeFitsVolume) {
  TempDir dir;
  testsupport::WriteText(dir / "f", "");
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const uint64_t k4G = uint64_t(1) << 32;
  // No guard is active yet, so this asks about the volume that really holds the temporary
  // directory. The file stays empty and is open for reading: the size is a question, not a write.
  EXPECT_TRUE(tq::platform::size_fits_volume(fd, k4G * 3));
  {
    FsTypeGuard fat(std::string("msdos"));
    // The msdos limit is 2^32 - 1 bytes: 4294967295 fits and 4294967296 does not.
    EXPECT_TRUE(tq::platform::size_fits_volume(fd, k4G - 1));
    EXPECT_FALSE(tq::platform::size_fits_volume(fd, k4G));
  }
  {
    FsTypeGuard unknown(std::nullopt);  // the status call failed: no limit known
    EXPECT_TRUE(tq::platform::size_fits_volume(fd, k4G * 2));
  }
  close(fd);
}

// decode() takes one character's bytes and returns its code point, or -1 if they don't form one. A
// failed call must leave nothing behind in the converter, which is why the same pair is decoded
// again after the lone lead byte.
TEST(TqPlatform, CodepageDecoder) {
  tq::platform::CodepageDecoder cp949(949);
  ASSERT_TRUE(cp949.valid());
  const uint8_t han[] = {0xC7, 0xD1};
  EXPECT_EQ(cp949.decode(han, 2), 0xD55C);
  EXPECT_EQ(cp949.decode(han, 1), -1) << "a lone lead byte";
  EXPECT_EQ(cp949.decode(han, 2), 0xD55C) << "ready for the next call";
  const uint8_t a[] = {'A'};
  EXPECT_EQ(cp949.decode(a, 1), 'A');

  tq::platform::CodepageDecoder cp437(437);
  const uint8_t c7[] = {0x80};
  EXPECT_EQ(cp437.decode(c7, 1), 0x00C7);
  tq::platform::CodepageDecoder cp932(932);
  const uint8_t hiragana[] = {0x82, 0xA0};
  EXPECT_EQ(cp932.decode(hiragana, 2), 0x3042);
  // The length alone must bring the refusal, since the array has no third byte.
  EXPECT_EQ(cp932.decode(hiragana, 3), -1) << "at most two bytes";

  // An unknown page number still constructs an object; valid() tells, and decode() then answers
  // -1.
  tq::platform::CodepageDecoder none(99999);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.decode(a, 1), -1);
}

TEST(TqPlatform, CryptoWrappers) {
  // The thin wrappers reach the same primitives the platform tests check against openssl.
  uint8_t key[32];
  // Two rounds and 20 bytes of output, one SHA-1 digest length. The rest of key stays unset, so
  // the comparison stops at 20.
  ASSERT_TRUE(tq::platform::pbkdf2_sha1("password", 8, reinterpret_cast<const uint8_t*>("salt"),
                                        4, 2, key, 20));
  const uint8_t expected[] = {0xea, 0x6c, 0x01, 0x4d, 0xc7, 0x2d, 0x6f, 0x8c, 0xcd, 0x1e,
                              0xd9, 0x2a, 0xce, 0x1d, 0x41, 0xf0, 0xd8, 0xde, 0x89, 0x57};
  EXPECT_EQ(0, memcmp(key, expected, 20));  // RFC 6070, two rounds

  tq::platform::AesEncryptor aes;
  const uint8_t k128[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  // The key has to be set before blocks are encrypted; 16 bytes selects AES-128.
  ASSERT_TRUE(aes.set_key(k128, 16));
  uint8_t out[16];
  ASSERT_TRUE(aes.encrypt_blocks(plain, out, 16));
  EXPECT_EQ(0, memcmp(out, cipher, 16));  // FIPS-197 appendix C.1

  tq::platform::HmacSha1 mac;
  // The calls run in the order init, update, finish. The lengths 3 and 43 leave out the
  // terminating zeros of the literals.
  ASSERT_TRUE(mac.init(reinterpret_cast<const uint8_t*>("key"), 3));
  ASSERT_TRUE(mac.update(reinterpret_cast<const uint8_t*>("The quick brown fox jumps over the lazy dog"), 43));
  uint8_t digest[20];
  ASSERT_TRUE(mac.finish(digest));
  const uint8_t fox[] = {0xde, 0x7c, 0x9b, 0x85, 0xb8, 0xb7, 0x8a, 0xa6, 0xbc, 0x8a,
                         0x7a, 0x36, 0xf7, 0x0a, 0x90, 0x70, 0x1c, 0x9d, 0xb4, 0xd9};
  EXPECT_EQ(0, memcmp(digest, fox, 20));
}

// A fake installation: bin/app as the executable, with 7z.so candidates around it.
class SevenZipSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // p7zip-full is a dependency of the build (scripts/install-deps.sh): missing is a failure.
    ASSERT_TRUE(fs::exists(kSystem)) << "no 7z.so on this machine";
    fs::create_directories(root.path() / "bin");
    fs::create_directories(root.path() / "Frameworks");
    fs::create_directories(root.path() / "Resources");
    // The file bin/app is never created. The search needs its path as a starting point, and the
    // lambda holds its own copy of the string.
    std::string exe = (root.path() / "bin/app").string();
    plat::SetExecutablePathForTest([exe] { return exe; });
  }
  // Tests store what they open in handle, so it is closed here even after a failed assertion, and
  // before root is destroyed.
  void TearDown() override {
    plat::SetExecutablePathForTest(nullptr);
    if (handle) dlclose(handle);
  }
  void Garbage(const fs::path& p) { testsupport::WriteText(p, "not a shared object"); }
  void Real(const fs::path& p) { fs::copy_file(kSystem, p, fs::copy_options::overwrite_existing); }

  static constexpr const char* kSystem = "/usr/lib/p7zip/7z.so";
  TempDir root;
  void* handle = nullptr;
  std::string path, error;
};

// A candidate that exists but can't be loaded must not end the search: the error is noted and the
// next place is tried.
TEST_F(SevenZipSearch, SkipsAnUnloadableFirstCandidate) {
  Garbage(root.path() / "bin/7z.so");
  Real(root.path() / "Frameworks/7z.so");
  handle = tq::platform::open_sevenzip_library(path, error);
  ASSERT_NE(handle, nullptr) << error;
  EXPECT_EQ(path, fs::canonical(root.path() / "Frameworks/7z.so").string());
  std::string first = (root.path() / "bin/7z.so").string() + ": ";
  // rfind with position 0 matches at the start and nowhere else, so this tests a prefix.
  EXPECT_EQ(error.rfind(first, 0), 0u) << error;
  // Entries end in "; ". If the first such separator is also the last two characters, there is a
  // single entry.
  EXPECT_EQ(error.size() - 2, error.find("; ")) << "exactly one entry: " << error;
}

TEST_F(SevenZipSearch, RefusesALibraryWithoutTheModuleInterface) {
  // A loadable library that is not 7-Zip.
  std::string other;
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (fs::exists(p)) other = p;
  if (other.empty()) GTEST_SKIP() << "no libz to stand in";
  fs::copy_file(other, root.path() / "bin/7z.so");
  // Frameworks is left empty here, so the search also has to step over a place with no file.
  Real(root.path() / "Resources/7z.so");
  handle = tq::platform::open_sevenzip_library(path, error);
  ASSERT_NE(handle, nullptr) << error;
  EXPECT_EQ(path, fs::canonical(root.path() / "Resources/7z.so").string());
  EXPECT_NE(error.find("GetModuleProp"), std::string::npos) << error;
}

TEST_F(SevenZipSearch, NeverTakesTheWorkingDirectory) {
  TempDir cwd;
  Real(cwd.path() / "7z.so");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  // The executable's path cannot be found: only the system location is left.
  plat::SetExecutablePathForTest([] { return std::string(); });
  handle = tq::platform::open_sevenzip_library(path, error);
  // Goes back before the other assertions, as a failing ASSERT leaves the function and later tests
  // would run in the wrong directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_NE(handle, nullptr) << error;
  EXPECT_EQ(path, fs::canonical(kSystem).string());
  // Nothing was passed over, so no entry is written.
  EXPECT_EQ(error, "");
}

// A library someone else could have written is never loaded: the search passes over it to
// the system copy and names it in the error text.
struct UnsafeCopy {
  const char* name;
  mode_t mode;
  // 0 means that the copy keeps the owner it was created with.
  uid_t owner;
  const char* reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of raw
// bytes.
void PrintTo(const UnsafeCopy& c, std::ostream* os) { *os << c.name; }

class SevenZipUnsafeCopy : public SevenZipSearch, public ::testing::WithParamInterface<UnsafeCopy> {};

TEST_P(SevenZipUnsafeCopy, IsPassedOver) {
  const UnsafeCopy& c = GetParam();
  fs::path copy = root.path() / "bin/7z.so";
  Real(copy);
  // Set after the copy, because copy_file brings over the source's permissions.
  ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);
  if (c.owner != 0) {
    // A group of -1 leaves the group as it is. Giving a file to another user needs root.
    ASSERT_EQ(chown(copy.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << "runs as root";
  }
  handle = tq::platform::open_sevenzip_library(path, error);
  ASSERT_NE(handle, nullptr) << error;
  EXPECT_EQ(path, fs::canonical(kSystem).string());
  // The whole text is compared, so the empty Frameworks and Resources folders must add no entries.
  EXPECT_EQ(error, copy.string() + ": " + c.reason + "; ");
}

// Each row has one ground for refusal: 0664 lets the group write, 0646 lets others write, and 0644
// passes the mode check so that ownership is left as the cause. The lambda turns the name field
// into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Permissions, SevenZipUnsafeCopy,
    ::testing::Values(UnsafeCopy{"GroupWritable", 0664, 0, "writable by group or others"},
                      UnsafeCopy{"WorldWritable", 0646, 0, "writable by group or others"},
                      UnsafeCopy{"OwnedByNobody", 0644, 65534, "owned by another user"}),
    [](const ::testing::TestParamInfo<UnsafeCopy>& i) { return std::string(i.param.name); });

TEST_F(SevenZipSearch, ErrorTextIsAppendedTo) {
  Garbage(root.path() / "bin/7z.so");
  Garbage(root.path() / "Frameworks/7z.so");
  // The caller's earlier text must survive at the front, with both failed candidates added behind
  // it.
  error = "earlier; ";
  handle = tq::platform::open_sevenzip_library(path, error);
  ASSERT_NE(handle, nullptr) << "the system copy remains";
  EXPECT_EQ(error.rfind("earlier; ", 0), 0u);
  EXPECT_NE(error.find("bin/7z.so: "), std::string::npos);
  EXPECT_NE(error.find("Frameworks/7z.so: "), std::string::npos);
}

}  // namespace
