#include "core/browse/ThumbPixelMemory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace pellcore::thumbmem {
namespace {

constexpr size_t kBlockBytes = kSlotBytes * kSlotsPerBlock;
constexpr uint32_t kFull = (1u << kSlotsPerBlock) - 1;

struct Block {
  uint8_t* base = nullptr;
  uint32_t used = 0;   // a bit per slot handed out
  uint32_t dirty = 0;  // a bit per slot written since the block was mapped
};

struct State {
  std::mutex mutex;
  std::vector<Block*> blocks;
  size_t emptyBlocks = 0;
};

// Constant-initialised and never destroyed (thumbnails may still be released while the process
// exits). No first-use guard: a child forked while another thread was inside such a guard would
// wait on it for ever.
union Holder {
  State state;
  constexpr Holder() : state() {}
  ~Holder() {}
};
constinit Holder g_holder;

State& S() { return g_holder.state; }

// As malloc does for its own locks: a child forked while another thread held the lock must not
// inherit it held. Registered while the program loads, before it starts threads.
[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork([] { S().mutex.lock(); }, [] { S().mutex.unlock(); }, [] { S().mutex.unlock(); });

// Takes a free slot of a block under the lock; false when every block is full.
bool TakeSlotLocked(State& s, Block*& block, unsigned& slot, bool& dirty) {
  for (Block* b : s.blocks) {
    if (b->used == kFull) continue;
    const unsigned i = unsigned(__builtin_ctz(~b->used & kFull));
    if (b->used == 0) --s.emptyBlocks;
    b->used |= 1u << i;
    block = b;
    slot = i;
    dirty = (b->dirty >> i) & 1u;
    return true;
  }
  return false;
}

void ReleaseSlot(Block* block, unsigned slot) {
  State& s = S();
  uint8_t* unmap = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    block->used &= ~(1u << slot);
    block->dirty |= 1u << slot;
    if (block->used != 0) return;
    // One empty block stays mapped, so a cache that trims and refills does not map again.
    if (s.emptyBlocks == 0) {
      ++s.emptyBlocks;
      return;
    }
    s.blocks.erase(std::find(s.blocks.begin(), s.blocks.end(), block));
    unmap = block->base;
  }
  munmap(unmap, kBlockBytes);
  delete block;
}

}  // namespace

SharedBytes AllocateZeroed(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes > kSlotBytes) return AllocateZeroedSharedBytes(bytes);
  State& s = S();
  Block* block = nullptr;
  unsigned slot = 0;
  bool dirty = false;
  bool taken;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    taken = TakeSlotLocked(s, block, slot, dirty);
  }
  if (!taken) {
    // Mapped without the lock; a block mapped at the same time by another thread only
    // adds free slots.
    void* base = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return AllocateZeroedSharedBytes(bytes);
    Block* fresh = new (std::nothrow) Block;
    if (!fresh) {
      munmap(base, kBlockBytes);
      return AllocateZeroedSharedBytes(bytes);
    }
    fresh->base = static_cast<uint8_t*>(base);
    fresh->used = 1;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.blocks.push_back(fresh);
    block = fresh;
    slot = 0;
    dirty = false;
  }
  uint8_t* p = block->base + size_t(slot) * kSlotBytes;
  if (dirty) std::memset(p, 0, bytes);
  try {
    return SharedBytes(p, [block, slot](uint8_t*) { ReleaseSlot(block, slot); });
  } catch (...) {  // no control block: the constructor has already run the deleter
    return nullptr;
  }
}

size_t BlockCountForTesting() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().blocks.size();
}

size_t SlotsInUseForTesting() {
  std::lock_guard<std::mutex> lock(S().mutex);
  size_t n = 0;
  for (const Block* b : S().blocks) n += size_t(__builtin_popcount(b->used));
  return n;
}

}  // namespace pellcore::thumbmem
