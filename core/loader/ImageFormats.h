// The engine's one table of image formats. A row says how a format is recognised (its bytes,
// or its extension class where the bytes say nothing), what its header claims before any
// decoder runs (a probe the loader checks against the decode budget), which decoder takes it
// (linked, or the factory of a decoder module opened on first use) and the name a successful
// decode reports. Sniffing, the loader's choice and the decoder factory all read this table:
// a new format is one row in ImageFormats.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ExtensionSets.h"
#include "core/Pellcore.h"
#include "core/decoders/DecoderRoster.h"

namespace pellcore {

// Sniff codes: fixed numbers (log lines and callers compare them).
enum FormatCode : uint8_t {
  kFormatJpeg = 0,
  kFormatPng = 1,
  kFormatWebP = 2,
  kFormatHeif = 3,
  kFormatAvif = 4,
  kFormatJpegXl = 5,
  kFormatExr = 6,
  kFormatJpeg2000 = 7,
  kFormatBpg = 8,
  kFormatPsd = 9,
  kFormatQoi = 10,
  kFormatDds = 11,
  kFormatPnm = 12,
  kFormatRadiance = 13,
  kFormatPcx = 14,
  kFormatSvg = 15,
  kFormatTiff = 16,
  kFormatGzip = 17,
  kFormatUnknown = 18,
};

// What a header claims, read without decoding.
struct HeaderProbe {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 1;       // 0: an animation whose frames the header does not count
  uint64_t decodeBytes = 0;  // the least a decode into the box must allocate; 0: refused by the buffer rule
  PictureHeader header;      // the records the row's decoder takes instead of reading them again
};

// The arguments of one decode as the loader got them.
struct DecodeCall {
  const uint8_t* data;
  size_t size;
  uint32_t maxW;
  uint32_t maxH;
  ScaleMode mode;
  ImageData& out;
  const CancelToken* token;
};

// Facts the choice may look at besides the sniffed code.
struct FormatQuery {
  const uint8_t* data;
  size_t size;
  const wchar_t* hint;  // lower-case extension, or null / empty
  ExtClass cls;         // the hint's class (None without one)
  int pngRoute;
};

struct ImageFormat;
using SniffFn = bool (*)(const uint8_t* data, size_t size);
using AdmitFn = bool (*)(const FormatQuery& query);
using ProbeFn = bool (*)(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, HeaderProbe& probe);
using BuildFn = IDecoder* (*)(const ImageFormat& row, DecoderSlot& slot);
// A road that does more than build and call the decoder (colour, HDR, a chain of decoders).
// name starts as the row's decoder name; convertMs starts at 0.
using RoadFn = bool (*)(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name);

struct ImageFormat {
  const char* label;   // for log lines
  uint8_t code;        // the sniff code the row answers (sniff) or accepts (no sniff)
  SniffFn sniff;       // the byte test; null for a row that only widens what code leads to
  ExtClass cls;        // ExtClass::None: any hint; else the hint must be of this class
  bool byClassFirst;   // chosen by class alone, before sniffing
  AdmitFn admit;       // further condition; null: none
  ProbeFn probe;       // null: the decoder reads its header itself
  const char* decoder; // the name a successful decode reports
  const char* module;  // the decoder module's family; null when the decoder is linked
  BuildFn build;       // null: no decoder built yet (the platform decoder takes the file)
  int formatHint;      // passed to decoders that take one (FreeImage format numbers), else -1
  RoadFn road;         // null: build, then DecodeMemory
};

// Every row, in the order sniffing and choosing try them.
std::span<const ImageFormat> ImageFormats();

namespace loader {
// The sniff code of data; kFormatUnknown also for null data or fewer than 8 bytes.
uint8_t Sniff(const uint8_t* data, size_t size);
}  // namespace loader

// The row a buffer takes before any fallback; null: straight to the platform decoder.
const ImageFormat* ChooseFormat(const uint8_t* data, size_t size, const wchar_t* hint, int pngRoute);

// The row of that label, for callers that need one decoder by name; null when absent.
const ImageFormat* FindFormat(const char* label);

// The row's decoder built into slot with its conversion time 0; null while it is not built
// or its module cannot be opened.
IDecoder* BuildDecoder(const ImageFormat& row, DecoderSlot& slot);
// The same for the row of label.
IDecoder* BuildDecoder(const char* label, DecoderSlot& slot);

// The probe's claim fits the buffer rule and the decode budget (true without a probe, or
// when the header cannot be read: the decoder then refuses it itself). The probe is the row's
// header step: what it read is handed to the row's decoder (IDecoder::TakeHeader).
bool ProbeWithinBudget(const ImageFormat& row, const DecodeCall& call, HeaderProbe* probe = nullptr);

// The loader's roads, used by the rows.
namespace roads {
bool Jpeg(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name);
bool Png(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name);
bool Heif(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name);
bool DdsChain(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name);
bool Clip(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name);
bool Ugoira(const ImageFormat& row, const DecodeCall& call, double& convertMs, const char*& name);
}  // namespace roads

}  // namespace pellcore
