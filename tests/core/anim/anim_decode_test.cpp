// The animation entry and its paths: sniffing, the budget decision and log line, APNG through
// the own chunk walker, GIF through the platform reader with keyframes, animated WebP, and
// resident against streamed frames for each.
#include "core/anim/AnimDecode.h"

#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>
#include <webp/demux.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/anim/AnimProducers.h"
#include "core/anim/AnimStream.h"
#include "core/color/ColorManagement.h"
#include "platform/imageio/ImageSource.h"
#include "platform/modules/Modules.h"
#include "tests/core/anim/AnimTestUtil.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/support/IccProfiles.h"

namespace {

using animtest::Share;
using testsupport::Quote;
constexpr uint64_t kMiB = 1ull << 20;

// Keeps the set beside the result, so that a test can also check what a failed call left in it.
struct Decoded {
  bool ok = false;
  pellcore::AnimSet set;
};

// Goes through the public entry, which sniffs the container and chooses the budget itself. Tests
// that need a small budget set PELLORA_ANIM_BUDGET_MB before calling this.
Decoded Decode(const std::vector<uint8_t>& bytes, const pellcore::CancelToken* token = nullptr) {
  Decoded d;
  d.ok = pellcore::DecodeAnimation(Share(bytes), bytes.size(), d.set, token);
  return d;
}

// Copies stride * height bytes, so row padding would be included; comparisons with a width * 4 *
// height canvas hold only for packed rows. An image without pixels gives an empty vector, which
// differs from a real canvas by its size.
std::vector<uint8_t> Bytes(const pellcore::ImageData& img) {
  const size_t n = size_t(img.stride) * img.height;
  return img.pixels ? std::vector<uint8_t>(img.pixels.get(), img.pixels.get() + n) : std::vector<uint8_t>();
}

// Every frame of a stream, as bytes.
std::vector<std::vector<uint8_t>> StreamFrames(pellcore::AnimStream& s) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& img : animtest::StreamFrames(s)) out.push_back(Bytes(img));
  return out;
}

// Whole canvases of a resident set: the frames themselves, or rebuilt by the canvas rule from
// the keyframes of the rectangle shape.
std::vector<std::vector<uint8_t>> ResidentCanvases(const pellcore::AnimSet& set) {
  std::vector<std::vector<uint8_t>> out;
  const uint32_t cw = set.canvasWidth, ch = set.canvasHeight;
  // Only frame 0 is examined, and the others are taken to have the same shape. No keyframes, full
  // width at x = 0, no disposal and a blend other than CopyNonZeroAlpha mean that the images are
  // whole canvases already.
  if (set.keyframes.empty() && !set.frames.empty() && set.frames[0].image.width == cw && set.frames[0].x == 0 &&
      set.frames[0].disposal == 0 && set.frames[0].blend != uint8_t(pellcore::AnimBlend::CopyNonZeroAlpha)) {
    for (const auto& f : set.frames) out.push_back(Bytes(f.image));
    return out;
  }
  // Each canvas is rebuilt on its own from the nearest keyframe, or from a transparent canvas, so
  // an error in one result is not carried into the next through a shared buffer.
  for (size_t k = 0; k < set.frames.size(); ++k) {
    const pellcore::AnimKeyframe* key = nullptr;
    // The last match wins, which gives the nearest keyframe only because keyframes are in
    // ascending frame order.
    for (const auto& kf : set.keyframes)
      if (kf.frameIndex <= k) key = &kf;
    std::vector<uint8_t> c(size_t(cw) * ch * 4, 0);
    size_t from = 0;
    // Only disposal 2 changes anything: it clears the frame's own rectangle to transparent. Other
    // values leave the canvas as the frame drew it.
    const auto dispose = [&](size_t i) {
      const auto& f = set.frames[i];
      if (f.disposal == 2)
        pellcore::AnimClearRect(c.data(), cw, ch, uint32_t(f.x), uint32_t(f.y), f.image.width, f.image.height);
    };
    if (key) {
      c = Bytes(key->canvas);
      // A keyframe canvas shows its frame already drawn but not yet disposed. It is therefore the
      // answer for that frame itself, while a later frame must apply the disposal first. With a
      // key at 7 and k = 9 the order is: dispose 7, draw 8, dispose 8, draw 9.
      if (key->frameIndex == k) {
        out.push_back(c);
        continue;
      }
      dispose(key->frameIndex);
      from = key->frameIndex + 1;
    }
    for (size_t i = from; i <= k; ++i) {
      const auto& f = set.frames[i];
      // A frame without pixels draws nothing, but its disposal still runs.
      if (f.image.pixels)
        pellcore::AnimCompositeRect(c.data(), cw, ch, f.image.pixels.get(), uint32_t(f.x), uint32_t(f.y),
                                    f.image.width, f.image.height, pellcore::AnimBlend(f.blend));
      // Frame k itself is not disposed, because the result is what the viewer sees while k is
      // showing.
      if (i < k) dispose(i);
    }
    out.push_back(c);
  }
  return out;
}

// Tests make their input in a private directory with image tools, read the file back and decode
// it, and then look at the set and at the captured log lines. gtest builds a new fixture for each
// test, so file names such as f0.png can be reused freely between tests. Within one test a second
// call of Frames overwrites the earlier pictures.
class AnimDecodeTest : public ::testing::Test {
 protected:
  void Run(const std::string& command) { dectest::MustRunIn(dir_, command); }
  std::vector<uint8_t> Read(const std::string& name) { return testsupport::ReadBytes(dir_ / name); }
  // n frames of w x h, each a different solid colour, as f0.png ...
  void Frames(int n, int w, int h, bool alpha = false) {
    for (int i = 0; i < n; ++i) {
      // The multipliers spread the colours so that neighbouring frames differ clearly: frame 0 is
      // (0, 40, 255) and frame 1 is (67, 191, 226). With alpha the opacity runs from 0.3 to 0.7
      // and repeats after five frames, so blending and premultiplying have partial values to work
      // on.
      const int r = (i * 67) % 256, g = (i * 151 + 40) % 256, b = (255 - i * 29 % 256);
      const std::string colour = alpha ? "srgba(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) +
                                             "," + std::to_string(0.3 + 0.1 * (i % 5)) + ")"
                                       : "rgb(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ")";
      // The PNG24 and PNG32 prefixes fix the channel layout; without them ImageMagick may choose a
      // palette for a picture of one colour.
      Run("/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:'" + colour + "' " +
          (alpha ? "PNG32:" : "PNG24:") + "f" + std::to_string(i) + ".png");
    }
  }
  // Each name brings its own leading space, so the list can be appended straight to a command.
  static std::string FrameList(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " f" + std::to_string(i) + ".png";
    return s;
  }

  testsupport::TempDir dir_;
  dectest::LogCapture log_;
};

