/*
 * Holds one process-wide decoder pointer, through which container readers call the image loader.
 */
#include "core/NestedDecode.h"

#include <atomic>

namespace pellcore {
namespace {

std::atomic<NestedDecodeFn> g_nestedDecode{nullptr};

}  // namespace

// Release pairs with the acquire load below: a thread that sees the pointer also sees what was
// written before.
void SetNestedDecoder(NestedDecodeFn decode) { g_nestedDecode.store(decode, std::memory_order_release); }

bool DecodeNestedPicture(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                         ImageData& out, DecodeStats* stats, const CancelToken* token,
                         const wchar_t* extensionHint) {
  const NestedDecodeFn decode = g_nestedDecode.load(std::memory_order_acquire);
  return decode && decode(data, size, maxW, maxH, mode, out, stats, token, extensionHint);
}

}  // namespace pellcore
