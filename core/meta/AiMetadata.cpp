#include "core/meta/AiMetadata.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace pellcore {

const std::array<std::string_view, kAiSlotCount> kAiKeywords = {
    "parameters", "prompt",           "workflow",     "Comment",        "Description",      "Software",
    "Source",     "invokeai_metadata", "sd-metadata", "fooocus_scheme", "sui_image_params"};

size_t AiSlotOfKeyword(std::string_view keyword) {
  for (size_t i = 0; i < kAiSlotCount; ++i)
    if (kAiKeywords[i] == keyword) return i;
  return kAiSlotCount;
}

void InflateBounded(const uint8_t* bytes, size_t size, std::string& out) {
  if (!bytes || size == 0) return;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return;
  zs.next_in = const_cast<Bytef*>(bytes);
  zs.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
  constexpr size_t kStep = 65536;
  std::string step(kStep, '\0');
  while (out.size() <= kAiTextLimit - 1) {
    zs.next_out = reinterpret_cast<Bytef*>(step.data());
    zs.avail_out = static_cast<uInt>(kStep);
    const int r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;  // this step's bytes are dropped
    const size_t made = kStep - zs.avail_out;
    out.append(step.data(), made);
    if (r == Z_STREAM_END || made == 0) break;
  }
  inflateEnd(&zs);
  if (out.size() > kAiTextLimit) out.resize(kAiTextLimit);
}

// The generator stages come with the AI-generation readers; until then a record keeps
// only what the containers filled.
void FinishPngAi(const AiChunks& chunks, ExifInfo& info, MetaDump* dump) {}

void FinishNonPngAi(ExifInfo& info) {}

}  // namespace pellcore
