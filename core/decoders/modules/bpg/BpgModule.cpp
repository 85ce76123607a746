// The BPG module: our container reader over libde265, built into pellcore-bpg.so.
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/bpg/BpgDecoder.h"

PELLORA_DECODER_MODULE(pellcore::BpgDecoder)
