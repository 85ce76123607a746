// The CLIP Studio module: SQLite, built into pellcore-clip.so.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/clip/ClipPreview.h"
#include "core/decoders/modules/clip/ClipTable.h"

namespace {

// Static storage keeps the pointer handed out below valid while the module stays loaded.
const pellcore::ClipTable kClipTable = {{plat::kModuleAbi, sizeof(pellcore::ClipTable)}, pellcore::DecodeClipPreview};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  // The null test must precede strcmp, which cannot take a null name.
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  // Head is ClipTable's first member, so a caller can get from it to decodePreview.
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kClipTable.head;
  return nullptr;
}
