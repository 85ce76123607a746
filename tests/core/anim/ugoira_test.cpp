// Ugoira files: the frame list from "animation.json" or name order, frame decoding onto the
// first frame's canvas, resident and stream modes, the still first frame, hostile archives.
#include "core/anim/Ugoira.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/loader/ImageLoader.h"
#include "core/anim/AnimStream.h"
#include "tests/core/anim/AnimTestUtil.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/support/ZipFixtures.h"

namespace {

using animtest::Share;
using testsupport::Quote;
constexpr uint64_t kMiB = 1ull << 20;

struct Result {
  bool ok = false;
  pellcore::AnimSet set;
  std::string mode;
};

// The colour of a frame's pixel by name: r, g, b, w (white), k (transparent), ? (other).
char ColourAt(const pellcore::ImageData& img, uint32_t x = 0, uint32_t y = 0) {
  // A missing image or a point outside it gives '-', apart from '?', so a bad frame shows up in a
  // compared string such as "r-" and no pixel is read out of bounds.
  if (!img.pixels || x >= img.width || y >= img.height) return '-';
  const dectest::Bgra p = dectest::PixelAt(img, x, y);
  // The tolerance of 24 lets lossy JPEG frames still count as pure colours.
  const auto near = [](int v, int want) { return std::abs(v - want) <= 24; };
  // Alpha is tested before the colours, so whatever colour a transparent pixel carries has no say.
  if (near(p.a, 0)) return 'k';
  if (!near(p.a, 255)) return '?';
  if (near(p.r, 255) && near(p.g, 0) && near(p.b, 0)) return 'r';
  if (near(p.r, 0) && near(p.g, 255) && near(p.b, 0)) return 'g';
  if (near(p.r, 0) && near(p.g, 0) && near(p.b, 255)) return 'b';
  if (near(p.r, 255) && near(p.g, 255) && near(p.b, 255)) return 'w';
  return '?';
}

// Each test draws pictures into its own directory, adds a description where it wants one, zips
// chosen files and decodes the bytes. Results are compared as short colour strings and delay
// lists.
class UgoiraTest : public ::testing::Test {
 protected:
  // A w x h picture of one colour ("#ff0000"); the extension picks the format.
  void Picture(const std::string& name, const char* colour, int w = 4, int h = 4) {
    // The directory part of the name is made first, so "sub/002.png" can be drawn without any
    // other setup.
    dectest::MustRunIn(dir_, "mkdir -p \"$(dirname " + Quote(name) + ")\" && /usr/bin/convert -size " +
                                 std::to_string(w) + "x" + std::to_string(h) + " xc:'" + colour + "' " + Quote(name));
  }
  void Red(const std::string& name) { Picture(name, "#ff0000"); }
  void Green(const std::string& name) { Picture(name, "#00ff00"); }
  void Blue(const std::string& name) { Picture(name, "#0000ff"); }
  // Writing the description does not put it in the archive: a test must also list "animation.json"
  // in its call to Zip.
  void Json(const std::string& text) { testsupport::WriteText(dir_ / "animation.json", text); }
  // zip of the files, in this order; returns its bytes.
  std::vector<uint8_t> Zip(const std::vector<std::string>& files, const std::string& options = "") {
    // The old archive is removed first because zip adds to one that exists; a second call in the
    // same test would otherwise keep the entries of the first. Options go ahead of the archive
    // name, as with "-P secret".
    std::string cmd = "rm -f out.zip && zip -q -X " + options + " out.zip";
    for (const auto& f : files) cmd += " " + Quote(f);
    dectest::MustRunIn(dir_, cmd);
    return testsupport::ReadBytes(dir_ / "out.zip");
  }