TEST(AnimSniff, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    int code;
  };
  // The length is passed by hand because the heads contain zero bytes, where a string function
  // would stop.
  const auto text = [](const char* s, size_t n) { return std::vector<uint8_t>(s, s + n); };
  // Code 5 stands for no known animation container. The GIF pair differs by a single byte, so a
  // signature alone is not enough: 12 bytes are accepted and 11 are not. In the ftyp heads the
  // literal is split after \x1c because the f that follows is a hex digit and would be read as
  // part of the escape.
  const Case cases[] = {
      {"gif", text("GIF89a\0\0\0\0\0\0", 12), 0},
      {"gif_11_bytes", text("GIF89a\0\0\0\0\0", 11), 5},
      {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0}, 1},
      {"webp", text("RIFF\0\0\0\0WEBPVP8X", 16), 2},
      {"riff_avi", text("RIFF\0\0\0\0AVI LIST", 16), 5},
      {"avif", text("\0\0\0\x1c" "ftypavif\0\0", 14), 3},
      {"avis", text("\0\0\0\x1c" "ftypavis\0\0", 14), 3},
      {"heic", text("\0\0\0\x1c" "ftypheic\0\0", 14), 5},
      {"zip", text("PK\x03\x04\0\0\0\0\0\0\0\0", 12), 4},
      {"zip_empty_archive", text("PK\x05\x06\0\0\0\0\0\0\0\0", 12), 5},
      {"other", text("hello world!", 12), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(pellcore::anim::SniffContainer(c.head.data(), c.head.size()), c.code) << c.name;
  // The size claims 100 bytes, so the pointer itself has to be checked before anything is read.
  EXPECT_EQ(pellcore::anim::SniffContainer(nullptr, 100), 5);
}

TEST(AnimKeyframePlan, Table) {
  constexpr uint64_t S = 1000;
  struct Case {
    const char* name;
    uint64_t rect;
    size_t frames;
    std::vector<size_t> keys;
  };
  // A canvas is 1,000 bytes here. Full-canvas rectangles pass that sum almost at once, yet keys
  // come 8 frames apart, the shortest spacing. Rectangles of 4 bytes add up to only 256 over 64
  // frames, so the longest spacing decides. In the last case 8 rectangles of 126 make 1,008, just
  // over one canvas, while 7 make 882.
  const Case cases[] = {
      {"full_canvas_rectangles", S, 30, {7, 15, 23}},
      {"tiny_rectangles", 4, 200, {63, 127, 191}},
      {"just_over_one_canvas_after_7", S / 8 + 1, 20, {7, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t projected = 0;
    const auto flags = pellcore::anim::PlanKeyframes(std::vector<uint64_t>(c.frames, c.rect), S, projected);
    std::vector<size_t> keys;
    for (size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) keys.push_back(i);
    EXPECT_EQ(keys, c.keys);
    // The projection counts one working canvas, all the rectangles and one canvas for each key.
    // The first case gives 1,000 + 30 * 1,000 + 3 * 1,000 = 34,000 and the second 1,000 + 800 +
    // 3,000 = 4,800.
    EXPECT_EQ(projected, S + c.rect * c.frames + S * keys.size());
  }
}

TEST_F(AnimDecodeTest, EmptyOrUnknownFails) {
  EXPECT_FALSE(Decode({}).ok);
  const auto d = Decode(std::vector<uint8_t>(64, 'x'));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(log_.Find("ok=0 (container=5)").size(), 1u);
  EXPECT_EQ(log_.Find("anim frames=").size(), 1u);  // the empty call logs nothing
}

// S x n exactly the budget stays resident; one byte more streams. The log line names both.
TEST_F(AnimDecodeTest, BudgetDecisionAndLogLine) {
  Frames(4, 256, 256);  // 256 KiB a frame: 1 MiB for four
  Run("img2webp -lossless -d 100" + FrameList(4) + " -o four.webp");
  const auto webp = Read("four.webp");
  {
    testsupport::ScopedEnv env("PELLORA_ANIM_BUDGET_MB", "1");
    const auto d = Decode(webp);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.set.frames.size(), 4u);
    EXPECT_EQ(d.set.stream, nullptr);
    const auto lines = log_.Find("anim frames=4 mode=resident budgetMB=1 ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ok=1 (container=2)"), std::string::npos) << lines[0];
  }
  const char* mode = "none";
  pellcore::AnimSet set;
  // The variable counts whole MiB, so one byte less can be tested only by passing the budget
  // directly. In stream mode the set carries a stream and no frames.
  ASSERT_TRUE(pellcore::anim::DecodeWebpAnimation(Share(webp), webp.size(), kMiB - 1, set, nullptr, mode));
  EXPECT_STREQ(mode, "stream");
  EXPECT_TRUE(set.frames.empty());
  ASSERT_NE(set.stream, nullptr);
  EXPECT_EQ(set.stream->FrameCount(), 4u);
  {
    // Five frames need 1.25 MiB against a budget of 1. The variable is set in an inner scope, so
    // it is in force during the decode and put back at the closing brace.
    testsupport::ScopedEnv env("PELLORA_ANIM_BUDGET_MB", "1");
    Frames(5, 256, 256);
    Run("img2webp -lossless -d 100" + FrameList(5) + " -o five.webp");
    const auto d = Decode(Read("five.webp"));
    ASSERT_TRUE(d.ok);
    ASSERT_NE(d.set.stream, nullptr);
    EXPECT_EQ(log_.Find("anim frames=5 mode=stream budgetMB=1 ").size(), 1u);
  }
}

TEST_F(AnimDecodeTest, StillPngGoesToThePlatformPathAndFails) {
  Frames(1, 8, 8);
  const auto d = Decode(Read("f0.png"));
  EXPECT_FALSE(d.ok);
  // Both lines are needed: the first shows that the APNG path gave up and handed the file on, the
  // second that the platform path refused it too. The search text has to match the logged wording
  // exactly.
  EXPECT_EQ(log_.Find("apng wuffs 미달 — WIC 폴백").size(), 1u);
  EXPECT_EQ(log_.Find("ok=0 (container=1)").size(), 1u);
}

