// The HEIF module: libheif and its codecs, built into pellcore-heif.so.
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/heif/HeifDecoder.h"

PELLORA_DECODER_MODULE(pellcore::HeifDecoder)
