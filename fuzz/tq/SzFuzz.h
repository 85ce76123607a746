// The fuzz input opened from memory through the 7-Zip plug-in (loaded once per process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tq/sevenzip/backend.h"

namespace fuzztq {

// The archive, or none when the plug-in is missing or refuses the input.
inline std::unique_ptr<tq::Archive> OpenSevenZip(const uint8_t* data, size_t size, const std::string& password = {}) {
  std::unique_ptr<tq::Archive> a;
  if (!tq::sevenzip_available()) return a;
  tq::OpenParams p;
  p.path = "input";
  p.memory = data;
  p.memory_size = size;
  p.password = password;
  if (tq::open_sevenzip(p, a) != TQ_OK) a.reset();
  return a;
}

}  // namespace fuzztq
