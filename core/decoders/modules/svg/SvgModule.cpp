// The SVG module: librsvg, cairo and fontconfig, built into pellcore-svg.so.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/svg/SvgDecoder.h"
#include "core/decoders/modules/svg/SvgTable.h"

namespace {

pellcore::IDecoder* Build(pellcore::DecoderSlot& slot) { return slot.Emplace<pellcore::SvgDecoder>(); }

const pellcore::SvgTable kSvgTable = {{plat::kModuleAbi, sizeof(pellcore::SvgTable)}, Build};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kSvgTable.head;
  return nullptr;
}
