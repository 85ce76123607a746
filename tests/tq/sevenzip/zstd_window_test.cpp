// zstd streams whose frames ask for more window than zstd's own decoder grants by default are
// refused before the plug-in's decoder allocates that window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tq/ops/op_env.h"
#include "tq/core/checksum.h"
#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_password.h"
#include "tq/sevenzip/sz_zstd.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;
using testsz::OpenFile;
using testsz::Sh;

// 104 bytes found by fuzzing: one frame declaring a 2 GiB window (descriptor 0xA8) over a tar.
const std::string kTwoGiBWindow(
    "\x28\xb5\x2f\xfd\x04\xa8\x22\x02\x00\x94\x03\x61\x2e\x74\x78\x74\x00\x30\xd5\x30\x30\x36"
    "\x34\x34\x30\x30\x30\x30\x30\x30\x34\x00\x31\x35\x33\x31\x34\x30\x32\x33\x33\x34\x36\x00"
    "\x30\x31\x30\x35\x33\x30\x00\x20\x30\x75\x73\x74\x61\x72\x20\x20\x00\x72\x6f\x6f\x6f\x6e"
    "\x65\x0a\x0c\x00\xcc\x05\xf0\x00\x66\x00\x18\x8a\x00\x0a\x00\x12\x86\xe2\x60\x61\x5d\x07"
    "\x37\xa8\x19\x33\x0d\x80\x6e\xe5\xda\x3b\x81\x22\x22\x0e\x53\x7d",
    104);

const std::string kMagic("\x28\xb5\x2f\xfd", 4);
// One raw block, the last of its frame, holding "a".
const std::string kLastRawBlock("\x09\x00\x00" "a", 4);

// A frame with a window descriptor (no content size, no checksum).
std::string WindowFrame(uint8_t descriptor) {
  return kMagic + std::string(1, '\0') + std::string(1, static_cast<char>(descriptor)) +
         kLastRawBlock;
}

// A single-segment frame: its window is its 4-byte content size.
std::string SingleSegmentFrame(uint32_t size) {
  std::string f = kMagic + "\xA0";
  for (int i = 0; i < 4; ++i) f += static_cast<char>((size >> (8 * i)) & 0xFF);
  return f + kLastRawBlock;
}

std::string Skippable(const std::string& content) {
  std::string f("\x50\x2a\x4d\x18", 4);
  for (int i = 0; i < 4; ++i) f += static_cast<char>((content.size() >> (8 * i)) & 0xFF);
  return f + content;
}

std::string Read(const std::filesystem::path& p) {
  auto b = testsupport::ReadBytes(p);
  return std::string(b.begin(), b.end());
}

class ZstdWindow : public testsz::ArchiveSuite {};

TEST_F(ZstdWindow, LargestWindowOfEveryFrame) {
  Sh("cd " + D() + " && printf 'hello zstd\\n' > small.txt && zstd -q -c small.txt > small.zst");
  const std::string real = Read(P("small.zst"));
  ASSERT_GT(real.size(), 8u);
  const uint64_t real_window = zstd_window_needed(
      Ref<InFileStream>(InFileStream::open_memory(
                            reinterpret_cast<const uint8_t*>(real.data()), real.size()))
          .get(),
      nullptr);
  ASSERT_GT(real_window, 0u);
  ASSERT_LE(real_window, kZstdWindowMax);
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t window;
  };
  const Case cases[] = {
      {"the fuzz finding", kTwoGiBWindow, 2048 * MiB},
      {"a frame made by zstd", real, real_window},
      {"two frames made by zstd", real + real, real_window},
      {"exactly the limit", WindowFrame(0x88), 128 * MiB},
      {"one step above the limit", WindowFrame(0x89), 144 * MiB},
      {"single segment, content size as window", SingleSegmentFrame(256 * MiB), 256 * MiB},
      {"a large window in the second frame", real + kTwoGiBWindow, 2048 * MiB},
      {"behind a skippable frame", Skippable("skip me") + kTwoGiBWindow, 2048 * MiB},
      {"trailing bytes that are no frame", real + "garbage", real_window},
      {"not zstd", "plain text, no frame", 0},
      {"a header cut short", kMagic + "\x00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<InFileStream> s(InFileStream::open_memory(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                  c.bytes.size()));
    EXPECT_EQ(zstd_window_needed(s.get(), nullptr), c.window);
    const OpenTry t = try_open(*lib().find("zstd"), s.get(), 0, false, "x.tar.zst",
                               c.bytes.size(), nullptr, nullptr, true);
    EXPECT_EQ(t.refused, c.window > kZstdWindowMax);
    if (t.refused) {
      EXPECT_FALSE(t.archive) << "the handler never saw the stream";
    }
  }
}