// The generation moves while the last frame is read: the whole call fails, the set is empty.
std::atomic<uint64_t> g_generation{1};
size_t g_lastFrame = 0;
// Runs as the frame-fail hook. It returns false, so the frame is read normally; its only effect is
// to make the token stale once the chosen frame is reached.
bool BumpAtLastFrame(size_t index) {
  if (index == g_lastFrame) g_generation = 2;
  return false;
}

TEST_F(AnimDecodeTest, StaleTokenAfterTheLastFrameLeavesTheSetEmpty) {
  Frames(3, 8, 8);
  Run("/usr/bin/convert -delay 5" + FrameList(3) + " three.gif");
  // These globals outlive a test, so they are set again here. The token asks for generation 1, and
  // the hook's change to 2 makes it stale.
  g_generation = 1;
  g_lastFrame = 2;
  pellcore::CancelToken token;
  token.generationNow = &g_generation;
  token.generationAtRequest = 1;
  pellcore::SetAnimFrameFailHookForTesting(BumpAtLastFrame);
  const auto d = Decode(Read("three.gif"), &token);
  // The hook is global state, so it is removed right after the decode, before a failed check could
  // leave it installed for later tests.
  pellcore::SetAnimFrameFailHookForTesting(nullptr);
  // Shows that the hook really reached frame 2. Otherwise the decode could have failed for some
  // other reason and the checks below would prove nothing.
  EXPECT_EQ(g_generation.load(), 2u);
  EXPECT_FALSE(d.ok);
  EXPECT_TRUE(d.set.frames.empty());
  EXPECT_TRUE(d.set.keyframes.empty());
  EXPECT_EQ(d.set.canvasWidth, 0u);
}

struct ApngDelayCase {
  const char* name;
  const char* delay;  // apngasm's "num den"
  uint32_t ms;
};

class ApngDelayTest : public AnimDecodeTest, public ::testing::WithParamInterface<ApngDelayCase> {};

TEST_P(ApngDelayTest, Frames) {
  Frames(2, 6, 4);
  Run(std::string("apngasm out.png f0.png f1.png ") + GetParam().delay + " >/dev/null");
  const auto d = Decode(Read("out.png"));
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.set.frames.size(), 2u);
  EXPECT_EQ(d.set.frames[0].delayMs, GetParam().ms);
  EXPECT_EQ(d.set.canvasWidth, 6u);
  EXPECT_EQ(d.set.frames[1].image.width, 6u);
  EXPECT_TRUE(d.set.keyframes.empty());
  EXPECT_EQ(log_.Find("mode=resident").size(), 1u);
}

// A flick is 1/705,600,000 of a second, so 10 ms is 7,056,000 flicks and still counts as too
// short, giving 100 ms, while 11 ms is kept. A third of a second is 333.33 ms and gives 333.
INSTANTIATE_TEST_SUITE_P(Table, ApngDelayTest,
                         ::testing::Values(ApngDelayCase{"zero", "0 100", 100},
                                           ApngDelayCase{"ten_ms_7056000_flicks", "1 100", 100},
                                           ApngDelayCase{"eleven_ms_7761600_flicks", "11 1000", 11},
                                           ApngDelayCase{"a_tenth", "1 10", 100},
                                           ApngDelayCase{"a_third", "1 3", 333}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApngDelay, Flicks) {
  EXPECT_EQ(pellcore::ApngDelayMs(0.0), 100u);
  EXPECT_EQ(pellcore::ApngDelayMs(0.1), 100u);  // 70,560,000 flicks
  EXPECT_EQ(pellcore::ApngDelayMs(0.010), 100u);
  EXPECT_EQ(pellcore::ApngDelayMs(0.011), 11u);
  EXPECT_EQ(pellcore::ApngDelayMs(0.0115), 12u);  // rounded to the nearest millisecond
  // A negative delay gets the same 100 ms as zero.
  EXPECT_EQ(pellcore::ApngDelayMs(-1.0), 100u);
}

// An APNG written by hand: IHDR, acTL, then per frame fcTL and IDAT (frame 0) or fdAT, of
// RGBA rows with filter 0. Frames give their rectangle, ops and one colour.
struct ApngFrameSpec {
  uint32_t x, y, w, h;
  uint8_t dispose, blend;
  uint8_t r, g, b, a;
};

std::vector<uint8_t> BuildApng(uint32_t width, uint32_t height, const std::vector<ApngFrameSpec>& frames,
                               uint32_t claimedFrames = 0) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  testsupport::AppendBe32(ihdr, width);
  testsupport::AppendBe32(ihdr, height);
  // Eight bits a channel, colour type 6 (RGBA), then the standard compression and filter methods
  // and no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  testsupport::AppendPngChunk(png, "IHDR", ihdr);
  std::vector<uint8_t> actl;
  // A claimed count of 0 means the true number of frames; another value lets a test write a header
  // that disagrees with the chunks. The zero written after it is the play count, which means
  // looping without end.
  testsupport::AppendBe32(actl, claimedFrames ? claimedFrames : uint32_t(frames.size()));
  testsupport::AppendBe32(actl, 0);
  testsupport::AppendPngChunk(png, "acTL", actl);
  // One counter numbers fcTL and fdAT chunks together, as APNG requires, while IDAT carries no
  // number. Frame 0 takes 0, frame 1 takes 1 for its fcTL and 2 for its fdAT, and frame 2 takes 3
  // and 4.
  uint32_t seq = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const ApngFrameSpec& f = frames[i];
    std::vector<uint8_t> fctl;
    testsupport::AppendBe32(fctl, seq++);
    testsupport::AppendBe32(fctl, f.w);
    testsupport::AppendBe32(fctl, f.h);
    testsupport::AppendBe32(fctl, f.x);
    testsupport::AppendBe32(fctl, f.y);
    // The first four bytes are the delay as two big-endian 16-bit numbers, 5 / 100 of a second, so
    // each frame lasts 50 ms.
    fctl.insert(fctl.end(), {0, 5, 0, 100, f.dispose, f.blend});
    testsupport::AppendPngChunk(png, "fcTL", fctl);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < f.h; ++y) {
      // Every row starts with its filter byte, so the data is (1 + 4 * w) * h bytes before
      // packing.
      raw.push_back(0);
      for (uint32_t x = 0; x < f.w; ++x) raw.insert(raw.end(), {f.r, f.g, f.b, f.a});
    }
    // compressBound gives the worst-case size for the buffer. compress then stores the real length
    // in packedLen, and the resize drops the unused tail, which would otherwise end up in the
    // chunk.
    uLongf packedLen = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedLen);
    compress(packed.data(), &packedLen, raw.data(), uLong(raw.size()));
    packed.resize(packedLen);
    if (i == 0) {
      // Frame 0 is also the still picture of the PNG, so its rectangle has to cover the whole
      // canvas.
      testsupport::AppendPngChunk(png, "IDAT", packed);
    } else {
      std::vector<uint8_t> fdat;
      testsupport::AppendBe32(fdat, seq++);
      fdat.insert(fdat.end(), packed.begin(), packed.end());
      testsupport::AppendPngChunk(png, "fdAT", fdat);
    }
  }
  testsupport::AppendPngChunk(png, "IEND", {});
  return png;
}

