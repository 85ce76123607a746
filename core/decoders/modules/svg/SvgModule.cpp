// The SVG module: librsvg, cairo and fontconfig, built into pellcore-svg.so.
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/svg/SvgDecoder.h"

PELLORA_DECODER_MODULE(pellcore::SvgDecoder)
