// AI-generation settings carried as text: the PNG text chunks collected by keyword, their
// bounded inflation, and the stages that turn them into the record's AI fields.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/meta/ExifInfo.h"

namespace pellcore {

struct MetaDump;

// Cut applied to every text chunk and to every inflated one.
constexpr size_t kAiTextLimit = 4194304;

// One slot per keyword, in this order; the first chunk of a keyword fills its slot.
enum AiSlot : size_t {
  kAiParameters,
  kAiPrompt,
  kAiWorkflow,
  kAiComment,
  kAiDescription,
  kAiSoftware,
  kAiSource,
  kAiInvokeMetadata,
  kAiSdMetadata,
  kAiFooocusScheme,
  kAiSuiImageParams,
  kAiSlotCount
};
extern const std::array<std::string_view, kAiSlotCount> kAiKeywords;

struct AiChunks {
  std::array<std::string, kAiSlotCount> slots;
};

// Slot of a text-chunk keyword (exact, case-sensitive); kAiSlotCount when it is none.
size_t AiSlotOfKeyword(std::string_view keyword);

// zlib-format inflation, output cut at 4 MiB; a stream that breaks keeps what came before.
void InflateBounded(const uint8_t* bytes, size_t size, std::string& out);

// The PNG stages over the collected chunks, then the chunk rows of a dump.
void FinishPngAi(const AiChunks& chunks, ExifInfo& info, MetaDump* dump);
// The user-comment path of JPEG and WebP.
void FinishNonPngAi(ExifInfo& info);

}  // namespace pellcore
