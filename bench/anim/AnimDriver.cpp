// Every frame of an animation through the animation entry, as one process: resident (the
// whole budget) or streamed (a budget below the frames), each frame fetched as a viewer would.
// Prints frames, milliseconds and frames per second. With "jump", the streamed animation is
// played to its last frame and then asked for frame TO (default ten before the end): the time
// of that backward jump is printed as jump_ms.
//   bench_anim_decode FILE resident|stream|jump [budgetMB] [TO]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "core/anim/AnimDecode.h"
#include "core/anim/AnimStream.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE resident|stream|jump [budgetMB] [TO]\n", argv[0]);
    return 2;
  }
  const bool jump = std::strcmp(argv[2], "jump") == 0;
  const bool stream = jump || std::strcmp(argv[2], "stream") == 0;
  setenv("PELLORA_ANIM_BUDGET_MB", argc > 3 ? argv[3] : (stream ? "64" : "16384"), 1);
  // The clock includes reading the file, as the peer's does: the bytes go straight into the
  // buffer the entry takes.
  const auto start = std::chrono::steady_clock::now();
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 1;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) return 1;
  const size_t size = size_t(st.st_size);
  pellcore::SharedBytes data = pellcore::AllocateSharedBytes(size);
  if (!data || std::fread(data.get(), 1, size, f) != size) return 1;
  std::fclose(f);
  pellcore::AnimSet set;
  if (!pellcore::DecodeAnimation(data, size, set, nullptr)) return 1;
  size_t frames = 0;
  uint64_t checksum = 0;
  const auto fetch = [&](size_t i) {
    set.stream->SetTarget(i);
    pellcore::ImageData img;
    while (!set.stream->TryGetFrame(i, img)) {
      if (set.stream->Failed()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    checksum += img.pixels[0];
    return true;
  };
  if (jump && !set.stream) {
    std::fprintf(stderr, "not streamed: give a smaller budget\n");
    return 1;
  }
  if (set.stream) {
    for (size_t i = 0; i < set.stream->FrameCount(); ++i) {
      if (!fetch(i)) return 1;
      ++frames;
    }
    if (jump) {
      const size_t n = set.stream->FrameCount();
      const size_t to = argc > 4 ? size_t(std::strtoul(argv[4], nullptr, 10)) : (n > 10 ? n - 10 : 0);
      if (to >= n) return 2;
      const auto t0 = std::chrono::steady_clock::now();
      if (!fetch(to)) return 1;
      const double jumpMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("jump from=%zu to=%zu jump_ms=%.1f sum=%llu\n", n - 1, to, jumpMs,
                  static_cast<unsigned long long>(checksum));
      return 0;
    }
  } else {
    // Rectangle frames are laid on a canvas as the host would show them.
    std::vector<uint8_t> canvas(size_t(set.canvasWidth) * set.canvasHeight * 4, 0);
    for (const auto& fr : set.frames) {
      if (fr.image.pixels)
        pellcore::AnimCompositeRect(canvas.data(), set.canvasWidth, set.canvasHeight, fr.image.pixels.get(),
                                    uint32_t(fr.x), uint32_t(fr.y), fr.image.width, fr.image.height,
                                    pellcore::AnimBlend(fr.blend));
      checksum += canvas[0];
      if (fr.disposal == 2)
        pellcore::AnimClearRect(canvas.data(), set.canvasWidth, set.canvasHeight, uint32_t(fr.x), uint32_t(fr.y),
                                fr.image.width, fr.image.height);
      ++frames;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("frames=%zu ms=%.1f fps=%.1f mode=%s sum=%llu\n", frames, ms, frames * 1000.0 / ms,
              set.stream ? "stream" : "resident", static_cast<unsigned long long>(checksum));
  return 0;
}
