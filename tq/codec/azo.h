// AZO decompression (an EGG compression method): a streaming decoder of independent blocks,
// each stored or coded with an adaptive binary arithmetic coder over literal and match
// models, optionally followed by an x86 call/jump filter.
#pragma once
#include <cstdint>

struct AZO_Stream {
  const uint8_t* in = nullptr;  // next input byte
  uint32_t in_avail = 0;
  uint8_t* out = nullptr;  // next output position
  uint32_t out_avail = 0;
};

// Stream driver results: 1 end marker read and all output handed out; 0 more input or
// output space needed; -2 allocation failed (sticky); -4 invalid block payload; -5 bad
// version byte; -6 invalid block header. -1 for a null argument.
int AZO_Version();
// Process-wide allocation hooks; null means the built-in allocation or release. Install
// before any handle exists.
void AZO_Allocator(void* (*alloc)(void* opaque, uint32_t size), void (*release)(void* opaque, void* block),
                   void* opaque);
int AZO_DecompressInit(void** handle);
int AZO_Decompress(void* handle, AZO_Stream* stream);
int AZO_DecompressEnd(void* handle);
// One call with the whole stream; *dst_len becomes the bytes written.
int AZO_BufferDecompress(char* dst, uint32_t* dst_len, const char* src, uint32_t src_len);

namespace AZO {

// Call and jump targets (E8/E9 followed by a 32-bit operand whose top byte is 00 or FF)
// between absolute and relative form; positions count from the buffer's start.
void x86Filter(uint8_t* buffer, uint32_t length, bool encode);

// Base values and extra-bit counts of the 128 distance and length codes.
extern const uint32_t (&MATCH_DIST_CODE_TABLE)[128];
extern const uint32_t (&MATCH_DIST_EXTRABIT_TABLE)[128];
extern const uint32_t (&MATCH_LENGTH_CODE_TABLE)[128];
extern const uint32_t (&MATCH_LENGTH_EXTRABIT_TABLE)[128];

}  // namespace AZO
