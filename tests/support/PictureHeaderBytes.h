// Headers of the formats behind decoder modules, built from the formats' layouts with any
// sides the test wants (no tool writes a 16384 x 16384 claim in a few hundred bytes). Only the
// header is real: what follows it is a few zero bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using HeaderBytes = std::vector<uint8_t>;

// ftyp of brand, then meta (hdlr, pitm 1, iprp with ispe and, when asked, clap), then a
// movie box when sequence.
HeaderBytes IsoBmffStill(const char* brand, uint32_t w, uint32_t h, bool clap = false, bool sequence = false);
// A bare JPEG XL codestream's size header; in a container (jxlc box) when boxed.
HeaderBytes JxlHeader(uint32_t w, uint32_t h, bool boxed = false);
// SOC, SIZ of w x h and components, COD with levels, then a tile part; in a JP2 file when boxed.
HeaderBytes J2kHeader(uint32_t w, uint32_t h, uint16_t components, uint8_t levels, bool boxed = false);
// BPG of pixel format (0 grey, 1 4:2:0 ...) and bit depth, alpha plane when asked.
HeaderBytes BpgHeader(uint32_t w, uint32_t h, uint8_t pixelFormat = 1, uint8_t bitDepth = 8, bool alpha = false);
// A single-part scan-line OpenEXR header with channels half channels (named B, G, R, A, ...).
HeaderBytes ExrHeader(uint32_t w, uint32_t h, int channels);
HeaderBytes PsdHeader(uint32_t w, uint32_t h, uint16_t channels, uint16_t depth);
HeaderBytes QoiHeader(uint32_t w, uint32_t h, uint8_t channels);
HeaderBytes PnmHeader(const std::string& text);
HeaderBytes PcxHeader(uint32_t w, uint32_t h, uint8_t bits, uint8_t planes);
HeaderBytes TgaHeader(uint16_t w, uint16_t h, uint8_t depth);
HeaderBytes RadianceHeader(uint32_t w, uint32_t h);
// A DirectDraw Surface header of an uncompressed 32-bit surface.
HeaderBytes DdsHeader(uint32_t w, uint32_t h);

// One IFD entry of a TIFF; a value of more than 4 bytes is stored after the IFD.
struct TiffTag {
  uint16_t tag, type;
  uint32_t count;
  HeaderBytes value;
};
// A little-endian TIFF of one IFD holding tags, then data; StripOffsets (273) is written as
// where data starts, whatever its value says.
HeaderBytes LittleTiff(const std::vector<TiffTag>& tags, const HeaderBytes& data);

}  // namespace testsupport
