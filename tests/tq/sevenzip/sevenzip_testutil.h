// Shared helpers of the 7-Zip backend tests: handlers of the real library over our streams,
// deterministic data, and a small 7z writer for headers no tool writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/sevenzip/sz_com.h"

namespace testsz {

// A handler of the loaded library, opened over the stream; empty when that fails.
tq::sz::Ref<tq::sz::IInArchive> OpenHandler(const char* name, tq::sz::IInStream* stream);
// Up to n bytes at an offset, through Seek and one Read.
std::string ReadAt(tq::sz::IInStream* stream, uint64_t at, uint32_t n);
// Bytes that do not compress (a fixed xorshift sequence).
std::string Pattern(size_t size);

// The decoded stream's spool for a scope: its bound (0: no spool) and the offset its writes
// fail at (all ones: never), and whether unnamed temporary files are refused (the named
// fallback is then taken); all are as before when the scope ends, a failed assertion too.
struct SpoolSeams {
  explicit SpoolSeams(uint64_t cap, uint64_t faultAt = ~uint64_t(0), bool unnamedRefused = false);
  ~SpoolSeams();
  SpoolSeams(const SpoolSeams&) = delete;
  SpoolSeams& operator=(const SpoolSeams&) = delete;
  uint64_t oldCap, oldFault;
  bool oldRefused;
};

// 7z numbers and headers, written from the published format.
std::string Num(uint64_t v);
std::string U32(uint32_t v);
std::string U64(uint64_t v);
// A whole archive: signature header, `body` (packed streams), then the next header.
std::string Archive(const std::string& body, const std::string& nextHeader);
// Raw LZMA of `data` with its 5 property bytes, made by xz in its LZMA-alone form.
struct Lzma {
  std::string props;
  std::string stream;
};
Lzma LzmaOf(const std::string& data);

}  // namespace testsz
