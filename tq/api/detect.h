// Format detection from the first bytes of a file and its name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tq/tq.h"

namespace tq {

constexpr size_t kSniffBytes = 512;

// Signatures first, then the extension. `zip_first` is set when the ZIP reader should be
// tried before anything else.
tq_format sniff_bytes(const uint8_t* bytes, size_t count, const std::string& name,
                      bool& zip_first);

}  // namespace tq
