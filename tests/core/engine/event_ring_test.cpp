// The event ring's drop policy, polling, the handled epoch and the wake callback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;

// Pushes events into engines that were never started and drains them on the same thread, so that
// order and losses are exact. The ring holds 32 events; when it is full, a push removes the first
// droppable event, or the oldest one if none may be dropped. The last test runs a started engine
// whose wake callback calls back into it from inside the push.
std::vector<Event> DrainAll(Engine& e) {
  std::vector<Event> out;
  Event ev;
  while (e.PollEvent(ev)) out.push_back(ev);
  return out;
}

TEST(EventRing, FullOfUndroppableEventsLosesTheOldest) {
  Engine e(nullptr, nullptr);
  // Chunks 0 to 31 fill the ring. The failure event is the 33rd push, so chunk 0 goes and 1 to 31
  // remain ahead of it.
  for (int i = 0; i < 32; ++i) e.PushEvent(Event{EventKind::WebtoonChunk, i, 0, i});
  e.PushEvent(Event{EventKind::DecodeFailed, 99, 4, 0});
  std::vector<Event> got = DrainAll(e);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front().index, 1) << "the oldest chunk went";
  for (int i = 0; i < 31; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].index, i + 1);
  EXPECT_EQ(got.back().kind, EventKind::DecodeFailed);
  EXPECT_EQ(got.back().index, 99);
}

TEST(EventRing, FullRingDropsTheFirstDroppableEvent) {
  Engine e(nullptr, nullptr);
  // Wrap the ring once first, so the shift crosses the end of the array.
  for (int i = 0; i < 20; ++i) e.PushEvent(Event{EventKind::ExifReady, -1, 0, 0});
  DrainAll(e);
  // Fifteen folder events, one published image and sixteen more folder events make 32. The next
  // push must remove the image from the middle, although fifteen older events stand before it.
  for (int i = 0; i < 15; ++i) e.PushEvent(Event{EventKind::FolderEnumDone, i, 0, 0});
  e.PushEvent(Event{EventKind::ImagePublished, 100, 7, 0});
  for (int i = 15; i < 31; ++i) e.PushEvent(Event{EventKind::FolderEnumDone, i, 0, 0});
  e.PushEvent(Event{EventKind::AnimationReady, 200, 0, 3});
  std::vector<Event> got = DrainAll(e);
  ASSERT_EQ(got.size(), 32u);
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)].kind, EventKind::FolderEnumDone) << i;
    EXPECT_EQ(got[static_cast<size_t>(i)].index, i);
  }
  EXPECT_EQ(got.back().kind, EventKind::AnimationReady);
}

TEST(EventRing, EmptyPollLeavesTheOutputAlone) {
  Engine e(nullptr, nullptr);
  // Each field gets a value of its own, so a poll that cleared or overwrote one of them would
  // show.
  Event ev{EventKind::HdrUpgradeReady, 42, 43, 44};
  EXPECT_FALSE(e.PollEvent(ev));
  EXPECT_EQ(ev.kind, EventKind::HdrUpgradeReady);
  EXPECT_EQ(ev.index, 42);
  EXPECT_EQ(ev.epoch, 43u);
  EXPECT_EQ(ev.value, 44);
}

TEST(EventRing, HandledEpochOnlyRises) {
  LogCapture log;
  Engine e(nullptr, nullptr);
  e.MarkHandled(7);
  e.MarkHandled(7);
  EXPECT_FALSE(log.Has("handled-epoch keep")) << "an equal epoch is not late";
  // A late, lower epoch is logged and ignored; taking it would move the handled mark back from 7
  // to 5.
  e.MarkHandled(5);
  EXPECT_EQ(e.HandledEpoch(), 7u);
  EXPECT_TRUE(log.Has("handled-epoch keep=7 late=5 (늦게 끝난 옛 요청 — 무시)")) << log.All();
}

// A host whose wake callback polls and fetches right away, on the producer's thread.
struct EagerHost {
  // Runs inside the engine's push, so the engine must not hold a lock that PollEvent or
  // TryGetCurrent needs, or this call would hang.
  static void Wake(void* user) {
    auto* self = static_cast<EagerHost*>(user);
    Event ev;
    while (self->engine->PollEvent(ev)) {
      self->events.push_back(ev);
      Engine::Published pub;
      if (self->engine->TryGetCurrent(pub)) self->fetchedWidth = pub.image.width;
    }
  }
  Engine* engine = nullptr;
  // Has no lock of its own; the test reads it only after the engine's scope has ended.
  std::vector<Event> events;
  uint32_t fetchedWidth = 0;
};

TEST(EventRing, WakeCallbackMayPollAndFetch) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "a.png", 24, 16);
  EagerHost eager;
  pellcore::FileList list;
  list.SetAnchor(pellcore::PathToWide((dir.path() / "a.png").string()), pellcore::Recurse::Off);
  Enumerate(list);
  {
    Engine e(&EagerHost::Wake, &eager);
    // Must be set before Start, because the callback uses this pointer as soon as an event is
    // pushed.
    eager.engine = &e;
    e.Start(&list);
    e.Navigate(0, 1);
    // Publishing again from the cache calls the callback on this thread.
    for (int i = 0; i < 2000 && e.Cache().GetStats().count == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    e.Shutdown();
    e.Start(&list);
    // The page is already in the cache, so this publish takes the path that calls Wake on the
    // test's own thread.
    e.Navigate(0, 1);
    e.Shutdown();
  }
  ASSERT_FALSE(eager.events.empty());
  EXPECT_EQ(eager.events.back().kind, EventKind::ImagePublished);
  EXPECT_EQ(eager.fetchedWidth, 24u);
  list.Shutdown();
}

}  // namespace
