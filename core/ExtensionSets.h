// Which file extensions the engine handles and to which class each belongs: a fixed
// built-in table plus a user overlay of extra (include) and hidden (exclude) extensions.
// Extensions are passed without the dot; lookups are case-sensitive (pass lower case).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellcore {

enum class ExtClass : uint8_t {
  None = 0,         // not an extension the engine knows
  SystemCodec = 1,  // left to sniffing and the platform decoder
  Jpeg = 2,
  Raw = 3,
  WebP = 4,
  Psd = 5,
  Bpg = 6,
  Exr = 7,
  Jpeg2000 = 8,
  Heif = 9,         // HEIF, HEIC and AVIF
  Svg = 10,
  JpegXl = 11,
  OtherRaster = 12, // TGA, DDS, PCX, PNM family, Radiance
  Qoi = 13,
  Ugoira = 14,
  Clip = 15,
  Archive = 16,     // archives, not images
  Other = 17,       // holds no extensions
};

ExtClass ClassifyExtension(std::wstring_view ext);
// Not excluded by the user and of an image class (neither None nor Archive).
bool IsSupportedImageExtension(std::wstring_view ext);
bool IsRawExtension(std::wstring_view ext);
// Whether the archive facade opens files of this extension.
bool IsArchiveExtension(std::wstring_view ext);

// Lower-cased extension of a path; empty when the last dot is absent, last, or inside a
// folder name.
std::wstring LowerExtensionOf(std::wstring_view path);

// The built-in image extensions (classes 1 to 15) in table order, without the overlay.
std::span<const std::wstring_view> ImageExtensions();
// A class's built-in extensions in table order; empty for None, Other and unknown numbers.
std::span<const std::wstring_view> ExtensionsOfClass(ExtClass cls);
// Every extension treated as an image under the current overlay, sorted and unique.
void EnumerateImageExtensions(std::vector<std::wstring>& out);

// "*.a;*.b" for file dialogs.
std::wstring MakeFilterPattern(std::span<const std::wstring> exts);
std::wstring MakeFilterPattern(std::span<const std::wstring_view> exts);

// Replaces the user overlay. Each text is a list of extensions separated by anything
// other than letters and digits ("JPG, .png;raw").
void SetCustomExtensionOverlay(const std::wstring& includes, const std::wstring& excludes);

}  // namespace pellcore
