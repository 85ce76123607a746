// Positioned block reads from any stream of the plug-in's kind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tq/sevenzip/sz_abi.h"

namespace tq::sz {

// Up to `count` bytes at `offset`; shorter when the stream ends or fails, empty when the
// seek fails. Reads in calls of at most 1 MiB, and the result grows only with bytes that
// arrived, so a count taken from a file never allocates by itself.
std::string read_stream_at(IInStream* stream, uint64_t offset, size_t count);

}  // namespace tq::sz
