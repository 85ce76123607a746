// A file read while it is written: what the writer's reports hand on to the reader, and
// every writer behaviour that must make the reader stop following.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "tq/core/file_feed.h"

namespace {

int SomeFd() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Each case plays its steps on a new feed and compares one snapshot. A write has to begin where
// the last one ended: after 10 bytes, wrote(10, 5) gives 15, while wrote(11, 5) leaves byte 10
// unwritten and wrote(4, 2) goes back, so both stop the feed. Stopping keeps the ready count
// reached before it. A write of no bytes counts as neither, wherever it is placed.
TEST(FileFeed, WhatTheReaderIsHandedOn) {
  using Step = std::function<void(tq::FileFeed&)>;
  auto start = [](tq::FileFeed& f) { f.start(SomeFd()); };
  // The inner lambdas copy their numbers, because they run long after these parameters are gone.
  auto wrote = [](uint64_t at, uint64_t n) { return [=](tq::FileFeed& f) { f.wrote(at, n); }; };
  auto resized = [](uint64_t n) { return [=](tq::FileFeed& f) { f.resized(n); }; };
  auto end = [](uint64_t n) { return [=](tq::FileFeed& f) { f.end(n); }; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint64_t ready;
    bool ended, stopped;
  };
  const Case cases[] = {
      {"appends, then the end", {start, wrote(0, 10), wrote(10, 5), end(15)}, 15, true, false},
      {"an end past the last report (bytes written but not told)",
       {start, wrote(0, 10), end(12)}, 12, true, false},
      {"a length set to where the writer is", {start, wrote(0, 10), resized(10)}, 10, false, false},
      {"empty writes", {start, wrote(0, 0), wrote(7, 0)}, 0, false, false},
      {"earlier bytes rewritten", {start, wrote(0, 10), wrote(4, 2)}, 10, false, true},
      {"a gap", {start, wrote(0, 10), wrote(11, 5)}, 10, false, true},
      {"cut back", {start, wrote(0, 10), resized(4)}, 10, false, true},
      {"extended past what was written", {start, wrote(0, 10), resized(20)}, 10, false, true},
      {"started over", {start, wrote(0, 10), start}, 10, false, true},
      {"an end before what was handed on", {start, wrote(0, 10), end(8)}, 10, false, true},
      {"an end with no file", {end(8)}, 0, false, true},
      {"reports after the end are ignored", {start, wrote(0, 4), end(4), wrote(4, 4)}, 4, true,
       false},
      {"stopped", {start, wrote(0, 4), [](tq::FileFeed& f) { f.stop(); }}, 4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::FileFeed feed;
    for (const Step& s : c.steps) s(feed);
    const tq::FileFeed::View v = feed.now();
    EXPECT_EQ(v.ready, c.ready);
    EXPECT_EQ(v.ended, c.ended);
    EXPECT_EQ(v.stopped, c.stopped);
  }
}

// The reader passes the count it already has and gets back a larger one, or the end. Reports may
// merge, depending on how the threads interleave: it may see 10, 70, 100 or just 100, so only the
// last value is checked.
TEST(FileFeed, ReaderWaitsForTheWriter) {
  tq::FileFeed feed;
  std::thread writer([&] {
    feed.start(SomeFd());
    for (uint64_t at = 0; at < 100; at += 10) feed.wrote(at, 10);
    feed.end(100);
  });
  std::vector<uint64_t> seen;
  for (uint64_t have = 0;;) {
    const tq::FileFeed::View v = feed.wait(have);
    ASSERT_FALSE(v.stopped);
    // Only the end may come without new bytes, when the reader already had all 100 before end(100)
    // was reported.
    if (!v.ended) ASSERT_GT(v.ready, have);
    EXPECT_GE(v.fd, 0);
    seen.push_back(v.ready);
    if (v.ended) break;
    have = v.ready;
  }
  writer.join();
  EXPECT_EQ(seen.back(), 100u);
}

}  // namespace
