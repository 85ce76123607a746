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

// Parameters: at most 48, the first value of a name wins, empty values are not kept.
constexpr size_t kAiMaxParams = 48;
void AiAddParam(ExifInfo& info, const std::wstring& name, const std::wstring& value);
// Without leading blanks and tabs and without trailing blanks, tabs and line breaks.
std::wstring AiTrim(std::wstring_view text);

// Prompt, negative prompt and settings of an A1111-style parameter text; false (and the
// record unchanged) without a settings line and without a negative-prompt line.
bool NormalizeA1111(const std::wstring& text, ExifInfo& info);
// SwarmUI parameters (JSON); true when they claimed the record.
bool NormalizeSwarm(std::string_view text, ExifInfo& info);
// ComfyUI prompt graph, else its workflow (JSON texts); true when they claimed the record.
bool NormalizeComfy(std::string_view prompt, std::string_view workflow, ExifInfo& info);

}  // namespace pellcore
