// The animation entry over every container it sniffs (GIF, APNG, WebP, AVIF, Ugoira), with a
// budget of 1 MiB so that larger canvases take the stream road; a stream is asked for its
// first frames (enough for ring buffers to be filled again over frames they held) before it
// is dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/anim/AnimDecode.h"
#include "core/anim/AnimStream.h"
#include "core/color/ColorManagement.h"
#include "fuzz/FuzzSupport.h"

// AVIF sequences load the AVIF module, which carries its own copy of the engine bound to this
// executable's; ASan would take the second registration of each engine global for an ODR clash.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  setenv("PELLORA_ANIM_BUDGET_MB", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (pellcore::anim::SniffContainer(data, size) == 5) return -1;
  pellcore::SharedBytes bytes = pellcore::AllocateSharedBytes(size);
  if (!bytes) return 0;
  std::memcpy(bytes.get(), data, size);
  pellcore::AnimSet set;
  if (pellcore::DecodeAnimation(bytes, size, set, nullptr)) {
    if (set.stream) {
      if (set.stream->FrameCount() < 2 || set.canvasWidth == 0) __builtin_trap();
      for (size_t f = 0; f < 6 && f < set.stream->FrameCount(); ++f) {
        set.stream->SetTarget(f);
        pellcore::ImageData img;
        for (int i = 0; i < 200 && !set.stream->TryGetFrame(f, img) && !set.stream->Failed(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (set.frames.size() < 2) {
      __builtin_trap();
    }
  } else if (!set.frames.empty() || set.stream || set.canvasWidth != 0) {
    __builtin_trap();  // a failed decode leaves the set empty
  }
  pellcore::ShutdownColorManagement();
  return 0;
}
