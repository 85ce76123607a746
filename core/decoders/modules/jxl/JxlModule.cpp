// The JPEG XL module: libjxl and its thread runner, built into pellcore-jxl.so.
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/jxl/JxlDecoder.h"

PELLORA_DECODER_MODULE(pellcore::JxlImageDecoder)
