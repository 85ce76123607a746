// The AVIF module: libavif and dav1d, built into pellcore-avif.so: the still decoder and the
// AVIF sequence roads of the animation code.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/avif/AvifAnim.h"
#include "core/decoders/modules/avif/AvifDecoder.h"
#include "core/decoders/modules/avif/AvifTable.h"

namespace {

pellcore::IDecoder* Build(pellcore::DecoderSlot& slot) { return slot.Emplace<pellcore::AvifDecoder>(); }

const pellcore::AvifTable kAvifTable = {{plat::kModuleAbi, sizeof(pellcore::AvifTable)}, Build,
                                        pellcore::avifanim::Prescan, pellcore::avifanim::NewProducer,
                                        pellcore::avifanim::DecodeFrames};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kAvifTable.head;
  return nullptr;
}
