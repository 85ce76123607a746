// The 7-Zip plug-in as the other formats reach it, for the items their own decoders cannot
// read. The 7-Zip backend implements it and hands it in when the library starts, so no
// format includes another; the plug-in itself still loads on the first question.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/ops/archive.h"

namespace tq {

class ExtractSink;
struct OpEnv;

class PluginDecoders {
 public:
  // Whether the plug-in is there (binding it on the first call).
  virtual bool available() const = 0;
  // Extracts or tests the listed items into the sink with the given format's handler: 11
  // without the plug-in, 3 when its listing disagrees with `items`, 9 for an index past it,
  // else 0, 1 or 5.
  virtual tq_result extract_indices(const std::string& path, const uint8_t* memory,
                                    uint64_t memory_size, const std::string& format,
                                    const std::vector<uint32_t>& indices,
                                    const std::vector<Item>& items, ExtractSink& sink,
                                    OpEnv& env, PasswordBook& book) const = 0;

 protected:
  ~PluginDecoders() = default;
};

// The decoders handed in; before that, none that is ever available (answering 11).
const PluginDecoders& plugin_decoders();
void set_plugin_decoders(const PluginDecoders* decoders);

}  // namespace tq
