// The backend hands its decoders to the formats below it when the library starts.
#include "tq/ops/plugin_decoders.h"

#include "tq/sevenzip/backend.h"

namespace tq {

namespace {

class SevenZipDecoders final : public PluginDecoders {
 public:
  bool available() const override { return sevenzip_available(); }
  tq_result extract_indices(const std::string& path, const uint8_t* memory, uint64_t memory_size,
                            const std::string& format, const std::vector<uint32_t>& indices,
                            const std::vector<Item>& items, ExtractSink& sink, OpEnv& env,
                            PasswordBook& book) const override {
    return sevenzip_extract_indices(path, memory, memory_size, format, indices, items, sink, env,
                                    book);
  }
};

const SevenZipDecoders decoders;
const bool handed_in = (set_plugin_decoders(&decoders), true);

}  // namespace

}  // namespace tq

// Every link of the backend asks for this symbol (tq/sevenzip/CMakeLists.txt), so the
// registration above is linked even where nothing else of this file is called.
extern "C" [[gnu::used]] const char pellora_sevenzip_decoders = 0;
