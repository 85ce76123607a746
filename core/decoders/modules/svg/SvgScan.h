// One forward pass over SVG markup that guards the renderer: nesting depth, the chains of
// references between elements with ids, how many elements `use` would instantiate, and dash
// patterns so fine against the drawing that the renderer would emit an enormous number of
// dashes. No allocation proportional to anything but the elements with ids and references.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellcore::svgscan {

inline constexpr uint32_t kMaxNesting = 256;
inline constexpr uint32_t kMaxRefDepth = 32;
inline constexpr uint64_t kMaxExpansion = 500000;
// Bounds of what the renderer is asked to do, far past what any real drawing needs; a document
// beyond one is refused before librsvg starts (the render helper's limits hold the rest).
// Font sizes in px: pango's sizes overflow near 1.3e6 device pixels and librsvg then panics.
// A drawing's extent counts too, so a map in micrometres keeps its labels.
inline constexpr double kMaxFontSizePx = 100000;
inline constexpr double kFontSizePerExtent = 10;
// Turbulence octaves: each one halves the amplitude, so past the ninth none changes an 8-bit
// value; every one costs a full pass over the filter region.
inline constexpr double kMaxOctaves = 24;
// Primitives in one filter element, in all filters, and filtered elements nested in each other.
inline constexpr uint32_t kMaxFilterPrimitives = 64;
inline constexpr uint64_t kMaxAllFilterPrimitives = 4096;
inline constexpr uint32_t kMaxFilterNesting = 16;
// Coordinates of one path or polyline, counted as numbers / 2.
inline constexpr uint64_t kMaxPoints = 100000;
// A morphology radius past the drawing's whole extent (4096 without one) leaves a flat area.
inline constexpr double kMorphologyRadiusNoExtent = 4096;

struct DashRecord {
  size_t offset = 0;  // of the 16-byte property name from the start of the markup
  double length = 0;  // of one pattern, in user units
};

struct ScanResult {
  uint64_t elems = 0;
  uint32_t maxDepth = 0;
  uint32_t refDepth = 0;
  uint64_t expansion = 0;
  double rootW = 0, rootH = 0, maxCoord = 0;
  std::vector<DashRecord> dashes;
  // Render bounds: the greatest value seen of each.
  double maxFontSizePx = 0;
  double maxOctaves = 0;
  uint32_t maxFilterPrimitives = 0;   // in one filter element
  uint64_t filterPrimitives = 0;      // in all of them
  uint32_t filterNesting = 0;
  uint64_t maxPoints = 0;
  double maxMorphologyRadius = 0;
  uint64_t maxDataImageBytes = 0;     // at 4 bytes a pixel, from a data: image's own header
};

// Null when the markup passes, else the reason: "nest-depth", "ref-depth", "use-expansion",
// then "font-size", "octaves", "filter-primitives", "filter-nesting", "points", "morphology",
// "data-image" (a data: picture whose header claims more than imageBudget bytes at 4 bytes a
// pixel; 0: not checked).
const char* Scan(const uint8_t* markup, size_t size, ScanResult& result, uint64_t imageBudget = 0);

// The font-size limit for a drawing of this extent (the greater root side, 0 when unknown).
double FontSizeLimit(double extent);
double MorphologyRadiusLimit(double extent);

// The sides a data: URL's picture claims (PNG, JPEG, GIF, WebP, BMP), from its first bytes;
// false when it is not base64 of one of them.
bool DataImageClaim(const char* value, const char* end, uint64_t& width, uint64_t& height);

// A CSS or attribute font size ("12px", "1e9", "3em", "150%") in px; false when it is none.
bool FontSizePx(const char* begin, const char* end, double& px);

// The floor below which a pattern is switched off; records whose pattern is shorter get their
// property name renamed in markup (which the caller owns). Answers how many were renamed.
double DashFloor(const ScanResult& result);
size_t NeutralizeDashes(uint8_t* markup, size_t size, const ScanResult& result);
// Whether any record would be renamed (so the caller copies the markup only then).
bool AnyDashBelowFloor(size_t size, const ScanResult& result);

// An SVG number: sign, digits, fraction, exponent. The cursor moves past it on success.
bool ParseNumber(const char*& cursor, const char* end, double& out);
// Length of one dash pattern in user units; percentages against lengthRef.
bool DashSumUserUnits(const char* begin, const char* end, double lengthRef, double& sum);
// stroke-dasharray declarations of CSS text in [begin, end).
void ScanCssForDash(const char* markup, const char* begin, const char* end, double lengthRef,
                    std::vector<DashRecord>& records);

}  // namespace pellcore::svgscan
