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
};

// Null when the markup passes, else the reason: "nest-depth", "ref-depth", "use-expansion".
const char* Scan(const uint8_t* markup, size_t size, ScanResult& result);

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
