// The allocator record handed to the LZMA decoder for its probability tables: plain heap
// allocation, the record itself ignored.
#pragma once
#include <LzmaDec.h>

#include <cstddef>

namespace tq {

void* lz_alloc(void* alloc, size_t size);
void lz_free(void* alloc, void* address);

extern ISzAlloc g_lz_alloc;

}  // namespace tq
