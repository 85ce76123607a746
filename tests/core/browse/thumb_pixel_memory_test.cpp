// Thumbnail pixel slots: zeroed every time they are handed out, never shared by two live
// buffers, reused before a new block is mapped, and given back when the last holder lets go.
#include "core/browse/ThumbPixelMemory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/RefusingNew.h"

namespace {

using namespace pellcore;
using namespace pellcore::thumbmem;

bool AllZero(const SharedBytes& p, size_t n) {
  return std::all_of(p.get(), p.get() + n, [](uint8_t b) { return b == 0; });
}

TEST(ThumbPixelMemory, SizesPickSlotHeapOrNothing) {
  struct Case {
    size_t bytes;
    bool slot;
  };
  const Case cases[] = {{1, true}, {256 * 192 * 4, true}, {kSlotBytes, true}, {kSlotBytes + 1, false},
                        {4096 * 4096 * 4, false}};
  EXPECT_EQ(AllocateZeroed(0), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const size_t before = SlotsInUseForTesting();
    SharedBytes p = AllocateZeroed(c.bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SlotsInUseForTesting(), before + (c.slot ? 1 : 0));
    EXPECT_TRUE(AllZero(p, c.bytes));
    p.reset();
    EXPECT_EQ(SlotsInUseForTesting(), before);
  }
}

TEST(ThumbPixelMemory, AReusedSlotIsZeroedAgain) {
  std::vector<SharedBytes> held;
  for (unsigned i = 0; i < kSlotsPerBlock * 2; ++i) {
    held.push_back(AllocateZeroed(kSlotBytes));
    ASSERT_NE(held.back(), nullptr);
    std::memset(held.back().get(), 0xAB, kSlotBytes);
  }
  const size_t blocks = BlockCountForTesting();
  held.clear();
  // The written slots come back before any block is mapped, and come back zeroed.
  for (unsigned i = 0; i < kSlotsPerBlock; ++i) {
    held.push_back(AllocateZeroed(kSlotBytes - 7));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_TRUE(AllZero(held.back(), kSlotBytes - 7)) << i;
  }
  EXPECT_LE(BlockCountForTesting(), blocks);
}

TEST(ThumbPixelMemory, CopiesKeepTheSlotAndEmptyBlocksAreUnmapped) {
  const size_t blocks = BlockCountForTesting();
  const size_t inUse = SlotsInUseForTesting();
  std::vector<SharedBytes> held;
  for (unsigned i = 0; i < kSlotsPerBlock * 3; ++i) held.push_back(AllocateZeroed(kSlotBytes));
  EXPECT_GE(BlockCountForTesting(), blocks + 2);
  SharedBytes copy = held[5];
  std::memset(copy.get(), 0x5A, kSlotBytes);
  held.clear();
  EXPECT_EQ(SlotsInUseForTesting(), inUse + 1);
  EXPECT_EQ(copy[kSlotBytes - 1], 0x5A);
  copy.reset();
  EXPECT_EQ(SlotsInUseForTesting(), inUse);
  // At most one empty block stays mapped for the next thumbnails.
  EXPECT_LE(BlockCountForTesting(), blocks + 1);
}

TEST(ThumbPixelMemory, LiveBuffersNeverOverlapAcrossThreads) {
  constexpr int kThreads = 4, kRounds = 300, kHeld = 12;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &bad] {
      std::vector<SharedBytes> mine;
      for (int r = 0; r < kRounds; ++r) {
        const size_t n = r % 5 == 0 ? kSlotBytes : 64 * 1024 + size_t(r);
        SharedBytes p = AllocateZeroed(n);
        if (!p || p[0] != 0 || p[n - 1] != 0) ++bad[size_t(t)];
        if (p) {
          std::memset(p.get(), t + 1, n);
          mine.push_back(p);
        }
        if (mine.size() > kHeld) {
          // Another thread writing into the same slot would show here.
          const SharedBytes& old = mine.front();
          if (old[0] != t + 1 || old[64 * 1024 - 1] != t + 1) ++bad[size_t(t)];
          mine.erase(mine.begin());
        }
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[size_t(t)], 0) << t;
}

// Other threads allocating all the while: a child forked at any moment can allocate too.
TEST(ThumbPixelMemory, AForkedChildCanAllocateWhileOtherThreadsDo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t)
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) SharedBytes p = AllocateZeroed(1024);
    });
  int stuck = 0;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);  // a lock inherited held would hang here; a loaded machine is slow, not stuck
      SharedBytes p = AllocateZeroed(kSlotBytes);
      _exit(p && p[0] == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    stuck += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  for (auto& th : busy) th.join();
  EXPECT_EQ(stuck, 0);
}

// No control block for a buffer: null, and the buffer is given back once (the shared
// pointer's constructor already hands it to the deleter), so the slots stay counted right.
TEST(ThumbPixelMemory, ABufferWithoutItsControlBlockIsGivenBackOnce) {
  struct Case {
    const char* what;
    SharedBytes (*allocate)();
  };
  const Case cases[] = {
      {"slot", [] { return AllocateZeroed(1024); }},
      {"zeroed heap, past a slot", [] { return AllocateZeroed(kSlotBytes + 1); }},
      {"zeroed heap", [] { return AllocateZeroedSharedBytes(4096); }},
      {"heap", [] { return AllocateSharedBytes(4096); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A slot taken and let go leaves one empty block mapped: the next slot comes from it.
    AllocateZeroed(1024).reset();
    const size_t blocks = BlockCountForTesting();
    const size_t inUse = SlotsInUseForTesting();
    ASSERT_GE(blocks, 1u);
    testsupport::RefuseSmallNew(1);
    SharedBytes p = c.allocate();
    const int refusalsLeft = testsupport::SmallNewRefusalsLeft();
    testsupport::RefuseSmallNew(0);
    EXPECT_EQ(refusalsLeft, 0) << "the control block was asked for";
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(SlotsInUseForTesting(), inUse);
    EXPECT_EQ(BlockCountForTesting(), blocks) << "the empty block stays mapped";
    EXPECT_NE(c.allocate(), nullptr);
  }
}

}  // namespace
