/*
 * Helpers for animation tests: one copies bytes into a shared buffer of at least one byte, the
 * other steps through a stream in order, polling until a frame arrives, the stream fails or 20
 * seconds pass.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/core/anim/AnimTestUtil.h"

namespace animtest {

pellcore::SharedBytes Share(const std::vector<uint8_t>& bytes) {
  auto p = pellcore::AllocateSharedBytes(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
  return p;
}

std::vector<pellcore::ImageData> StreamFrames(pellcore::AnimStream& s) {
  std::vector<pellcore::ImageData> out;
  for (size_t i = 0; i < s.FrameCount(); ++i) {
    s.SetTarget(i);
    pellcore::ImageData img;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!s.TryGetFrame(i, img) && !s.Failed() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Pushed even after a failure or timeout, so out[i] still belongs to frame i.
    out.push_back(img);
  }
  return out;
}

}  // namespace animtest