// Assumes packed BGRA rows of w pixels, so w must be the canvas width and not that of a frame's
// rectangle.
dectest::Bgra At(const std::vector<uint8_t>& canvas, uint32_t w, uint32_t x, uint32_t y) {
  const uint8_t* p = &canvas[(size_t(y) * w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

bool Same(dectest::Bgra a, dectest::Bgra b) { return a.b == b.b && a.g == b.g && a.r == b.r && a.a == b.a; }

TEST_F(AnimDecodeTest, ApngDisposalAndBlend) {
  // These are the numbers of the APNG format, where 1 clears and 2 restores. They differ from the
  // disposal field of a decoded set, where 2 clears.
  constexpr uint8_t kNone = 0, kBackground = 1, kPrevious = 2, kSource = 0, kOver = 1;
  const dectest::Bgra red{0, 0, 255, 255}, clear{0, 0, 0, 0}, green{0, 255, 0, 255};
  // Pixel (3, 3) lies inside the blue 4 x 4 square at (2, 2), so it tells the two disposals apart
  // once frame 2 is drawn: red comes back with previous, transparent black is left with
  // background. Pixel (7, 7) lies outside the square and must stay red in both runs.
  for (uint8_t dispose : {kPrevious, kBackground}) {
    SCOPED_TRACE(int(dispose));
    const auto png = BuildApng(8, 8, {{0, 0, 8, 8, kNone, kSource, 255, 0, 0, 255},
                                      {2, 2, 4, 4, dispose, kSource, 0, 0, 255, 255},
                                      {0, 0, 1, 1, kNone, kOver, 0, 255, 0, 255}});
    const auto d = Decode(png);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.set.frames.size(), 3u);
    const auto last = Bytes(d.set.frames[2].image);
    EXPECT_TRUE(Same(At(last, 8, 0, 0), green));
    EXPECT_TRUE(Same(At(last, 8, 3, 3), dispose == kPrevious ? red : clear));
    EXPECT_TRUE(Same(At(last, 8, 7, 7), red));
    // Frame 1 itself still shows the blue square, since its disposal takes effect only after it
    // has been shown.
    EXPECT_EQ(At(Bytes(d.set.frames[1].image), 8, 3, 3).b, 255);
  }
}

// Resident and streamed APNG frames are the same bytes.
TEST_F(AnimDecodeTest, ApngResidentEqualsStream) {
  const auto png = BuildApng(40, 30, {{0, 0, 40, 30, 0, 0, 255, 0, 0, 255},
                                      {5, 5, 10, 10, 1, 1, 0, 0, 255, 128},
                                      {20, 10, 20, 20, 2, 1, 0, 255, 0, 200},
                                      {0, 0, 3, 3, 0, 0, 9, 9, 9, 255}});
  std::vector<pellcore::AnimFrame> resident;
  ASSERT_TRUE(pellcore::DecodeApngFrames(png.data(), png.size(), resident, nullptr));
  auto producer = pellcore::CreateApngAnimProducer(Share(png), png.size());
  ASSERT_NE(producer, nullptr);
  ASSERT_EQ(producer->delays.size(), resident.size());
  std::vector<uint8_t> canvas(40 * 30 * 4);
  // The producer gets the same buffer each time, which already holds the frame before. Every frame
  // must still come out whole, whatever the disposal of the frame before it.
  for (size_t i = 0; i < resident.size(); ++i) {
    ASSERT_TRUE(producer->ProduceNext(canvas.data()));
    EXPECT_EQ(canvas, Bytes(resident[i].image)) << i;
  }
  EXPECT_FALSE(producer->ProduceNext(canvas.data()));
  // Back to the start, the same frames again.
  ASSERT_TRUE(producer->Restart());
  ASSERT_TRUE(producer->ProduceNext(canvas.data()));
  EXPECT_EQ(canvas, Bytes(resident[0].image));
}

// The APNG producer's snapshot is its whole state: restored at any frame p, it goes on with
// frame p and the rest as a run from the start does. apngasm writes the later frames as the
// rectangles that change, blended over the canvas; the hand-made one restores what lay under
// a frame and clears another.
TEST_F(AnimDecodeTest, ApngSnapshotsResumeAnywhere) {
  // The translucent bar moves 4 pixels a frame and overlaps its last place. The last one reaches x
  // = 45, still inside the 48 pixels.
  for (int i = 0; i < 10; ++i)
    Run("/usr/bin/convert -size 48x32 xc:'rgb(30,60,90)' -fill 'srgba(250,200," + std::to_string(i * 25) +
        ",0.6)' -draw 'rectangle " + std::to_string(i * 4) + ",4 " + std::to_string(i * 4 + 9) + ",20' PNG32:f" +
        std::to_string(i) + ".png");
  Run("apngasm moving.png" + FrameList(10) + " 1 10 >/dev/null");
  const std::vector<std::vector<uint8_t>> files = {
      Read("moving.png"),
      BuildApng(40, 30, {{0, 0, 40, 30, 0, 0, 255, 0, 0, 255},
                         {5, 5, 10, 10, 2, 1, 0, 0, 255, 128},
                         {20, 10, 20, 20, 1, 1, 0, 255, 0, 200},
                         {4, 4, 6, 6, 2, 0, 9, 9, 9, 255},
                         {0, 0, 3, 3, 0, 1, 200, 9, 9, 100}})};
  for (size_t file = 0; file < files.size(); ++file) {
    SCOPED_TRACE(file);
    const auto& png = files[file];
    std::vector<pellcore::AnimFrame> resident;
    ASSERT_TRUE(pellcore::DecodeApngFrames(png.data(), png.size(), resident, nullptr));
    auto producer = pellcore::CreateApngAnimProducer(Share(png), png.size());
    ASSERT_NE(producer, nullptr);
    ASSERT_TRUE(producer->SupportsSnapshot());
    const size_t n = producer->delays.size(), bytes = size_t(producer->canvasWidth) * producer->canvasHeight * 4;
    ASSERT_EQ(n, resident.size());
    std::vector<std::vector<uint8_t>> snaps(n, std::vector<uint8_t>(bytes));
    std::vector<uint8_t> canvas(bytes);
    for (size_t i = 0; i < n; ++i) {
      // The snapshot is taken before frame i is produced, so snaps[i] is the state from which
      // frame i comes next. Taking it afterwards would shift every restore below by one frame.
      ASSERT_TRUE(producer->SnapshotState(snaps[i].data()));
      ASSERT_TRUE(producer->ProduceNext(canvas.data()));
      ASSERT_EQ(canvas, Bytes(resident[i].image)) << i;
    }
    // The index is unsigned, so it is tested before it is lowered and the loop ends after p = 0
    // without wrapping. Each pass runs to the last frame, so every restore starts from the end
    // position and has to replace the producer's state completely.
    for (size_t p = n; p-- > 0;) {
      ASSERT_TRUE(producer->RestoreState(p, snaps[p].data()));
      EXPECT_EQ(producer->Pos(), p);
      for (size_t i = p; i < n; ++i) {
        ASSERT_TRUE(producer->ProduceNext(canvas.data()));
        ASSERT_EQ(canvas, Bytes(resident[i].image)) << "from " << p << ", frame " << i;
      }
    }
    // Over a canvas that holds an earlier frame the producer writes only what changed since.
    for (size_t held = 0; held + 1 < n; ++held) {
      ASSERT_TRUE(producer->RestoreState(held, snaps[held].data()));
      std::vector<uint8_t> over = Bytes(resident[held].image);
      // Moves the producer past the held frame, so that the next one it makes is held + 1.
      ASSERT_TRUE(producer->ProduceNext(canvas.data()));
      for (size_t i = held + 1; i < n && i <= held + 9; ++i) {
        // The second argument names the frame already in the buffer. The producer relies on it to
        // decide what may be left unwritten, so it must match the buffer's real content.
        ASSERT_TRUE(producer->ProduceNextOver(over.data(), held));
        ASSERT_EQ(over, Bytes(resident[i].image)) << "over " << held << ", frame " << i;
        // The call has just turned the buffer into frame i, so it is set back to the held frame.
        // The gap thus grows by one each time, up to nine frames.
        over = Bytes(resident[held].image);
      }
    }
    EXPECT_FALSE(producer->RestoreState(n + 1, snaps[0].data()));
    EXPECT_FALSE(producer->RestoreState(0, nullptr));
    EXPECT_FALSE(producer->SnapshotState(nullptr));
  }
}

TEST_F(AnimDecodeTest, ApngTooWideGoesToThePlatformPath) {
  const auto png = BuildApng(100001, 1, {{0, 0, 100001, 1, 0, 0, 1, 2, 3, 255}, {0, 0, 1, 1, 0, 0, 1, 2, 3, 255}});
  EXPECT_FALSE(Decode(png).ok);
  EXPECT_EQ(log_.Find("apng wuffs 미달 — WIC 폴백").size(), 1u);
}

// Hostile APNGs: a frame count claimed far beyond the chunks, rectangles outside the canvas,
// cut files. A clean answer either way, never a crash.
TEST_F(AnimDecodeTest, HostileApng) {
  const std::vector<ApngFrameSpec> two = {{0, 0, 8, 8, 0, 0, 255, 0, 0, 255}, {0, 0, 8, 8, 0, 0, 0, 255, 0, 255}};
  const auto claimed = BuildApng(8, 8, two, 0x80000000u);
  (void)Decode(claimed);
  // The second rectangle ends at 6 + 9 = 15 on a canvas of 8. The third starts at 4,000,000,000,
  // which fits 32 unsigned bits but would be negative as a signed number.
  const auto outside = BuildApng(8, 8, {{0, 0, 8, 8, 0, 0, 255, 0, 0, 255}, {6, 6, 9, 9, 0, 0, 0, 255, 0, 255},
                                        {4000000000u, 0, 2, 2, 0, 0, 0, 0, 255, 255}});
  const auto d = Decode(outside);
  if (d.ok) {
    for (const auto& f : d.set.frames) EXPECT_EQ(f.image.width, 8u);
  }
  const auto good = BuildApng(8, 8, two);
  // The cuts fall in different places: 20 is inside IHDR, which ends at byte 33, and 40 is inside
  // acTL. The last cut removes the 12 bytes of IEND and one byte of the chunk before it.
  for (size_t cut : {size_t(20), size_t(40), good.size() / 2, good.size() - 13}) {
    const std::vector<uint8_t> t(good.begin(), good.begin() + cut);
    const auto r = Decode(t);
    if (!r.ok) { EXPECT_TRUE(r.set.frames.empty()); }
  }
}

// GIF through the platform reader: full-canvas rectangles get keyframes at 7, 15, 23; every
// frame rebuilt by the canvas rule equals the stream producer's canvas.
TEST_F(AnimDecodeTest, GifKeyframesAndProducer) {
  // A square moving over white, optimised by gifsicle into small offset rectangles.
  Run("for i in $(seq 0 25); do /usr/bin/convert -size 12x10 xc:white -fill 'rgb(200,30,90)' -draw "
      "\"rectangle $((i % 9)),$((i % 7)) $((i % 9 + 2)),$((i % 7 + 2))\" m$i.gif; done; "
      "gifsicle -O3 -d 4 $(for i in $(seq 0 25); do printf ' m%d.gif' $i; done) -o anim.gif");
  const auto gif = Read("anim.gif");
  const auto d = Decode(gif);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.set.frames.size(), 26u);
  std::vector<uint32_t> keys;
  for (const auto& k : d.set.keyframes) keys.push_back(k.frameIndex);
  EXPECT_EQ(keys, (std::vector<uint32_t>{7, 15, 23}));
  for (const auto& f : d.set.frames) {
    EXPECT_EQ(f.blend, 2);
    EXPECT_EQ(f.delayMs, 40u);
  }
  const auto rebuilt = ResidentCanvases(d.set);
  auto producer = pellcore::CreateWicAnimProducer(pellcore::OpenImageIOAnimReader(Share(gif), gif.size(), true, nullptr));
  ASSERT_NE(producer, nullptr);
  std::vector<uint8_t> canvas(12 * 10 * 4);
  std::vector<std::vector<uint8_t>> snapshots;
  for (size_t i = 0; i < 26; ++i) {
    // Taken before frame 9 is produced, so restoring it at position 9 must give frame 9 next.
    if (i == 9) {
      snapshots.emplace_back(canvas.size());
      ASSERT_TRUE(producer->SnapshotState(snapshots.back().data()));
    }
    ASSERT_TRUE(producer->ProduceNext(canvas.data()));
    EXPECT_EQ(canvas, rebuilt[i]) << i;
  }
  // A snapshot restored at 9 gives frame 9 again.
  ASSERT_TRUE(producer->RestoreState(9, snapshots[0].data()));
  ASSERT_TRUE(producer->ProduceNext(canvas.data()));
  EXPECT_EQ(canvas, rebuilt[9]);
  EXPECT_FALSE(producer->RestoreState(27, snapshots[0].data()));
  // Position 26 equals the frame count and is accepted as the end, where nothing more can be
  // produced, while 27 is refused. The snapshot of frame 9 can be passed here because no frame is
  // built from it.
  ASSERT_TRUE(producer->RestoreState(26, snapshots[0].data()));
  EXPECT_FALSE(producer->ProduceNext(canvas.data()));
}

// The first byte offset where two canvases differ, -1 when equal (the size counts as a byte).
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Different sizes return the shorter length, which can't be mistaken for -1. For equal sizes,
  // the offset divided by 4 gives the pixel and the remainder the channel.
  if (a.size() != b.size()) return long(std::min(a.size(), b.size()));
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return long(i);
  return -1;
}