  // The budget steers the mode: the default keeps the small test frames resident, while a test
  // that wants a stream passes a budget smaller than its decoded frames.
  static Result Decode(const std::vector<uint8_t>& zip, uint64_t budget = 256 * kMiB,
                       const pellcore::CancelToken* token = nullptr) {
    Result r;
    // The decoder sets this pointer to name the mode it chose; the initial text keeps the copy
    // into the result valid when it fails before choosing.
    const char* mode = "none";
    r.ok = pellcore::DecodeUgoiraAnimation(Share(zip), zip.size(), budget, r.set, token, mode);
    r.mode = mode;
    return r;
  }
  // Colour of every resident frame, in order.
  static std::string Colours(const Result& r) {
    // One letter per frame checks count, order and content at once: "br" means exactly two frames,
    // blue then red. A streamed set has no resident frames and gives an empty string.
    std::string s;
    for (const auto& f : r.set.frames) s += ColourAt(f.image);
    return s;
  }
  static std::vector<uint32_t> Delays(const Result& r) {
    std::vector<uint32_t> d;
    for (const auto& f : r.set.frames) d.push_back(f.delayMs);
    return d;
  }
  static bool FirstFrame(const std::vector<uint8_t>& zip, pellcore::ImageData& out) {
    return pellcore::DecodeUgoiraFirstFrame(zip.data(), zip.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr);
  }