TEST_F(ZstdWindow, RefusedThroughTheArchiveObject) {
  std::ofstream(P("w.tar.zst"), std::ios::binary) << kTwoGiBWindow;
  std::unique_ptr<tq::Archive> a;
  EXPECT_EQ(OpenFile(P("w.tar.zst").string(), a), TQ_UNSUPPORTED);
  EXPECT_FALSE(a);

  tq::OpenParams p;
  p.path = "w.tar.zst";
  p.memory = reinterpret_cast<const uint8_t*>(kTwoGiBWindow.data());
  p.memory_size = kTwoGiBWindow.size();
  EXPECT_EQ(tq::open_sevenzip(p, a), TQ_UNSUPPORTED);

  // A tar.zst within the limit still opens and lists its member.
  Sh("cd " + D() + " && mkdir -p t && echo one > t/a.txt && tar --zstd -cf ok.tar.zst -C t a.txt");
  ASSERT_EQ(OpenFile(P("ok.tar.zst").string(), a), TQ_OK);
  ASSERT_EQ(a->items.size(), 1u);
  EXPECT_EQ(a->items[0].path, "a.txt");
}

enum class Cipher { kNone, kZipCrypto, kAes256 };
const std::string kPassword = "sesame";

struct ZipEntry {
  std::string name, data, plain;  // plain: what the data decodes to
  Cipher cipher = Cipher::kNone;  // encrypted with kPassword
};