// GIF records hold only what each frame changes; laid on by the canvas rule (from keyframes
// or streamed) they rebuild the platform codec's composed frames exactly, whatever the
// disposal, transparency, offsets and optimisation.
TEST_F(AnimDecodeTest, GifRecordsRebuildTheComposedFrames) {
  // A 20 x 14 backdrop and six 5 x 4 sprites with transparent corners.
  Run("/usr/bin/convert -size 20x14 gradient:'rgb(10,200,40)-rgb(240,20,90)' back.gif");
  for (int i = 0; i < 6; ++i)
    Run("/usr/bin/convert -size 5x4 xc:none -fill 'rgb(" + std::to_string(40 * i) + ",90,200)' -draw 'rectangle 1,0 "
        "3,3' -draw 'point 0,2' s" + std::to_string(i) + ".gif");
  // The six positions are (0,0), (3,5), (6,10), (9,4), (12,9) and (15,3). A 5 x 4 sprite therefore
  // just touches the right edge at 20 and the bottom edge at 14 without leaving the screen. The
  // disposals are used in turn, starting again when the list is shorter than six.
  const auto sprites = [](const std::vector<std::string>& disposals) {
    std::string s;
    for (int i = 0; i < 6; ++i)
      s += " -D " + disposals[size_t(i) % disposals.size()] + " -p " + std::to_string(i * 3 % 16) + "," +
           std::to_string(i * 5 % 11) + " s" + std::to_string(i) + ".gif";
    return s;
  };
  struct Case {
    const char* name;
    std::string args;
    bool smallRecords;  // no chain of cleared records: each stays below the canvas
  };
  const Case cases[] = {
      {"sprites_disposal_none", sprites({"none"}), true},
      {"sprites_disposal_background", sprites({"bg"}), false},
      {"sprites_disposal_previous", sprites({"prev"}), false},
      {"sprites_mixed", sprites({"none", "bg", "prev"}), true},
      {"backdrop_then_background", " -D none back.gif" + sprites({"bg"}), false},
      {"backdrop_then_previous", " -D none back.gif" + sprites({"prev", "prev", "none"}), false},
      {"backdrop_then_mixed_O3", " -O3 -D none back.gif" + sprites({"bg", "none", "prev"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("gifsicle --logical-screen 20x14 -d 5" + c.args + " -o anim.gif");
    const auto gif = Read("anim.gif");
    const auto source = plat::ImageSource::CreateWithData(gif.data(), gif.size());
    ASSERT_TRUE(source);
    // The reference comes from the platform codec directly, without the reader under test. Rows
    // are copied one at a time at width * 4 bytes, so padding in the codec's image does not enter
    // the comparison.
    std::vector<std::vector<uint8_t>> composed;
    for (size_t i = 0; i < source->Count(); ++i) {
      const auto img = source->CreateImageAtIndex(i);
      ASSERT_TRUE(img);
      std::vector<uint8_t> px;
      for (size_t y = 0; y < img->height(); ++y) px.insert(px.end(), img->row(y), img->row(y) + img->width() * 4);
      composed.push_back(std::move(px));
    }
    const auto resident = Decode(gif);
    ASSERT_TRUE(resident.ok);
    ASSERT_EQ(resident.set.frames.size(), composed.size());
    const auto rebuilt = ResidentCanvases(resident.set);
    for (size_t i = 0; i < composed.size(); ++i) EXPECT_EQ(FirstDifference(rebuilt[i], composed[i]), -1) << i;
    if (c.smallRecords) {
      // Starts at 1, leaving the first record out of the check. The limit is the area of the whole
      // screen, 280 pixels.
      for (size_t i = 1; i < resident.set.frames.size(); ++i)
        EXPECT_LT(resident.set.frames[i].image.width * resident.set.frames[i].image.height, 20u * 14u) << i;
    }
    testsupport::ScopedEnv env("PELLORA_ANIM_BUDGET_MB", "1");
    auto producer =
        pellcore::CreateWicAnimProducer(pellcore::OpenImageIOAnimReader(Share(gif), gif.size(), true, nullptr));
    ASSERT_NE(producer, nullptr);
    std::vector<uint8_t> canvas(20 * 14 * 4);
    for (size_t i = 0; i < composed.size(); ++i) {
      ASSERT_TRUE(producer->ProduceNext(canvas.data()));
      EXPECT_EQ(FirstDifference(canvas, composed[i]), -1) << i;
    }
    // Played over g buffers in turn, as a ring does: each already holds frame i - g, and
    // only what the frames since changed is written into it.
    for (size_t g : {1, 2, 3, 5}) {
      SCOPED_TRACE(g);
      ASSERT_TRUE(producer->Restart());
      // The 0xAB filling stands for a buffer that holds no frame, so pixels the producer fails to
      // write would show up as differences.
      std::vector<std::vector<uint8_t>> ring(g, std::vector<uint8_t>(20 * 14 * 4, 0xAB));
      for (size_t round = 0; round < 2; ++round) {
        for (size_t i = 0; i < composed.size(); ++i) {
          std::vector<uint8_t>& buf = ring[i % g];
          // SIZE_MAX means that the buffer holds nothing yet. From i = g on, the formula gives i -
          // g, the frame last written to this buffer in the same round. With six frames and g = 2,
          // frame 0 of the second round gives 4, which is not earlier than 0, so that frame is
          // drawn in full.
          const size_t held = round == 0 && i < g ? SIZE_MAX : (i + composed.size() - g) % composed.size();
          ASSERT_TRUE(held < i ? producer->ProduceNextOver(buf.data(), held) : producer->ProduceNext(buf.data()));
          EXPECT_EQ(FirstDifference(buf, composed[i]), -1) << i;
          // The producer stops at the end instead of wrapping, so the next round needs a restart.
          // The buffers keep their old pixels, which the second round has to overwrite correctly.
          if (i + 1 == composed.size()) {
            ASSERT_TRUE(producer->Restart());
          }
        }
      }
    }
  }
}

// Returning true makes the reader treat the frame as unreadable, here frames 0 to 3.
bool FailFirstFour(size_t index) { return index < 4; }

// A frame the reader cannot deliver keeps its delay and an empty image.
TEST_F(AnimDecodeTest, GifFrameThatCannotBeReadKeepsItsDelay) {
  Frames(6, 8, 8);
  Run("/usr/bin/convert -delay 7" + FrameList(6) + " six.gif");
  pellcore::SetAnimFrameFailHookForTesting(FailFirstFour);
  const auto d = Decode(Read("six.gif"));
  pellcore::SetAnimFrameFailHookForTesting(nullptr);
  // Two readable frames out of six are enough for success. The failed ones keep their places, so
  // the indexes of frames 4 and 5 don't move.
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.set.frames.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(d.set.frames[i].delayMs, 70u);
    EXPECT_EQ(d.set.frames[i].image.pixels == nullptr, i < 4) << i;
  }
}

// GIF, APNG and WebP animations need no decoder module (AVIF's lives in one).
TEST_F(AnimDecodeTest, NoModuleForGifApngOrWebp) {
  Frames(2, 6, 6);
  Run("/usr/bin/convert -delay 5" + FrameList(2) + " two.gif && apngasm two.png" + FrameList(2) +
      " >/dev/null && img2webp -lossless" + FrameList(2) + " -o two.webp >/dev/null");
  for (const char* f : {"two.gif", "two.png", "two.webp"}) EXPECT_TRUE(Decode(Read(f)).ok) << f;
  EXPECT_FALSE(plat::ModuleLoaded("avif"));
}

TEST_F(AnimDecodeTest, GifResidentEqualsStream) {
  Frames(4, 300, 200, true);
  Run("for i in 0 1 2 3; do /usr/bin/convert f$i.png g$i.gif; done; gifsicle -d 7 --disposal background g0.gif g1.gif "
      "g2.gif g3.gif -o anim.gif");
  const auto gif = Read("anim.gif");
  const auto resident = Decode(gif);
  ASSERT_TRUE(resident.ok);
  testsupport::ScopedEnv env("PELLORA_ANIM_BUDGET_MB", "1");  // 4 x 240,000 + canvas > 1 MiB
  const auto streamed = Decode(gif);
  ASSERT_TRUE(streamed.ok);
  ASSERT_NE(streamed.set.stream, nullptr);
  // Two decodes have run by now, but only one such line is expected.
  EXPECT_EQ(log_.Find("anim gif projectedMB=").size(), 1u);
  EXPECT_EQ(StreamFrames(*streamed.set.stream), ResidentCanvases(resident.set));
}

// Frames that change a small part of the screen, every third one cleared after showing: the
// stream fills a ring buffer let go by the viewer with only what changed since the frame it
// held, the cleared frame's place too, and each frame equals the resident one, in both rounds.
TEST_F(AnimDecodeTest, GifOfSmallChangesStreamedEqualsResident) {
  Run("/usr/bin/convert -size 400x300 -seed 3 plasma:fractal -colors 64 base.png && args='-dispose none base.png' && "
      "for i in 1 2 3 4 5 6 7 8 9; do /usr/bin/convert -size 40x30 \"xc:rgb($((i * 25)),$((255 - i * 25)),90)\" r$i.png; "
      "d=none; [ $((i % 3)) = 1 ] && d=background; args=\"$args -dispose $d -page +$((i * 37))+$((i * 23)) r$i.png\"; "
      "done && /usr/bin/convert -delay 5 $args anim.gif");
  const auto gif = Read("anim.gif");
  const auto resident = Decode(gif);
  ASSERT_TRUE(resident.ok);
  const auto want = ResidentCanvases(resident.set);
  ASSERT_EQ(want.size(), 10u);
  testsupport::ScopedEnv env("PELLORA_ANIM_BUDGET_MB", "1");  // two screens of 480,000 bytes
  const auto streamed = Decode(gif);
  ASSERT_TRUE(streamed.ok);
  ASSERT_NE(streamed.set.stream, nullptr);
  pellcore::AnimStream& s = *streamed.set.stream;
  // The second round asks for frame 0 right after frame 9, so the stream has to go round to its
  // start while its buffers still hold late frames.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < want.size(); ++i) {
      s.SetTarget(i);
      pellcore::ImageData img;  // let go before the next frame, as a viewer does
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The wait ends on a frame, on a failure or after 20 seconds, so a stalled stream fails the
      // check below instead of hanging the run.
      while (!s.TryGetFrame(i, img) && !s.Failed() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(img.pixels) << round << " " << i;
      EXPECT_EQ(FirstDifference(Bytes(img), want[i]), -1) << round << " " << i;
    }
  }
  EXPECT_FALSE(s.Failed());
}

TEST_F(AnimDecodeTest, HostileGif) {
  // 65535 x 65535 pixels just fit into 32 bits, but at 4 bytes each the canvas would take about 16
  // GiB. The call has to fail rather than try to hold it.
  const auto huge = dectest::BuildGif(65535, 65535, 3, 1, 1, 5);
  const auto d = Decode(huge);
  EXPECT_FALSE(d.ok);
  {
    // A screen the buffer rule accepts (1.1 GiB) but one frame beyond the budget: no stream.
    testsupport::ScopedEnv env("PELLORA_ANIM_BUDGET_MB", "1");
    EXPECT_FALSE(Decode(dectest::BuildGif(32774, 8964, 3, 1, 1, 5)).ok);
  }
  Frames(3, 8, 8);
  Run("/usr/bin/convert -delay 5" + FrameList(3) + " three.gif");
  const auto gif = Read("three.gif");
  // 13 bytes are just the GIF header and screen descriptor, without any frame. The last cut
  // removes the trailer and the end mark of the block before it.
  for (size_t cut : {size_t(13), size_t(40), gif.size() / 2, gif.size() - 2}) {
    const auto r = Decode(std::vector<uint8_t>(gif.begin(), gif.begin() + cut));
    if (!r.ok) { EXPECT_TRUE(r.set.frames.empty()); }
  }
}

struct WebpDelayCase {
  const char* name;
  const char* args;  // img2webp frame arguments
  std::vector<uint32_t> delays;
};

class WebpDelayTest : public AnimDecodeTest, public ::testing::WithParamInterface<WebpDelayCase> {};

TEST_P(WebpDelayTest, Frames) {
  Frames(3, 6, 6);
  Run(std::string("img2webp -lossless ") + GetParam().args + " -o out.webp >/dev/null");
  const auto d = Decode(Read("out.webp"));
  ASSERT_TRUE(d.ok);
  std::vector<uint32_t> got;
  for (const auto& f : d.set.frames) got.push_back(f.delayMs);
  EXPECT_EQ(got, GetParam().delays);
}

// A WebP decoder reports end times, so a delay is the difference between neighbours: 50, 150 and
// 155 give 50, 100 and 5, and the 5 is then raised to 100. The second row shows the boundary
// again, with 10 raised to 100 and 11 kept.
INSTANTIATE_TEST_SUITE_P(
    Table, WebpDelayTest,
    ::testing::Values(WebpDelayCase{"timestamps_50_150_155", "-d 50 f0.png -d 100 f1.png -d 5 f2.png", {50, 100, 100}},
                      WebpDelayCase{"ten_and_eleven", "-d 10 f0.png -d 11 f1.png", {100, 11}}),
    [](const auto& info) { return std::string(info.param.name); });

// The decoder's own canvases of a WebP in the given mode.
std::vector<std::vector<uint8_t>> LibwebpFrames(const std::vector<uint8_t>& webp, WEBP_CSP_MODE mode) {
  WebPAnimDecoderOptions o;
  // Fills in the defaults, so it must come before the colour mode is set.
  WebPAnimDecoderOptionsInit(&o);
  o.color_mode = mode;
  // Only points at the caller's bytes, which must therefore stay alive until the decoder is
  // deleted.
  WebPData wd{webp.data(), webp.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &o);
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(dec, &info);
  std::vector<std::vector<uint8_t>> out;
  while (WebPAnimDecoderHasMoreFrames(dec)) {
    uint8_t* buf = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec, &buf, &ts)) break;
    // The buffer belongs to the decoder and is reused for the next frame, so the pixels are copied
    // out at once.
    out.emplace_back(buf, buf + size_t(info.canvas_width) * info.canvas_height * 4);
  }
  WebPAnimDecoderDelete(dec);
  return out;
}

