// The AVIF module: libavif and dav1d, built into pellcore-avif.so.
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/avif/AvifDecoder.h"

PELLORA_DECODER_MODULE(pellcore::AvifDecoder)
