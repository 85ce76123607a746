/*
 * Keeps one process-wide pointer to the decoders in use; while it is null, callers get an object
 * that refuses every extraction.
 */
#include "tq/ops/plugin_decoders.h"

#include <atomic>

namespace tq {

namespace {

class NoDecoders final : public PluginDecoders {
 public:
  bool available() const override { return false; }
  tq_result extract_indices(const std::string&, const uint8_t*, uint64_t, const std::string&,
                            const std::vector<uint32_t>&, const std::vector<Item>&,
                            ExtractSink&, OpEnv&, PasswordBook&) const override {
    return TQ_NO_SEVENZIP;
  }
};

std::atomic<const PluginDecoders*> handed_in{nullptr};

}  // namespace

const PluginDecoders& plugin_decoders() {
  static const NoDecoders none;
  const PluginDecoders* d = handed_in.load(std::memory_order_acquire);
  return d ? *d : none;
}

// Just the pointer is stored, so the object must outlive every use. The release store pairs with
// the acquire load in plugin_decoders(), and null brings the refusing object back.
void set_plugin_decoders(const PluginDecoders* decoders) {
  handed_in.store(decoders, std::memory_order_release);
}

}  // namespace tq
