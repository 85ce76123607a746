// Reduction of libjxl's 8-bit RGB(A) output straight into a picture fitted to a box, for a
// picture whose full-size BGRA copy would not fit the decode budget. Shared by the decoder
// module and its decode helper; links nothing but the standard library and the engine's
// box averaging (core/BoxAverage).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace pellcore::jxlbox {

struct Size {
  uint32_t w = 0, h = 0;
};

// The picture fitted inside maxW x maxH, both sides at least 1, rounded as the engine's box
// scaler rounds; the picture's own size when it fits already or a side of the box is 0.
Size FitInBox(uint32_t width, uint32_t height, uint32_t maxW, uint32_t maxH);

// Area average of the channels-byte (3 or 4, R G B [A]) samples of width x height into
// out.w x out.h rows of B G R A, out.w * 4 bytes apart. With weighted (straight alpha) each
// colour is averaged weighted by its alpha, so transparent pixels lend no colour; otherwise
// every byte is a plain mean (opaque or premultiplied samples). stop is asked between output
// rows; true ends the work with false.
bool ReduceToBox(const uint8_t* rgb, uint32_t channels, uint32_t width, uint32_t height, bool weighted, Size out,
                 uint8_t* bgra, const std::function<bool()>& stop);

// The bytes ReduceBandsToBox holds for its band: the straight BGRA rows of the tallest cell.
uint64_t BandBytes(uint32_t width, uint32_t height, Size out);

// The engine's box scaler run on the full-size picture, without holding it: for each output
// row the source rows of its cell are turned into straight BGRA in a band, finish converts
// and premultiplies them (band, rows; false stops the work), and they are averaged as the
// engine's scaler averages premultiplied BGRA.
bool ReduceBandsToBox(const uint8_t* rgb, uint32_t channels, uint32_t width, uint32_t height, Size out,
                      uint8_t* bgra, const std::function<bool(uint8_t* band, uint32_t rows)>& finish);

}  // namespace pellcore::jxlbox
