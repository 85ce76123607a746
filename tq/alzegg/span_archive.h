// What the ALZ and EGG archives share: their bytes through one span reader over the volumes,
// and names decoded again under another code page.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/alzegg/span_reader.h"
#include "tq/ops/archive.h"

namespace tq {

class SpanArchive : public Archive {
 public:
  std::vector<std::string> volume_paths() const override {
    if (memory) return {};
    if (!opened_files || reader.files().empty()) return {path};
    std::vector<std::string> out;
    for (const SpanReader::File& f : reader.files()) out.push_back(f.path);
    return out;
  }
  tq_result set_codepage(int32_t codepage) override {
    requested_codepage = codepage;
    decode_names(codepage);
    return TQ_OK;
  }

  SpanReader reader;
  int32_t requested_codepage = 0;

 protected:
  virtual void decode_names(int32_t codepage) = 0;
  bool opened_files = false;
};

}  // namespace tq