// A ZIP of zstd entries (method 93), written from the format. With `cuts` (ascending offsets
// into the whole) it is a split ZIP, one string per disk: it opens with the split marker and
// its offsets count from the start of their disk.
std::vector<std::string> ZstdZipDisks(const std::vector<ZipEntry>& entries,
                                      const std::vector<uint64_t>& cuts = {}) {
  auto u16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto u32 = [&](uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  auto disk_of = [&](uint64_t at) {
    uint32_t d = 0;
    while (d < cuts.size() && cuts[d] <= at) ++d;
    return std::pair<uint32_t, uint32_t>(d, static_cast<uint32_t>(at - (d ? cuts[d - 1] : 0)));
  };
  std::string local = cuts.empty() ? "" : u32(0x08074b50), central;
  for (const auto& [name, packed, plain, cipher] : entries) {
    uint32_t crc = tq::crc32_update(0, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    std::string data = packed, extra;
    uint32_t method = 93;
    auto* bytes = reinterpret_cast<uint8_t*>(data.data());
    if (cipher == Cipher::kZipCrypto) {
      uint8_t head[12];
      tq::ZipCrypto keys;
      keys.init(kPassword);
      keys.make_header(head, static_cast<uint8_t>(crc >> 24));
      keys.encrypt(bytes, data.size());
      data = std::string(reinterpret_cast<char*>(head), 12) + data;
    } else if (cipher == Cipher::kAes256) {
      // AE-2 (no CRC), key strength 3, zstd as the real method.
      uint8_t salt[16], verifier[2], code[10];
      tq::WinZipAes aes;
      EXPECT_TRUE(aes.init_encrypt(kPassword, 3, salt, verifier));
      EXPECT_TRUE(aes.encrypt(bytes, data.size()));
      EXPECT_TRUE(aes.finish_mac(code));
      data = std::string(reinterpret_cast<char*>(salt), 16) +
             std::string(reinterpret_cast<char*>(verifier), 2) + data +
             std::string(reinterpret_cast<char*>(code), 10);
      extra = u16(0x9901) + u16(7) + u16(2) + "AE" + std::string(1, '\x03') + u16(93);
      method = 99;
      crc = 0;
    }
    const uint32_t flags = cipher == Cipher::kNone ? 0 : 1;
    const std::string fields = u16(63) + u16(flags) + u16(method) + u32(0) + u32(crc) +
                               u32(static_cast<uint32_t>(data.size())) +
                               u32(static_cast<uint32_t>(plain.size())) +
                               u16(static_cast<uint32_t>(name.size())) +
                               u16(static_cast<uint32_t>(extra.size()));
    const auto [disk, at] = disk_of(local.size());
    central += u32(0x02014b50) + u16(63) + fields + u16(0) + u16(disk) + u16(0) + u32(0) +
               u32(at) + name + extra;
    local += u32(0x04034b50) + fields + name + extra + data;
  }
  const auto n = static_cast<uint32_t>(entries.size());
  const auto [cd_disk, cd_at] = disk_of(local.size());
  const std::string whole = local + central + u32(0x06054b50) + u16(static_cast<uint32_t>(cuts.size())) +
                            u16(cd_disk) + u16(n) + u16(n) +
                            u32(static_cast<uint32_t>(central.size())) + u32(cd_at) +
                            u16(0);
  std::vector<std::string> disks;
  uint64_t from = 0;
  for (uint64_t c : cuts) {
    disks.push_back(whole.substr(from, c - from));
    from = c;
  }
  disks.push_back(whole.substr(from));
  return disks;
}

std::string ZstdZip(const std::vector<ZipEntry>& entries) { return ZstdZipDisks(entries)[0]; }

// A dynamic VHD disk image of one 4 KiB block that starts with `raw`: the zip in it is not
// where a reader of the file would find it, only in the disk the image describes.
std::string DynamicVhd(const std::string& raw) {
  constexpr uint32_t kBlock = 4096;
  auto be = [](std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  };
  auto checksum = [&](std::string& s, size_t at) {
    uint32_t sum = 0;
    for (char c : s) sum += static_cast<uint8_t>(c);
    be(s, at, ~sum, 4);
  };
  std::string footer(512, '\0');
  footer.replace(0, 8, "conectix");
  be(footer, 8, 2, 4);                        // features
  be(footer, 12, 0x10000, 4);                 // version
  be(footer, 16, 512, 8);                     // dynamic header
  be(footer, 40, kBlock, 8);                  // original size
  be(footer, 48, kBlock, 8);                  // current size
  be(footer, 56, (1u << 16) | (1u << 8) | 1, 4);  // geometry
  be(footer, 60, 3, 4);                       // dynamic disk
  checksum(footer, 64);
  std::string header(1024, '\0');
  header.replace(0, 8, "cxsparse");
  be(header, 8, ~uint64_t{0}, 8);
  be(header, 16, 1536, 8);                    // block table
  be(header, 24, 0x10000, 4);
  be(header, 28, 1, 4);                       // one block
  be(header, 32, kBlock, 4);
  checksum(header, 36);
  std::string table(512, '\xff');
  be(table, 0, 2048 / 512, 4);                // block 0: its bitmap at sector 4
  std::string block = raw;
  block.resize(kBlock, '\0');
  return footer + header + table + std::string(512, '\xff') + block + footer;
}

// Opening `path` lists ok.txt and big.txt; big.txt (the 2 GiB window) is refused, ok.txt
// extracts. With a password the entries are encrypted: the refusal is known only with it.
void ExpectBigRefused(const std::string& path, const fs::path& out, const char* password = nullptr) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(path, a), TQ_OK);
  ASSERT_EQ(a->items.size(), 2u);
  tq::SevenZipArchive& sz = testsz::Sz(a);
  for (uint32_t i = 0; i < 2; ++i) {
    const bool big = a->items[i].path == "big.txt";
    const uint32_t h = sz.item_to_handler[i];
    if (password) {
      EXPECT_EQ(sz.cannot_extract(h), nullptr) << "the frames lie behind the cipher";
      EXPECT_EQ(sz.cannot_extract_with(h, password) != nullptr, big) << a->items[i].path;
      EXPECT_EQ(sz.cannot_extract_with(h, "not it"), nullptr) << "garbage holds no frame";
    } else {
      EXPECT_EQ(sz.cannot_extract(h) != nullptr, big) << a->items[i].path;
    }
  }
  std::vector<testsz::Problem> problems;
  fs::remove_all(out);
  fs::create_directories(out);
  testsz::CExtract how;
  how.problems = &problems;
  how.password = password;
  testsz::ExtractC(path, out.string(), how);
  EXPECT_EQ(Read(out / "ok.txt"), "hello zstd\n");
  EXPECT_FALSE(fs::exists(out / "big.txt"));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "big.txt");
  EXPECT_EQ(problems[0].kind, TQ_PROBLEM_UNSUPPORTED);
  EXPECT_EQ(problems[0].detail, kZstdWindowRefusal);
}

