/*
 * Maps filename extensions to type identifiers and lists the types the codec can read. A lookup
 * lowercases the extension and searches kTable; when nothing matches, it builds an identifier from
 * the extension's bytes, so even an unknown or empty extension gets one. The second value of the
 * result is false for table entries and true for built identifiers. The readable list is separate
 * from kTable, so a newly readable format has to be entered in both.
 */
#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/imageio/ImageSource.h"

namespace plat {
namespace {

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Extensions of the types the platform knows by name. Only the first block is read by the
// codec; the rest are known types that other decoders handle.
constexpr ExtType kTable[] = {
    {"jpg", kTypeJPEG}, {"jpeg", kTypeJPEG}, {"jpe", kTypeJPEG}, {"jfif", kTypeJPEG}, {"jfi", kTypeJPEG},
    {"png", kTypePNG}, {"apng", kTypePNG},
    {"gif", kTypeGIF},
    {"tif", kTypeTIFF}, {"tiff", kTypeTIFF},
    {"bmp", kTypeBMP}, {"dib", kTypeBMP},
    {"ico", kTypeICO},
    {"cur", kTypeCUR},
    // Known, not read here.
    {"webp", "org.webmproject.webp"}, {"heic", "public.heic"}, {"heics", "public.heics"},
    {"heif", "public.heif"}, {"hif", "public.heif"}, {"avif", "public.avif"}, {"avifs", "public.avis"},
    {"jxl", "public.jpeg-xl"}, {"jp2", "public.jpeg-2000"}, {"j2k", "public.jpeg-2000"},
    {"jpf", "public.jpeg-2000"}, {"jpx", "public.jpeg-2000"}, {"psd", "com.adobe.photoshop-image"},
    {"tga", "com.truevision.tga-image"}, {"exr", "com.ilm.openexr-image"}, {"hdr", "public.radiance"},
    {"pbm", "public.pbm"}, {"pgm", "public.pgm"}, {"ppm", "public.ppm"}, {"pnm", "public.pnm"},
    {"dds", "com.microsoft.dds"}, {"svg", "public.svg-image"}, {"svgz", "public.svg-image"},
    {"dng", "com.adobe.raw-image"}, {"cr2", "com.canon.cr2-raw-image"}, {"cr3", "com.canon.cr3-raw-image"},
    {"nef", "com.nikon.raw-image"}, {"arw", "com.sony.arw-raw-image"}, {"orf", "com.olympus.raw-image"},
    {"raf", "com.fuji.raw-image"}, {"rw2", "com.panasonic.rw2-raw-image"},
    {"jxr", "com.microsoft.hdphoto"}, {"wdp", "com.microsoft.hdphoto"}, {"hdp", "com.microsoft.hdphoto"},
    {"pdf", "com.adobe.pdf"}, {"zip", "public.zip-archive"}, {"txt", "public.plain-text"},
};

constexpr std::string_view kReadable[] = {kTypeJPEG, kTypePNG, kTypeGIF, kTypeTIFF, kTypeBMP, kTypeICO, kTypeCUR};

}  // namespace

std::vector<std::string> CopyTypeIdentifiers() { return std::vector<std::string>(std::begin(kReadable), std::end(kReadable)); }

TypeInfo TypeWithFilenameExtension(const std::string& extension) {
  std::string lower(extension);
  // Bytes from 0x80 up are left alone, so UTF-8 letters do not change with the locale. The
  // unsigned parameter keeps tolower's argument in its allowed range.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(c < 0x80 ? std::tolower(c) : c); });
  for (const auto& e : kTable)
    if (e.ext == lower) return {std::string(e.type), false};
  // Dynamic identifiers carry the extension in hex, so equal extensions give equal types.
  std::string id = "dyn.ext.";
  static const char kHex[] = "0123456789abcdef";
  // For example, xyz becomes dyn.ext.78797a. A leading dot is not stripped: .jpg misses the table
  // and gives dyn.ext.2e6a7067. The unsigned char keeps both kHex indexes within 0..15.
  for (unsigned char c : lower) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return {id, true};
}

SystemVersion CurrentSystemVersion() { return {15, 0}; }

}  // namespace plat
