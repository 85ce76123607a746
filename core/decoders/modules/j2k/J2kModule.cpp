// The JPEG 2000 module: OpenJPEG, built into pellcore-j2k.so.
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/j2k/J2kDecoder.h"

PELLORA_DECODER_MODULE(pellcore::J2kDecoder)