// Read into memory as a cover is read: big.txt is refused, ok.txt reads (its bytes checked when
// `ok` is given).
void ExpectBigUnread(tq::Archive& a, const char* ok = nullptr) {
  ASSERT_EQ(a.items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::ItemBytes out;
    bool truncated = false;
    const bool big = a.items[i].path == "big.txt";
    EXPECT_EQ(a.read_item(i, 1 << 20, env, out, truncated), big ? TQ_UNSUPPORTED : TQ_OK) << a.items[i].path;
    if (!big && ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), ok);
    }
  }
}

void Write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ZstdWindow, ZipEntriesOfTheZipHandler) {
  Sh("cd " + D() + " && printf 'hello zstd\\n' > z.txt && zstd -q -f -c z.txt > z.zst");
  const std::string zip = ZstdZip({{"ok.txt", Read(P("z.zst")), "hello zstd\n"}, {"big.txt", kTwoGiBWindow, "x"}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Found by fuzzing: a single file whose entries and end record name disk 65535, which the
  // plug-in reports as the entries' volume while it reads them from the one file.
  std::string far_disk = zip;
  for (size_t at = far_disk.find("PK\x01\x02"); at != std::string::npos; at = far_disk.find("PK\x01\x02", at + 4))
    far_disk.replace(at + 34, 2, "\xff\xff");
  far_disk.replace(far_disk.size() - 18, 4, "\xff\xff\xff\xff");
  // Found by fuzzing: an end record placing the central directory 3 MiB past where it is, so
  // the plug-in gives the archive a negative offset and every entry's offset 3 MiB too far.
  std::string before_file = zip;
  before_file[before_file.size() - 4] = static_cast<char>(before_file[before_file.size() - 4] + 0x30);
  // The second: a stub placed before the archive without adjusting its offsets.
  const Case cases[] = {{"a plain zip", zip},
                        {"behind a stub", "MZ" + std::string(98, 'x') + zip},
                        {"entries on disk 65535", far_disk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(P("w.zip"), c.bytes);
    ExpectBigRefused(P("w.zip").string(), P("out"));
  }
  // There the plug-in reads big.txt at its offset less those 3 MiB.
  Write(P("w.zip"), before_file);
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("w.zip").string(), a), TQ_OK);
  tq::SevenZipArchive& sz = testsz::Sz(a);
  size_t bigs = 0;
  for (size_t i = 0; i < a->items.size(); ++i) {
    if (a->items[i].path != "big.txt") continue;
    ++bigs;
    EXPECT_NE(sz.cannot_extract(sz.item_to_handler[i]), nullptr);
  }
  EXPECT_GE(bigs, 1u);
}

// Encrypted zstd entries, written with both ciphers of the format: the big entry's frame is
// read once the password is chosen, before the plug-in decodes with it.
TEST_F(ZstdWindow, EncryptedZipEntriesAreWalkedWithTheirPassword) {
  Sh("cd " + D() + " && printf 'hello zstd\\n' > z.txt && zstd -q -f -c z.txt > z.zst");
  const std::string small = Read(P("z.zst"));
  // A frame asking for 2 GiB, then a real frame: ZipCrypto decrypts sequentially, so
  // a large window later in the entry is found as well.
  struct Case {
    const char* what;
    Cipher cipher;
    std::string big;
  };
  // A frame whose second block header lies across the first 4 KiB of the entry's plaintext.
  const std::string across = kMagic + std::string("\x00\x18", 2) +
                             std::string("\xA8\x7F\x00", 3) + std::string(4085, 'b') +
                             kLastRawBlock;
  ASSERT_EQ(across.find(kLastRawBlock, 4000), 4094u);
  const Case cases[] = {
      {"ZipCrypto", Cipher::kZipCrypto, kTwoGiBWindow},
      {"ZipCrypto, behind a block header across 4 KiB", Cipher::kZipCrypto,
       across + kTwoGiBWindow},
      {"WinZip AES-256, behind a block header across 4 KiB", Cipher::kAes256,
       across + kTwoGiBWindow},
      {"ZipCrypto, the large window in the second frame", Cipher::kZipCrypto,
       small + kTwoGiBWindow},
      {"WinZip AES-256", Cipher::kAes256, kTwoGiBWindow},
      {"WinZip AES-256, the large window in the second frame", Cipher::kAes256,
       small + kTwoGiBWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(P("e.zip"), ZstdZip({{"ok.txt", small, "hello zstd\n", c.cipher},
                               {"big.txt", c.big, "big entry", c.cipher}}));
    ExpectBigRefused(P("e.zip").string(), P("out"), kPassword.c_str());

    // Read as a cover is read: the password is found through the other entry.
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P("e.zip").string(), a, kPassword), TQ_OK);
    ExpectBigUnread(*a, "hello zstd\n");

    // Judging a password by the big entry alone never test-decodes it with that password.
    tq::SevenZipArchive& sz = testsz::Sz(a);
    const uint32_t big_h = sz.item_to_handler[a->items[0].path == "big.txt" ? 0 : 1];
    tq::OpEnv env(nullptr, nullptr, nullptr);
    EXPECT_EQ(sz.probe_item(big_h, kPassword, env), 0xFFFFFFFFu) << "no verdict";
    tq::PwState state(*sz.book, nullptr, sz.path);
    EXPECT_NE(sz.find_password({big_h}, state, env, {~uint64_t(0), false, true}), 0);
    EXPECT_EQ(state.trials, 0u);
  }
}

