// The HEIF module: libheif and our threaded HEVC decoder, built into pellcore-heif.so: the
// decoder and the "tmap" gain maps of HEIF and AVIF files.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/heif/HeifDecoder.h"
#include "core/decoders/modules/heif/HeifTable.h"
#include "core/decoders/modules/heif/HeifTmap.h"

namespace {

pellcore::IDecoder* Build(pellcore::DecoderSlot& slot) { return slot.Emplace<pellcore::HeifDecoder>(); }

const pellcore::HeifTable kHeifTable = {{plat::kModuleAbi, sizeof(pellcore::HeifTable)}, Build,
                                        pellcore::HeifTmapSideChannel, pellcore::AvifTmapSideChannel,
                                        pellcore::AvifTmapRendition};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kHeifTable.head;
  return nullptr;
}