TEST_F(AnimDecodeTest, WebpColour) {
  Frames(3, 16, 8, true);
  Run("img2webp -lossless -d 50" + FrameList(3) + " -o plain.webp >/dev/null");
  testsupport::WriteBytes(dir_ / "wide.icc", testsupport::WideGamutProfileBytes());
  Run("webpmux -set icc wide.icc plain.webp -o tagged.webp");
  const auto tagged = Read("tagged.webp");
  // With colour management: converted from the profile, then premultiplied.
  pellcore::SetColorManagementEnabled(true);
  const auto d = Decode(tagged);
  ASSERT_TRUE(d.ok);
  // MODE_BGRA gives straight alpha, which the profile conversion needs. Converting premultiplied
  // colours would give other values wherever a pixel is translucent.
  const auto straight = LibwebpFrames(tagged, MODE_BGRA);
  const auto icc = testsupport::WideGamutProfileBytes();
  ASSERT_EQ(straight.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto want = straight[i];
    ASSERT_TRUE(pellcore::ApplyIccToBgra(want.data(), 16, 8, 64, icc.data(), icc.size()));
    // What libyuv calls ARGB is B, G, R, A in memory, so this works on the canvas in place, with
    // rows of 16 * 4 = 64 bytes.
    libyuv::ARGBAttenuate(want.data(), 64, want.data(), 64, 16, 8);
    EXPECT_EQ(Bytes(d.set.frames[i].image), want) << i;
    // Guards against an empty test: if the profile changed nothing, the comparison above would
    // pass without any conversion.
    EXPECT_NE(want, LibwebpFrames(tagged, MODE_bgrA)[i]);  // the conversion did something
  }
  // Streamed alike.
  const char* mode = "none";
  pellcore::AnimSet set;
  // The budget is exactly one canvas, 512 bytes, so three frames can't stay resident and the
  // stream has to do the conversion itself.
  ASSERT_TRUE(pellcore::anim::DecodeWebpAnimation(Share(tagged), tagged.size(), 16 * 8 * 4, set, nullptr, mode));
  EXPECT_EQ(StreamFrames(*set.stream), ResidentCanvases(d.set));
  set.Clear();  // its worker converts no more frames
  // Without colour management: the decoder's premultiplied output unchanged.
  pellcore::SetColorManagementEnabled(false);
  const auto off = Decode(tagged);
  // The setting is global, so it is turned on again before the checks, where an early return would
  // leave it off for later tests.
  pellcore::SetColorManagementEnabled(true);
  pellcore::ShutdownColorManagement();
  ASSERT_TRUE(off.ok);
  const auto premul = LibwebpFrames(tagged, MODE_bgrA);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Bytes(off.set.frames[i].image), premul[i]) << i;
}

TEST_F(AnimDecodeTest, WebpFrameCountLimits) {
  Frames(1, 4, 4);
  Run("img2webp -lossless f0.png -o one.webp >/dev/null");
  // A file with a single frame is no animation and is refused; the file below covers the opposite
  // end with 4,097 input pictures.
  EXPECT_FALSE(Decode(Read("one.webp")).ok);
  Run("args=''; for i in $(seq 1 4097); do args=\"$args f0.png\"; done; img2webp -lossless -d 20 $args -o many.webp "
      ">/dev/null");
  EXPECT_FALSE(Decode(Read("many.webp")).ok);
  const auto webp = Read("many.webp");
  // These cuts must fail outright, unlike the cut GIF and APNG files above, where either answer is
  // accepted.
  for (size_t cut : {size_t(30), webp.size() / 2}) {
    const auto r = Decode(std::vector<uint8_t>(webp.begin(), webp.begin() + cut));
    EXPECT_FALSE(r.ok);
  }
}

}  // namespace