// The entry's own header decides what is walked: an encrypted entry's frames lie behind the
// cipher, so bytes that look like a frame there are not what the decoder will see.
TEST_F(ZstdWindow, ZipEntryHeaderDecidesWhatIsWalked) {
  struct Case {
    const char* what;
    size_t at;
    char value;
    uint64_t window;
  };
  const Case cases[] = {
      {"zstd, method 93", 8, 93, 2048ull << 20},
      {"zstd, method 20", 8, 20, 2048ull << 20},
      {"deflate", 8, 8, 0},
      {"encrypted", 6, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = ZstdZip({{"big.txt", kTwoGiBWindow, "x"}});
    zip[c.at] = c.value;
    Ref<InFileStream> s(InFileStream::open_memory(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()));
    EXPECT_EQ(zip_entry_zstd_window(s.get(), 0, kTwoGiBWindow.size(), nullptr), c.window);
  }
}

// The same entries in a zip the plug-in reaches another way: inside an enclosing archive
// (the disk of a disk image), split by name into numbered parts read as
// one, and split into disks the plug-in opens one by one, the big entry's data running on
// from one disk into the next.
TEST_F(ZstdWindow, ZipEntriesOfNestedAndSplitZips) {
  Sh("cd " + D() + " && printf 'hello zstd\\n' > z.txt && zstd -q -f -c z.txt > z.zst");
  const std::string small = Read(P("z.zst"));
  const std::vector<ZipEntry> entries = {{"ok.txt", small, "hello zstd\n"}, {"big.txt", kTwoGiBWindow, "x"}};

  const std::string zip = ZstdZip(entries);
  fs::create_directories(P("img"));
  Write(P("img/w.vhd"), DynamicVhd(zip));
  {
    SCOPED_TRACE("inside a disk image");
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P("img/w.vhd").string(), a), TQ_OK);
    ASSERT_TRUE(testsz::Sz(a).listed_format) << "the zip is reached through the image";
    EXPECT_EQ(testsz::Sz(a).listed_format->name, "zip");
    ExpectBigRefused(P("img/w.vhd").string(), P("out"));
    // From memory, as a cover is read: the big entry answers 7 before the decoder runs.
    const std::string image = Read(P("img/w.vhd"));
    tq::OpenParams p;
    p.path = "w.vhd";
    p.memory = reinterpret_cast<const uint8_t*>(image.data());
    p.memory_size = image.size();
    std::unique_ptr<tq::Archive> m;
    ASSERT_EQ(tq::open_sevenzip(p, m), TQ_OK);
    ExpectBigUnread(*m);
  }

  fs::create_directories(P("parts"));
  Write(P("parts/w.zip.001"), zip.substr(0, zip.size() - 60));
  Write(P("parts/w.zip.002"), zip.substr(zip.size() - 60));
  {
    SCOPED_TRACE("numbered parts");
    ExpectBigRefused(P("parts/w.zip.001").string(), P("out"));
  }

  // Disk 0: the marker and ok.txt; disk 1: big.txt's header and part of its data; the last
  // disk: the rest of it and the central directory.
  const uint64_t big_at = 4 + 30 + 6 + small.size();
  const std::vector<std::string> disks = ZstdZipDisks(entries, {big_at, big_at + 30 + 7 + 50});
  ASSERT_EQ(disks.size(), 3u);
  fs::create_directories(P("disks"));
  Write(P("disks/w.z01"), disks[0]);
  Write(P("disks/w.z02"), disks[1]);
  Write(P("disks/w.zip"), disks[2]);
  {
    SCOPED_TRACE("disks");
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P("disks/w.zip").string(), a), TQ_OK);
    EXPECT_EQ(a->volume_paths().size(), 3u);
    ExpectBigRefused(P("disks/w.zip").string(), P("out"));
  }
}

}  // namespace

