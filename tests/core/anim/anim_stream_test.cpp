// The animation stream over a scripted producer: ring and snapshot sizing, the window,
// positioning by jump, snapshot and restart, failures, and the worker's end.
#include "core/anim/AnimStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kW = 8, kH = 8;
constexpr size_t kFrameBytes = kW * kH * 4;

// What a scripted producer did, readable after it is gone.
struct Script {
  bool jumps = false;      // frames decode independently
  bool snapshots = false;
  std::map<size_t, int> failures;  // frame -> how many more ProduceNext calls fail at it
  size_t throwAt = SIZE_MAX;       // ProduceNext of this frame throws, as with no memory
  std::atomic<int> produced{0};
  std::atomic<int> restarts{0};
  std::atomic<int> jumpsTaken{0};
  std::atomic<int> restores{0};
  std::atomic<int> producedOver{0};  // frames written over a canvas said to hold an earlier one
  std::atomic<int> wrongHeld{0};     // of those, canvases that did not hold what was said
  std::atomic<bool> destroyed{false};
  // While closed, ProduceNext of frame gateFrame waits.
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool gateOpen = true;
  size_t gateFrame = SIZE_MAX;
  std::atomic<bool> waitingAtGate{false};
};

// A sequential decoder in miniature: frame f's pixels depend on a state chained through every
// earlier frame, so a producer positioned wrongly shows other pixels.
uint64_t Step(uint64_t state, size_t f) { return (state ^ (f + 1)) * 0x9E3779B97F4A7C15ull + 12345; }

std::vector<uint8_t> StraightFrame(size_t f) {
  uint64_t s = 1;
  for (size_t i = 0; i <= f; ++i) s = Step(s, i);
  std::vector<uint8_t> px(kFrameBytes);
  for (size_t i = 0; i < kFrameBytes; ++i) px[i] = uint8_t(s >> ((i % 8) * 8)) ^ uint8_t(i);
  return px;
}

class ScriptedProducer final : public pellcore::IAnimProducer {
 public:
  ScriptedProducer(Script& script, size_t frames) : s_(script) {
    canvasWidth = kW;
    canvasHeight = kH;
    for (size_t i = 0; i < frames; ++i) delays.push_back(int32_t(20 + i));
  }
  ~ScriptedProducer() override { s_.destroyed = true; }

  bool ProduceNext(uint8_t* canvas) override {
    if (pos_ >= delays.size()) return false;
    if (pos_ == s_.gateFrame) {
      std::unique_lock<std::mutex> lock(s_.gateMutex);
      s_.waitingAtGate = true;
      s_.gateCv.wait(lock, [&] { return s_.gateOpen; });
      s_.waitingAtGate = false;
    }
    if (pos_ == s_.throwAt) throw std::bad_alloc();
    auto fail = s_.failures.find(pos_);
    if (fail != s_.failures.end() && fail->second > 0) {
      --fail->second;
      std::memset(canvas, 0xEE, kFrameBytes / 2);  // broken off half way
      return false;
    }
    state_ = Step(state_, pos_);
    for (size_t i = 0; i < kFrameBytes; ++i) canvas[i] = uint8_t(state_ >> ((i % 8) * 8)) ^ uint8_t(i);
    ++pos_;
    ++s_.produced;
    return true;
  }
  // Checks that the canvas holds what the stream says before writing the whole frame.
  bool ProduceNextOver(uint8_t* canvas, size_t held) override {
    ++s_.producedOver;
    if (held >= pos_ || std::vector<uint8_t>(canvas, canvas + kFrameBytes) != StraightFrame(held)) ++s_.wrongHeld;
    return ProduceNext(canvas);
  }
  size_t Pos() const override { return pos_; }
  bool Restart() override {
    pos_ = 0;
    state_ = 1;
    ++s_.restarts;
    return true;
  }
  bool JumpTo(size_t f) override {
    if (!s_.jumps || f > delays.size()) return false;
    // Independent frames: the chained state up to f is recomputed, as a decoder seeking would.
    state_ = 1;
    for (size_t i = 0; i < f; ++i) state_ = Step(state_, i);
    pos_ = f;
    ++s_.jumpsTaken;
    return true;
  }
  bool SupportsSnapshot() const override { return s_.snapshots; }
  bool SnapshotState(uint8_t* out) const override {
    if (!s_.snapshots) return false;
    std::memcpy(out, &state_, sizeof state_);
    std::memcpy(out + 8, &pos_, sizeof pos_);
    return true;
  }
  bool RestoreState(size_t pos, const uint8_t* in) override {
    size_t saved = 0;
    std::memcpy(&saved, in + 8, sizeof saved);
    if (!s_.snapshots || saved != pos) return false;
    std::memcpy(&state_, in, sizeof state_);
    pos_ = pos;
    ++s_.restores;
    return true;
  }

