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
#include "tq/core/checksum.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_archive.h"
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

struct ZipEntry {
  std::string name, data, plain;  // plain: what the data decodes to
};

// A ZIP of zstd entries (method 93), written from the format.
std::string ZstdZip(const std::vector<ZipEntry>& entries) {
  auto u16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto u32 = [&](uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  std::string local, central;
  for (const auto& [name, data, plain] : entries) {
    const uint32_t crc = tq::crc32_update(0, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    const std::string fields = u16(63) + u16(0) + u16(93) + u32(0) + u32(crc) +
                               u32(static_cast<uint32_t>(data.size())) +
                               u32(static_cast<uint32_t>(plain.size())) +
                               u16(static_cast<uint32_t>(name.size())) + u16(0);
    central += u32(0x02014b50) + u16(63) + fields + u16(0) + u16(0) + u16(0) + u32(0) +
               u32(static_cast<uint32_t>(local.size())) + name;
    local += u32(0x04034b50) + fields + name + data;
  }
  const auto n = static_cast<uint32_t>(entries.size());
  return local + central + u32(0x06054b50) + u16(0) + u16(0) + u16(n) + u16(n) +
         u32(static_cast<uint32_t>(central.size())) + u32(static_cast<uint32_t>(local.size())) +
         u16(0);
}

TEST_F(ZstdWindow, ZipEntriesOfTheZipHandler) {
  Sh("cd " + D() + " && printf 'hello zstd\\n' > z.txt && zstd -q -f -c z.txt > z.zst");
  const std::string zip = ZstdZip({{"ok.txt", Read(P("z.zst")), "hello zstd\n"}, {"big.txt", kTwoGiBWindow, "x"}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The second: a stub placed before the archive without adjusting its offsets.
  const Case cases[] = {{"a plain zip", zip}, {"behind a stub", "MZ" + std::string(98, 'x') + zip}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = P("w.zip").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(path, a), TQ_OK);
    ASSERT_EQ(a->items.size(), 2u);
    tq::SevenZipArchive& sz = testsz::Sz(a);
    for (uint32_t i = 0; i < 2; ++i) {
      const bool big = a->items[i].path == "big.txt";
      EXPECT_EQ(sz.cannot_extract(sz.item_to_handler[i]) != nullptr, big) << a->items[i].path;
    }
    std::vector<testsz::Problem> problems;
    const fs::path out = P("out");
    fs::remove_all(out);
    fs::create_directories(out);
    testsz::CExtract how;
    how.problems = &problems;
    testsz::ExtractC(path, out.string(), how);
    EXPECT_EQ(Read(out / "ok.txt"), "hello zstd\n");
    EXPECT_FALSE(fs::exists(out / "big.txt"));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, "big.txt");
    EXPECT_EQ(problems[0].kind, TQ_PROBLEM_UNSUPPORTED);
  }
}

}  // namespace
