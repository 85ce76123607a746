// The OpenEXR module: tinyexr, built into pellcore-exr.so.
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/exr/ExrDecoder.h"

PELLORA_DECODER_MODULE(pellcore::ExrDecoder)