 private:
  Script& s_;
  size_t pos_ = 0;
  uint64_t state_ = 1;
};

std::shared_ptr<pellcore::AnimStream> Make(Script& script, size_t frames, uint64_t budget) {
  return pellcore::CreateAnimStream(std::make_unique<ScriptedProducer>(script, frames), budget);
}

// Budget for a ring of k frames of the test canvas (two fifths of it holds k frames).
uint64_t BudgetForRing(size_t k) { return (kFrameBytes * k * 5 + 1) / 2; }

template <class F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool GetFrame(pellcore::AnimStream& s, size_t f, pellcore::ImageData& out) {
  return WaitFor([&] { return s.TryGetFrame(f, out); });
}

void ExpectStraight(pellcore::AnimStream& s, size_t f) {
  pellcore::ImageData img;
  ASSERT_TRUE(GetFrame(s, f, img)) << "frame " << f;
  ASSERT_EQ(img.width, kW);
  ASSERT_EQ(img.stride, kW * 4);
  EXPECT_TRUE(img.animated);
  EXPECT_EQ(std::vector<uint8_t>(img.pixels.get(), img.pixels.get() + kFrameBytes), StraightFrame(f)) << "frame " << f;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count before a stream starts. ThreadSanitizer starts a helper thread of its own with the
// first thread a process creates; one thread made and joined here has it running already.
size_t ThreadCountBefore() {
  std::thread([] {}).join();
  return ThreadCount();
}

struct PlanCase {
  const char* name;
  uint64_t frameBytes;
  size_t frames;
  bool snapshots;
  uint64_t budget;
  size_t ring, kfMax, interval;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, Sizes) {
  const PlanCase& c = GetParam();
  const auto plan = pellcore::PlanAnimStream(c.frameBytes, c.frames, c.snapshots, c.budget);
  EXPECT_EQ(plan.ringSize, c.ring);
  EXPECT_EQ(plan.keyframeMax, c.kfMax);
  EXPECT_EQ(plan.keyframeInterval, c.interval);
}

constexpr uint64_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, PlanTest,
    ::testing::Values(PlanCase{"huge_canvas_256_MiB", 4096ull * 4096 * 4, 50, true, 256 * kMiB, 2, 1, 50},
                      PlanCase{"huge_canvas_few_frames", 4096ull * 4096 * 4, 5, true, 256 * kMiB, 2, 1, 8},
                      PlanCase{"small_canvas_2_GiB", 500ull * 500 * 4, 300, true, 2048 * kMiB, 8, 16, 19},
                      PlanCase{"no_snapshots", 500ull * 500 * 4, 300, false, 2048 * kMiB, 8, 0, 0},
                      PlanCase{"three_fit", kFrameBytes, 40, true, BudgetForRing(3), 3, 3, 14},
                      PlanCase{"ring_limited_by_frames", kFrameBytes, 2, false, 2048 * kMiB, 2, 0, 0},
                      PlanCase{"no_canvas", 0, 10, true, 256 * kMiB, 2, 0, 0},
                      PlanCase{"largest_budget", 4096ull * 4096 * 4, 300, true, 16384 * kMiB, 8, 16, 19}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnimStream, RefusesOneFrameOrNoCanvas) {
  Script s;
  std::unique_ptr<pellcore::IAnimProducer> one = std::make_unique<ScriptedProducer>(s, 1);
  EXPECT_EQ(pellcore::CreateAnimStream(std::move(one), 64 * kMiB), nullptr);
  EXPECT_NE(one, nullptr);  // still the caller's
  EXPECT_EQ(pellcore::CreateAnimStream(nullptr, 64 * kMiB), nullptr);
  auto empty = std::make_unique<ScriptedProducer>(s, 4);
  empty->canvasWidth = 0;
  EXPECT_EQ(pellcore::CreateAnimStream(std::move(empty), 64 * kMiB), nullptr);
  // One frame beyond the whole budget: streaming could not keep to it.
  EXPECT_EQ(pellcore::CreateAnimStream(std::make_unique<ScriptedProducer>(s, 4), kFrameBytes - 1), nullptr);
  EXPECT_NE(pellcore::CreateAnimStream(std::make_unique<ScriptedProducer>(s, 4), kFrameBytes), nullptr);
}

TEST(AnimStream, QueriesAndStartLine) {
  dectest::LogCapture log;
  Script s;
  auto stream = Make(s, 40, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->CanvasWidth(), kW);
  EXPECT_EQ(stream->CanvasHeight(), kH);
  EXPECT_EQ(stream->FrameCount(), 40u);
  EXPECT_EQ(stream->DelayAt(3), 23u);
  EXPECT_EQ(stream->DelayAt(40), 100u);
  EXPECT_EQ(log.Find("anim stream start frames=40 canvas=8x8 ring=3 kfMax=0 interval=0").size(), 1u);
  stream.reset();
  EXPECT_EQ(log.Find("anim stream end restarts=0 failed=0").size(), 1u);
}

// The worker keeps exactly the window: ring size 3 from the target, wrapping at the end.
TEST(AnimStream, WindowWrapsAtTheEnd) {
  Script s;
  auto stream = Make(s, 10, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  for (size_t f : {0, 1, 2}) ExpectStraight(*stream, f);
  stream->SetTarget(10 + 3);  // taken modulo the frame count
  ExpectStraight(*stream, 3);
  stream->SetTarget(9);
  for (size_t f : {9, 0, 1}) ExpectStraight(*stream, f);
  // Nothing else is kept once the window is filled: frames 3 and 2 have left it.
  pellcore::ImageData img;
  EXPECT_TRUE(WaitFor([&] { return !stream->TryGetFrame(3, img); }));
  EXPECT_FALSE(stream->TryGetFrame(2, img));
  EXPECT_FALSE(stream->TryGetFrame(8, img));
}

// TryGetFrame and SetTarget answer at once while the worker is busy decoding.
TEST(AnimStream, ConsumersNeverBlock) {
  Script s;
  s.gateOpen = false;
  s.gateFrame = 1;
  auto stream = Make(s, 6, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitFor([&] { return s.waitingAtGate.load(); }));
  pellcore::ImageData img;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stream->TryGetFrame(1, img));
  EXPECT_TRUE(stream->TryGetFrame(0, img));
  stream->SetTarget(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    std::lock_guard<std::mutex> lock(s.gateMutex);
    s.gateOpen = true;
  }
  s.gateCv.notify_all();
  ExpectStraight(*stream, 1);
  ExpectStraight(*stream, 2);
}

struct SeekCase {
  const char* name;
  bool jumps;
  bool snapshots;
};

class SeekTest : public ::testing::TestWithParam<SeekCase> {};

// Back and forth: every frame equals the straight decode, however the producer got there.
TEST_P(SeekTest, FramesEqualStraightOutput) {
  const SeekCase& c = GetParam();
  Script s;
  s.jumps = c.jumps;
  s.snapshots = c.snapshots;
  auto stream = Make(s, 40, BudgetForRing(3));  // with snapshots: 3 kept, every 14 frames
  ASSERT_NE(stream, nullptr);
  for (size_t t = 0; t < 40; ++t) {  // played once, as a viewer does
    stream->SetTarget(t);
    ExpectStraight(*stream, t);
  }
  for (size_t t : {0, 30, 5, 39, 16, 2, 29, 28, 31, 0, 15}) {
    SCOPED_TRACE(t);
    stream->SetTarget(t);
    ExpectStraight(*stream, t);
    ExpectStraight(*stream, (t + 2) % 40);
  }
  if (c.jumps) {
    EXPECT_GT(s.jumpsTaken.load(), 0);
    EXPECT_EQ(s.restarts.load(), 0);
  } else if (c.snapshots) {
    EXPECT_GT(s.restores.load(), 0);
  } else {
    EXPECT_GT(s.restarts.load(), 0);
  }
  // Buffers and the working canvas are written over what they held where the stream knows it.
  EXPECT_GT(s.producedOver.load(), 0);
  EXPECT_EQ(s.wrongHeld.load(), 0);
  EXPECT_FALSE(stream->Failed());
}

INSTANTIATE_TEST_SUITE_P(Table, SeekTest,
                         ::testing::Values(SeekCase{"by_jump", true, false}, SeekCase{"by_snapshot", false, true},
                                           SeekCase{"by_restart_and_skip", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A backward jump resumes at the nearest snapshot instead of decoding from frame 0.
TEST(AnimStream, SnapshotBoundsABackwardJump) {
  Script s;
  s.snapshots = true;
  auto stream = Make(s, 40, BudgetForRing(3));  // snapshots at 14 and 28
  ASSERT_NE(stream, nullptr);
  for (size_t t = 0; t <= 33; ++t) {  // played: snapshots are taken after kept frames
    stream->SetTarget(t);
    ExpectStraight(*stream, t);
  }
  ExpectStraight(*stream, 35);
  const int before = s.produced.load();
  stream->SetTarget(30);
  ExpectStraight(*stream, 30);
  ExpectStraight(*stream, 32);
  // From the snapshot at 28: frames 28 and 29 skipped, then 30..32 kept.
  EXPECT_EQ(s.produced.load() - before, 5);
  EXPECT_EQ(s.restarts.load(), 0);
  EXPECT_EQ(s.restores.load(), 1);
}

TEST(AnimStream, FailureOnceRecoversByRestart) {
  dectest::LogCapture log;
  Script s;
  s.failures[1] = 1;
  auto stream = Make(s, 6, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  for (size_t f : {0, 1, 2}) ExpectStraight(*stream, f);
  EXPECT_FALSE(stream->Failed());
  EXPECT_EQ(s.restarts.load(), 1);
  EXPECT_EQ(s.wrongHeld.load(), 0);  // the buffer that broke off half way is said to hold nothing
  stream.reset();
  EXPECT_EQ(log.Find("anim stream end restarts=1 failed=0").size(), 1u);
}

TEST(AnimStream, LastingFailureEndsTheStream) {
  dectest::LogCapture log;
  Script s;
  s.failures[1] = 2;
  auto stream = Make(s, 6, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitFor([&] { return stream->Failed(); }));
  ASSERT_TRUE(WaitFor([&] { return s.destroyed.load(); }));  // the worker ended
  pellcore::ImageData img;
  EXPECT_FALSE(stream->TryGetFrame(0, img));  // an ended worker holds no frames
  stream.reset();  // the worker writes its end line after it let go of the producer
  EXPECT_EQ(log.Find("anim stream FAIL frame=1 (복구 불가)").size(), 1u);
  EXPECT_EQ(log.Find("failed=1").size(), 1u);
}

// A producer that throws (no memory) ends the stream as a lasting failure does, and the
// process goes on.
TEST(AnimStream, ProducerThatThrowsEndsTheStream) {
  dectest::LogCapture log;
  Script s;
  s.throwAt = 2;
  auto stream = Make(s, 6, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitFor([&] { return stream->Failed(); }));
  ASSERT_TRUE(WaitFor([&] { return s.destroyed.load(); }));
  pellcore::ImageData img;
  EXPECT_FALSE(stream->TryGetFrame(0, img));
  stream.reset();
  EXPECT_EQ(log.Find("failed=1 (exception)").size(), 1u);
}

TEST(AnimStream, CancelEndsTheWorker) {
  Script s;
  const size_t threads = ThreadCountBefore();
  auto stream = Make(s, 6, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  pellcore::ImageData img;
  ASSERT_TRUE(GetFrame(*stream, 0, img));
  stream->Cancel();
  ASSERT_TRUE(WaitFor([&] { return s.destroyed.load(); }));
  EXPECT_FALSE(stream->TryGetFrame(0, img));
  EXPECT_FALSE(stream->Failed());
  EXPECT_NE(img.pixels, nullptr);  // a frame handed out stays valid
  stream.reset();
  EXPECT_EQ(ThreadCount(), threads);
}

// The last reference joins the worker, even while it is inside a frame.
TEST(AnimStream, DestructionJoinsTheWorker) {
  Script s;
  s.gateOpen = false;
  s.gateFrame = 2;
  const size_t threads = ThreadCountBefore();
  auto stream = Make(s, 6, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitFor([&] { return s.waitingAtGate.load(); }));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(s.gateMutex);
    s.gateOpen = true;
    s.gateCv.notify_all();
  });
  stream.reset();
  EXPECT_TRUE(s.destroyed.load());
  opener.join();
  EXPECT_EQ(ThreadCount(), threads);
}

std::vector<uint8_t> Bytes(const pellcore::ImageData& img) {
  return std::vector<uint8_t>(img.pixels.get(), img.pixels.get() + kFrameBytes);
}

// The ring fills the buffers of frames let go of again for later frames; a frame a viewer
// still holds keeps its pixels while another thread plays on, and after the stream is gone.
TEST(AnimStream, HeldFramesKeepTheirPixels) {
  Script s;
  constexpr size_t kFrames = 12;
  auto stream = Make(s, kFrames, BudgetForRing(3));
  ASSERT_NE(stream, nullptr);
  pellcore::ImageData held;
  ASSERT_TRUE(GetFrame(*stream, 0, held));
  std::thread viewer([&] {
    // Every frame in turn, twice round, each let go of as the next is taken.
    for (size_t i = 1; i < 2 * kFrames; ++i) {
      const size_t f = i % kFrames;
      stream->SetTarget(f);
      pellcore::ImageData img;
      if (!GetFrame(*stream, f, img)) {
        ADD_FAILURE() << "frame " << f;
        return;
      }
      EXPECT_EQ(Bytes(img), StraightFrame(f)) << "frame " << f;
    }
  });
  viewer.join();
  EXPECT_GT(s.producedOver.load(), 0);
  EXPECT_EQ(s.wrongHeld.load(), 0);
  EXPECT_EQ(Bytes(held), StraightFrame(0));
  stream.reset();
  EXPECT_EQ(Bytes(held), StraightFrame(0));
}

TEST(AnimStream, EnterStreamModeFillsTheSet) {
  Script s;
  pellcore::AnimSet set;
  EXPECT_FALSE(pellcore::EnterStreamMode(set, nullptr, 64 * kMiB, kW, kH, nullptr));
  ASSERT_TRUE(pellcore::EnterStreamMode(set, std::make_unique<ScriptedProducer>(s, 4), 64 * kMiB, kW, kH, nullptr));
  EXPECT_NE(set.stream, nullptr);
  EXPECT_EQ(set.canvasWidth, kW);
  EXPECT_TRUE(set.frames.empty());
  // A stale token leaves the stream for the caller to cancel.
  dectest::StaleToken stale;
  pellcore::AnimSet other;
  Script s2;
  EXPECT_FALSE(pellcore::EnterStreamMode(other, std::make_unique<ScriptedProducer>(s2, 4), 64 * kMiB, kW, kH, &stale.token));
  EXPECT_NE(other.stream, nullptr);
}

}  // namespace
