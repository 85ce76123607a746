// The gzip member walk of the decoded item stream: the input is a gzip file in memory,
// inflated member by member into the pipe, which a reader empties as it fills.
#include <cstddef>
#include <cstdint>
#include <thread>

#include "tq/sevenzip/decoded_stream.h"
#include "tq/sevenzip/in_streams.h"

using namespace tq::sz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ref<InFileStream> source(InFileStream::open_memory(data, size));
  if (!source) return 0;
  // The pass runs on its own thread, as in the stream; the output is counted, not kept.
  constexpr uint64_t kEnough = 64u << 20;
  DecodedStream::Pipe pipe;
  std::thread producer([&] { inflate_gzip_members(source.get(), pipe); });
  uint64_t total = 0;
  for (;;) {
    std::unique_lock<std::mutex> g(pipe.lock);
    pipe.data.wait(g, [&] { return !pipe.chunks.empty() || pipe.done; });
    if (pipe.chunks.empty()) break;
    total += pipe.chunks.front().size();
    pipe.buffered -= pipe.chunks.front().size();
    pipe.chunks.pop_front();
    if (pipe.buffered > DecodedStream::kPipeLimit) __builtin_trap();
    if (total > kEnough) pipe.stop = true;  // a bomb: enough is known
    pipe.space.notify_one();
  }
  producer.join();
  if (pipe.result != 0 && pipe.result != 2 && pipe.result != 3 && pipe.result != 5) __builtin_trap();
  return 0;
}