  testsupport::TempDir dir_;
  // As a member it captures from before the test body on, so an expected count of log lines covers
  // every decode the test makes.
  dectest::LogCapture log_;
};

TEST_F(UgoiraTest, DescriptionGivesOrderAndDelays) {
  Picture("001.jpg", "#ff0000", 8, 8);
  Picture("002.jpg", "#0000ff", 8, 8);
  // The description reverses both the archive order and the name order, so "br" can come only from
  // it.
  Json(R"({"frames":[{"file":"002.jpg","delay":60},{"file":"001.jpg","delay":40}],"mime_type":"image/jpeg"})");
  const Result r = Decode(Zip({"001.jpg", "002.jpg", "animation.json"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mode, "resident");
  EXPECT_EQ(Colours(r), "br");
  EXPECT_EQ(Delays(r), (std::vector<uint32_t>{60, 40}));
  EXPECT_EQ(r.set.canvasWidth, 8u);
  for (const auto& f : r.set.frames) {
    EXPECT_EQ(f.x, 0);
    EXPECT_EQ(f.blend, 0);
    EXPECT_TRUE(f.image.animated);
  }
  // The line that reports a fall back to name order begins with this text, so finding none shows
  // that the description was used.
  EXPECT_TRUE(log_.Find("ugoira json").empty());
}

TEST_F(UgoiraTest, DescriptionNamingOneFrameFallsBackToNameOrder) {
  Picture("001.jpg", "#ff0000", 8, 8);
  Picture("002.jpg", "#0000ff", 8, 8);
  // One usable frame is too few for an animation, so the whole description is dropped, its delay
  // of 60 included, and both images play at the default of 100 ms. The archive lists 002.png
  // first, so "rb" also proves the sorting.
  Json(R"({"frames":[{"file":"002.jpg","delay":60}]})");
  const Result r = Decode(Zip({"002.jpg", "animation.json", "001.jpg"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Colours(r), "rb");
  EXPECT_EQ(Delays(r), (std::vector<uint32_t>{100, 100}));
  EXPECT_EQ(log_.Find("ugoira json 부재 — 이름순 폴백 frames=2 delay=100ms").size(), 1u);
}

// By path first (case folded, either separator), then by base name; an image named twice
// plays twice.
TEST_F(UgoiraTest, FileLookupByPathThenBaseName) {
  Red("sub/002.png");
  Blue("002.png");
  Green("001.png");
  // In turn: "SUB/002.PNG" folds to the path sub/002.png, red; "other/002.png" matches no path and
  // falls to the base name, where the blue 002.png wins over sub/002.png; "x\001.png" finds green
  // by base name; "sub\002.png" matches by path, red again. The missing file is dropped without
  // ending the list, which leaves four frames.
  Json(R"({"frames":[{"file":"SUB/002.PNG","delay":30},{"file":"other/002.png","delay":40},)"
       R"({"file":"x\\001.png","delay":50},{"file":"sub\\002.png","delay":60},{"file":"missing.png"}]})");
  const Result r = Decode(Zip({"002.png", "sub/002.png", "001.png", "animation.json"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Colours(r), "rbgr");
  EXPECT_EQ(Delays(r), (std::vector<uint32_t>{30, 40, 50, 60}));
}

// A non-ASCII name and its "file" value match whatever case each uses.
TEST_F(UgoiraTest, WideNamesFoldAlike) {
  // Folding letters outside ASCII depends on the process locale, and the default "C" locale would
  // not do it.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no UTF-8 locale";
  Red("\xC3\x89t\xC3\xA9.png");  // "Été.png"
  Blue("b.png");
  // The escaped name has each letter in the opposite case to the archive entry, so an exact
  // comparison would miss it.
  Json(R"({"frames":[{"file":"b.png","delay":20},{"file":"\u00e9T\u00c9.PNG","delay":30}]})");
  const Result r = Decode(Zip({"\xC3\x89t\xC3\xA9.png", "b.png", "animation.json"}));
  // The locale belongs to the whole process and a failed ASSERT_TRUE leaves the test at once, so
  // it is set back before the first assertion.
  std::setlocale(LC_CTYPE, "C");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Colours(r), "br");
  EXPECT_EQ(Delays(r), (std::vector<uint32_t>{20, 30}));
}

TEST_F(UgoiraTest, UnsafeFileValuesAreSkipped) {
  Red("001.png");
  Blue("002.png");
  // The refused paths all end in 001.png, which exists, so they have to be refused before the base
  // name lookup or extra red frames would appear. Elements of the wrong type are skipped one by
  // one, and the two good ones that remain keep the description in use.
  Json(R"({"frames":[{"file":"../001.png"},{"file":"a/../001.png"},{"file":"c:001.png"},{"file":"/001.png"},)"
       R"({"file":"\\001.png"},{"file":""},{"file":7},{"file":"002.png","delay":20},"text",)"
       R"({"file":"001.png","delay":30}]})");
  const Result r = Decode(Zip({"001.png", "002.png", "animation.json"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Colours(r), "br");
  EXPECT_EQ(Delays(r), (std::vector<uint32_t>{20, 30}));
}

TEST_F(UgoiraTest, DelayTable) {
  Red("001.png");
  Blue("002.png");
  // Accepted delays lie above 10 and below 60000 and are rounded: 10.6 becomes 11 and 59999.4
  // becomes 59999. The others, namely 0, -5, 60000, 10, the string "40" and the absent value,
  // become 100.
  Json(R"({"frames":[{"file":"001.png","delay":0},{"file":"001.png","delay":-5},{"file":"001.png","delay":60000},)"
       R"({"file":"001.png","delay":"40"},{"file":"001.png","delay":10},{"file":"001.png","delay":10.6},)"
       R"({"file":"001.png","delay":59999.4},{"file":"001.png","delay":11},{"file":"002.png"}]})");
  const Result r = Decode(Zip({"001.png", "002.png", "animation.json"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Delays(r), (std::vector<uint32_t>{100, 100, 100, 100, 100, 11, 59999, 11, 100}));
}

// Code units, upper case first, '/' sorting as '\\' (a slash would sort before 'A').
TEST_F(UgoiraTest, NameOrderComparesCodeUnits) {
  Red("a.png");
  Blue("B.png");
  Green("aA.png");
  Picture("a/x.png", "#ffffff");
  // 'B' (0x42) comes before 'a' (0x61). Among the three names that start with 'a' the second unit
  // decides: '.' is 0x2E, 'A' is 0x41 and '\' is 0x5C. Left as '/' (0x2F), a/x.png would come
  // before aA.png and the result would be "brwg".
  const Result r = Decode(Zip({"a.png", "aA.png", "a/x.png", "B.png"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Colours(r), "brgw");  // B.png, a.png, aA.png, a\x.png
}

TEST_F(UgoiraTest, UgoiraEntryInsideIsNoFrame) {
  Red("001.png");
  Blue("002.png");
  // This call is made for the out.zip it leaves behind, which is copied into a nested archive that
  // itself holds two frames. Its name 000 would sort first, so taking it for a frame would change
  // the result.
  Zip({"001.png", "002.png"});
  dectest::MustRunIn(dir_, "cp out.zip 000.ugoira");
  const Result r = Decode(Zip({"000.ugoira", "001.png", "002.png"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Colours(r), "rb");
}

TEST_F(UgoiraTest, OneImageIsAStillNotAnAnimation) {
  Red("only.png");
  const auto zip = Zip({"only.png"});
  // The animation decoder refuses a single image while the first-frame decoder accepts it, so such
  // a file can still be shown as a still.
  EXPECT_FALSE(Decode(zip).ok);
  pellcore::ImageData still;
  ASSERT_TRUE(FirstFrame(zip, still));
  EXPECT_EQ(ColourAt(still), 'r');
  EXPECT_FALSE(still.animated);
  EXPECT_EQ(log_.Find("ugoira first-frame 4x4 frames=1").size(), 1u);
}

TEST_F(UgoiraTest, FirstFrameThroughTheLoader) {
  Blue("001.png");
  Red("002.png");
  const auto zip = Zip({"001.png", "002.png"});
  pellcore::ImageData img;
  pellcore::DecodeStats stats;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(zip.data(), zip.size(), 64, 64, pellcore::ScaleMode::Thumbnail, img, &stats,
                                            nullptr, L"ugoira"));
  EXPECT_EQ(ColourAt(img), 'b');
  // Only one frame is decoded here, yet it is marked as animated because the archive holds two;
  // the archive with one image gives false.
  EXPECT_TRUE(img.animated);
  EXPECT_STREQ(stats.decoder, "ugoira");
}

TEST_F(UgoiraTest, EncryptedArchiveFailsWithoutAsking) {
  Red("001.png");
  Blue("002.png");
  // This kind of encryption leaves the entry names readable, so the list of files alone does not
  // show that the frames cannot be decoded.
  const auto zip = Zip({"001.png", "002.png"}, "-P secret");
  EXPECT_FALSE(Decode(zip).ok);
  pellcore::ImageData img;
  EXPECT_FALSE(FirstFrame(zip, img));
  EXPECT_FALSE(img.Valid());
}

TEST_F(UgoiraTest, NotAZipOrBrokenFails) {
  Red("001.png");
  Blue("002.png");
  auto zip = Zip({"001.png", "002.png"});
  pellcore::ImageData img;
  // Three bytes are fewer than the four of a ZIP signature, and a null pointer must be refused
  // even when it comes with a length.
  EXPECT_FALSE(pellcore::LooksLikeZipContainer(zip.data(), 3));
  EXPECT_FALSE(pellcore::LooksLikeZipContainer(nullptr, 10));
  const auto png = testsupport::ReadBytes(dir_ / "001.png");
  EXPECT_FALSE(Decode(png).ok);
  EXPECT_FALSE(FirstFrame(png, img));
  // The cuts leave the signature alone, the fixed part of the first local header (30 bytes), and
  // half the file. Each loses the end record, without which the directory cannot be found.
  for (size_t cut : {size_t(4), size_t(30), zip.size() / 2}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> truncated(zip.begin(), zip.begin() + cut);
    const Result r = Decode(truncated);
    EXPECT_FALSE(r.ok);
    // A failed decode must leave the set as it was, with no frames and no canvas size.
    EXPECT_TRUE(r.set.frames.empty());
    EXPECT_EQ(r.set.canvasWidth, 0u);
  }
}

TEST_F(UgoiraTest, StaleTokenFails) {
  Red("001.png");
  Blue("002.png");
  dectest::StaleToken stale;
  // Archive and budget are of the kind that succeeds in other tests, so the failure comes from the
  // token.
  const Result r = Decode(Zip({"001.png", "002.png"}), 256 * kMiB, &stale.token);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.set.frames.empty());
}

// Frames of other sizes sit at the top left of frame 0's canvas, cropped or padded with
// transparent pixels, and resident and stream frames are the same bytes.
TEST_F(UgoiraTest, ResidentAndStreamGiveTheSamePixels) {
  // The first picture sets a 400x400 canvas. The second, 500x300, loses its columns from 400 on
  // and gets 100 transparent rows below; the third, 200x200, is padded on both sides.
  dectest::MustRunIn(dir_, "/usr/bin/convert -size 400x400 gradient:red-blue 1.png && "
                           "/usr/bin/convert -size 500x300 gradient:'#00ff00'-'#ffffff' 2.png && "
                           "/usr/bin/convert -size 200x200 xc:'#0000ff' 3.png");
  const auto zip = Zip({"1.png", "2.png", "3.png"});
  const Result resident = Decode(zip);
  ASSERT_TRUE(resident.ok);
  EXPECT_EQ(resident.mode, "resident");
  ASSERT_EQ(resident.set.frames.size(), 3u);
  EXPECT_EQ(resident.set.canvasWidth, 400u);
  for (const auto& f : resident.set.frames) {
    EXPECT_EQ(f.image.width, 400u);
    EXPECT_EQ(f.image.height, 400u);
    EXPECT_EQ(f.image.stride, 1600u);
  }
  EXPECT_EQ(ColourAt(resident.set.frames[1].image, 0, 0), 'g');
  // Row 150 is half way down a gradient of 300 rows from green to white, so the pixel is neither
  // and reads as '?'.
  EXPECT_EQ(ColourAt(resident.set.frames[1].image, 399, 150), '?');  // the cropped gradient
  EXPECT_EQ(ColourAt(resident.set.frames[1].image, 10, 300), 'k');    // padding below
  EXPECT_EQ(ColourAt(resident.set.frames[2].image, 199, 199), 'b');
  EXPECT_EQ(ColourAt(resident.set.frames[2].image, 200, 0), 'k');

  // A frame takes 400 * 400 * 4 = 640000 bytes, so one fits in 1 MiB but the three, 1920000 bytes,
  // do not, which forces a stream.
  const Result streamed = Decode(zip, 1 * kMiB);
  ASSERT_TRUE(streamed.ok);
  EXPECT_EQ(streamed.mode, "stream");
  EXPECT_TRUE(streamed.set.frames.empty());
  ASSERT_NE(streamed.set.stream, nullptr);
  EXPECT_EQ(streamed.set.canvasWidth, 400u);
  EXPECT_EQ(streamed.set.stream->DelayAt(2), 100u);
  const auto frames = animtest::StreamFrames(*streamed.set.stream);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(frames[i].Valid());
    const auto& r = resident.set.frames[i].image;
    EXPECT_EQ(std::memcmp(frames[i].pixels.get(), r.pixels.get(), 400 * 400 * 4), 0);
  }
}

// A stored ZIP of many entries, built here: no tool is needed to show a count.
std::vector<uint8_t> StoredZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries) {
  std::vector<uint8_t> out, central;
  // Only the low 16 bits are kept, so name lengths and the entry count must stay below 65536.
  const auto le16 = [](std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  const auto le32 = [&](std::vector<uint8_t>& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
  };
  for (const auto& [name, data] : entries) {
    const uint32_t crc = tqtest::Crc32(data);
    // Taken before the local header is written, since the directory record must point at the start
    // of that header.
    const uint32_t offset = uint32_t(out.size());
    le32(out, 0x04034b50);
    le16(out, 10), le16(out, 0), le16(out, 0), le16(out, 0), le16(out, 0x21);
    // The data is stored without compression, so the packed and unpacked sizes are the same
    // number.
    le32(out, crc), le32(out, uint32_t(data.size())), le32(out, uint32_t(data.size()));
    le16(out, uint32_t(name.size())), le16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    // Directory records gather in a buffer of their own because they have to follow the last
    // entry's data.
    le32(central, 0x02014b50);
    le16(central, 20), le16(central, 10), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0x21);
    le32(central, crc), le32(central, uint32_t(data.size())), le32(central, uint32_t(data.size()));
    le16(central, uint32_t(name.size())), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0);
    le32(central, 0), le32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  const uint32_t cdOffset = uint32_t(out.size());
  out.insert(out.end(), central.begin(), central.end());
  le32(out, 0x06054b50);
  // The count is written twice, for this disk and for the whole archive, which agree in an archive
  // of one part.
  le16(out, 0), le16(out, 0), le16(out, uint32_t(entries.size())), le16(out, uint32_t(entries.size()));
  le32(out, uint32_t(central.size())), le32(out, cdOffset), le16(out, 0);
  return out;
}

TEST_F(UgoiraTest, HostileEntryCount) {
  Red("001.png");
  Blue("002.png");
  const auto red = testsupport::ReadBytes(dir_ / "001.png");
  const auto blue = testsupport::ReadBytes(dir_ / "002.png");
  for (size_t total : {size_t(8192), size_t(8193)}) {
    SCOPED_TRACE(total);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> entries = {{"001.png", red}, {"002.png", blue}};
    // The filler entries are text files and never frames, so the limit is shown to count entries,
    // not images: 8192 still plays its two pictures and 8193 is refused whole.
    for (size_t i = entries.size(); i < total; ++i) entries.push_back({"n" + std::to_string(i) + ".txt", {'x'}});
    const auto zip = StoredZip(entries);
    const Result r = Decode(zip);
    EXPECT_EQ(r.ok, total == 8192);
    if (r.ok) { EXPECT_EQ(Colours(r), "rb"); }
  }
}

// Descriptions past the limits are ignored (name order and its log line), never a crash.
struct DescriptionCase {
  const char* name;
  // A function rather than a string, so texts of several megabytes are built only when their case
  // runs.
  std::string (*json)();
  const char* firstFrameLine;  // the frame count the first-frame line reports
  bool fallback;
};

// The order is the reverse of name order, so a blue first frame means the description was used and
// a red one means it was not.
const std::string kReversed = R"({"frames":[{"file":"002.png","delay":20},{"file":"001.png","delay":30}]})";

std::string Listed(int n) {
  std::string s = R"({"frames":[)";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"file":"002.png","delay":20})";
  return s + "]}";
}

// Both limits are inclusive: 4 MiB and 4096 frames pass, one more of either falls back. The size
// cases pad valid JSON with trailing spaces, so only the length differs. In the duplicate key case
// the first list names one file and would fall back if it won.
const DescriptionCase kDescriptionCases[] = {
    {"exactly_4_MiB", [] { return kReversed + std::string(4 * kMiB - kReversed.size(), ' '); }, "frames=2", false},
    {"4_MiB_and_1", [] { return kReversed + std::string(4 * kMiB + 1 - kReversed.size(), ' '); }, "frames=2", true},
    {"4096_listed", [] { return Listed(4096); }, "frames=4096", false},
    {"4097_listed", [] { return Listed(4097); }, "frames=2", true},
    {"nested_100000_in_frames",
     [] { return R"({"frames":)" + std::string(100000, '[') + std::string(100000, ']') + "}"; }, "frames=2", true},
    {"nested_100000_at_root", [] { return std::string(100000, '[') + std::string(100000, ']'); }, "frames=2", true},
    {"nested_member_ignored",
     [] {
       // The same depth that spoils "frames" does no harm inside a member nobody reads: the
       // element keeps its file and delay.
       return R"({"frames":[{"file":"002.png","delay":20,"x":)" + std::string(100000, '[') +
              std::string(100000, ']') + R"(},{"file":"001.png","delay":30}]})";
     },
     "frames=2", false},
    // Objects by the hundred thousand inside one element: no work that grows with their square.
    {"many_objects_in_member",
     [] {
       std::string many;
       // The text comes to 899999 bytes, well under 4 MiB, so the size limit does not cut this
       // case short.
       for (int i = 0; i < 300000; ++i) many += i ? ",{}" : "{}";
       return R"({"frames":[{"file":"002.png","x":[)" + many + R"(]},{"file":"001.png"}]})";
     },
     "frames=2", false},
    {"later_duplicate_key_wins",
     [] { return std::string(R"({"frames":[{"file":"001.png"}],"frames":[{"file":"002.png"},{"file":"001.png"}]})"); },
     "frames=2",
     false},
    {"frames_not_an_array", [] { return std::string(R"({"frames":{"file":"002.png"}})"); }, "frames=2", true},
    {"not_json", [] { return std::string(R"({"frames":[{"file":"002.png"})"); }, "frames=2", true},
    {"comments_refused", [] { return "// c\n" + kReversed; }, "frames=2", true},
};

class HostileDescriptionTest : public UgoiraTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(HostileDescriptionTest, IgnoredOrUsed) {
  const DescriptionCase& c = GetParam();
  Red("001.png");
  Blue("002.png");
  Json(c.json());
  const auto zip = Zip({"001.png", "002.png", "animation.json"});
  pellcore::ImageData img;
  // Only the first frame is decoded, so the case that lists 4096 frames stays cheap while the log
  // line still reports the full count.
  ASSERT_TRUE(FirstFrame(zip, img));
  EXPECT_EQ(ColourAt(img), c.fallback ? 'r' : 'b');
  EXPECT_EQ(log_.Find(std::string("ugoira first-frame 4x4 ") + c.firstFrameLine).size(), 1u);
  EXPECT_EQ(log_.Find("이름순 폴백").size(), c.fallback ? 1u : 0u);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one
// unique, which the case names must keep to.
INSTANTIATE_TEST_SUITE_P(Table, HostileDescriptionTest, ::testing::ValuesIn(kDescriptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
