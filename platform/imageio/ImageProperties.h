// Properties the codec reports for a source and for each image in it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// Type identifiers of the formats the codec reads.
inline constexpr char kTypeJPEG[] = "public.jpeg";
inline constexpr char kTypePNG[] = "public.png";
inline constexpr char kTypeGIF[] = "com.compuserve.gif";
inline constexpr char kTypeTIFF[] = "public.tiff";
inline constexpr char kTypeBMP[] = "com.microsoft.bmp";
inline constexpr char kTypeICO[] = "com.microsoft.ico";
inline constexpr char kTypeCUR[] = "com.microsoft.cur";

// Frame timing of a GIF or APNG frame, in seconds. The clamped delay is what a browser
// would show: values below 0.011 s (0.01 s and less) become 0.1 s.
struct FrameDelayProperties {
  std::optional<double> delayTime;
  std::optional<double> unclampedDelayTime;
};

// The GIF or APNG dictionary of a source.
struct AnimationProperties {
  std::optional<double> canvasPixelWidth;
  std::optional<double> canvasPixelHeight;
  std::optional<int> loopCount;  // 0 = forever
  std::optional<std::vector<FrameDelayProperties>> frameInfo;
};

struct SourceProperties {
  std::optional<uint64_t> fileSize;
  std::optional<AnimationProperties> gif;
  std::optional<AnimationProperties> png;  // APNG only
};

struct ImageProperties {
  std::optional<int64_t> pixelWidth;
  std::optional<int64_t> pixelHeight;
  std::optional<int> orientation;  // EXIF 1..8
  std::optional<int> depth;        // bits per sample
  std::optional<bool> hasAlpha;
  std::optional<bool> isFloat;
  std::optional<std::string> colorModel;   // "RGB", "Gray", "CMYK"
  std::optional<std::string> profileName;  // description of the colour profile
  std::optional<double> headroom;          // HDR headroom (1.0 = SDR)
  std::optional<double> dpiWidth;
  std::optional<double> dpiHeight;
  std::optional<FrameDelayProperties> gif;  // per-frame GIF dictionary
  std::optional<FrameDelayProperties> png;  // per-frame APNG dictionary
};

}  // namespace plat
