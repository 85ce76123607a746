/*
 * Backs the LZMA decoder's allocation hooks with the C heap, malloc and free.
 */
#include "tq/codec/lzma_alloc.h"

#include <cstdlib>

namespace tq {

void* lz_alloc(void*, size_t size) { return std::malloc(size); }
void lz_free(void*, void* address) { std::free(address); }

ISzAlloc g_lz_alloc = {lz_alloc, lz_free};

}  // namespace tq