namespace {
// Entries the walk lets through extract whole after it: its reads go through the archive's
// own stream just before the plug-in decodes each entry, with several frames walked first.
TEST_F(ZstdWindow, EncryptedEntriesTheWalkPassesExtractWhole) {
  Sh("cd " + D() + " && printf 'hello zstd\\n' > z.txt && zstd -q -f -c z.txt > z.zst && "
     "head -c 300000 /dev/urandom > r.bin && zstd -q -f -c r.bin > r.zst");
  const std::string small = Read(P("z.zst"));
  const std::string random = Read(P("r.zst"));
  for (Cipher cipher : {Cipher::kZipCrypto, Cipher::kAes256}) {
    SCOPED_TRACE(cipher == Cipher::kZipCrypto ? "ZipCrypto" : "AES");
    Write(P("p.zip"), ZstdZip({{"a.txt", small + small + small, "hello zstd\nhello zstd\nhello zstd\n", cipher},
                               {"r.bin", random, Read(P("r.bin")), cipher},
                               {"b.txt", small, "hello zstd\n", cipher}}));
    std::vector<testsz::Problem> problems;
    fs::remove_all(P("pout"));
    fs::create_directories(P("pout"));
    testsz::CExtract how;
    how.problems = &problems;
    how.password = kPassword.c_str();
    EXPECT_EQ(testsz::ExtractC(P("p.zip").string(), P("pout").string(), how), TQ_OK);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(Read(P("pout") / "a.txt"), "hello zstd\nhello zstd\nhello zstd\n");
    EXPECT_TRUE(Read(P("pout") / "r.bin") == Read(P("r.bin")));
    EXPECT_EQ(Read(P("pout") / "b.txt"), "hello zstd\n");
  }
}
}  // namespace
