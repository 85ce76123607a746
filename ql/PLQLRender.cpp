/*
 * Turns a file URL into an upright picture no larger than the asked box. A render applies the
 * engine settings, checks that the URL names a regular file, then decodes by one of two roads: the
 * cover of a comic-book archive, or the loader, from the path or from bytes in memory when a type
 * is forced. Both roads fill the same ImageData, and one shared tail turns it, shrinks it, tests
 * its alpha and wraps its pixels. A failure returns null and leaves a code and text in the
 * caller's error slot.
 */
#include "ql/PLQLRender.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "arc/ArchiveExtensions.h"
#include "core/loader/DecodeSettings.h"
#include "core/ExtensionSets.h"
#include "core/loader/ImageLoader.h"
#include "core/PixelOps.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "platform/fs/PathExtension.h"
#include "ql/PLQLCover.h"

namespace {

// Sizes in bytes that WithinFileLimit accepts, 1 GiB for a preview and 512 MiB for a thumbnail; a
// file of exactly the limit passes. PLQLRenderAs does not apply them to an archive whose cover it
// decodes.
constexpr uint64_t kPreviewFileLimit = uint64_t(1) << 30;
constexpr uint64_t kThumbnailFileLimit = uint64_t(512) << 20;
constexpr size_t kMinBox = 16, kMaxBox = 16384;

// Milliseconds on the steady clock, so a change of the system time during a render cannot distort
// the difference of two readings.
double NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // A longer text is cut to 511 characters, since vsnprintf keeps the last byte for the
  // terminator.
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Keeps the decoded pixels alive for as long as the image that reads them.
struct PixelHolder {
  pellcore::SharedBytes pixels;
};

// Frees the holder and with it one reference on the pixels; the bytes themselves go when the last
// reference does.
void ReleasePixels(void* info, const void*, size_t) {
  if (!info) return;
  delete static_cast<PixelHolder*>(info);
}

}  // namespace

// The pixel sizes are read from image_ because the parameter has been moved from by then. This
// works only while image_ is declared before them in the class. A null image gives 0 by 0.
PLQLImage::PLQLImage(plat::ImageRef image, size_t originalWidth, size_t originalHeight, bool opaque,
                     std::string entryName, std::string method, double decodeMs)
    : image_(std::move(image)),
      pixelWidth_(image_ ? image_->width() : 0),
      pixelHeight_(image_ ? image_->height() : 0),
      originalWidth_(originalWidth),
      originalHeight_(originalHeight),
      opaque_(opaque),
      entryName_(std::move(entryName)),
      method_(std::move(method)),
      decodeMs_(decodeMs) {}

void PLQLPrepareEngine() {
  static std::once_flag once;
  // Renders can run side by side on a queue. A second caller waits here until the first has made
  // all the settings, so it never decodes with only some of them applied.
  std::call_once(once, [] {
    pellcore::SetPngDecoderMode(0);
    pellcore::SetColorManagementMode(1);
    pellcore::SetHdrDecode(false, 1.0f);
  });
}

const plat::LogHandle& PLQLLog() {
  static const plat::LogHandle log = plat::LogCreate(kPLQLErrorDomain, "render");
  return log;
}

plat::ErrorRef PLQLMakeError(long code, const std::string& text) { return plat::MakeError(kPLQLErrorDomain, code, text); }

void PLQLSetError(plat::ErrorRef* error, long code, const std::string& text) {
  if (error) *error = PLQLMakeError(code, text);
}

std::wstring PLQLLowerExt(std::wstring_view path) { return plat::LowerExtension(path, plat::ExtensionCase::Ascii); }

// Stops at the first alpha byte below 255. Rows are found by stride and read only up to width, so
// padding at their end cannot affect the answer. An image without pixels counts as opaque.
bool PLQLIsOpaque(const pellcore::ImageData& image) {
  if (image.width == 0 || image.height == 0) return true;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.get() + size_t(y) * image.stride;
    for (uint32_t x = 0; x < image.width; ++x)
      if (row[size_t(x) * 4 + 3] != 255) return false;
  }
  return true;
}

plat::ImageRef PLQLMakeCGImage(const pellcore::ImageData& image, bool opaque) {
  if (!image.pixels || image.width == 0 || image.height == 0) return nullptr;
  // The holder takes its own reference on the pixels, so the caller's ImageData may go away while
  // the image is still in use.
  auto* holder = new (std::nothrow) PixelHolder{image.pixels};
  if (!holder) return nullptr;
  plat::Image::Desc desc;
  desc.width = image.width;
  desc.height = image.height;
  desc.bitsPerComponent = 8;
  desc.bitsPerPixel = 32;
  desc.bytesPerRow = image.stride;
  desc.colorSpace = plat::ColorSpace(plat::ColorSpaceName::kSRGB);
  // Alpha first in a little-endian 32-bit word means the bytes lie in memory as B, G, R, A, which
  // agrees with PLQLIsOpaque reading alpha at offset 3. With opaque set that byte is ignored.
  desc.bitmapInfo = plat::BitmapInfo{opaque ? plat::AlphaInfo::kNoneSkipFirst : plat::AlphaInfo::kPremultipliedFirst,
                                     plat::kByteOrder32Little};
  // The release callback runs on failure too, so the holder is never leaked.
  return plat::Image::Create(desc, image.pixels.get(), size_t(image.height) * image.stride, ReleasePixels, holder);
}

namespace {

// Steps of the render that look at the file alone; false with *error set.
bool StatRegularFile(const plat::URL& url, std::optional<std::string>& fsPath, struct stat& st, plat::ErrorRef* error) {
  if (!url.isFileURL()) {
    PLQLSetError(error, PLQLErrorNotFile, "not a file URL");
    return false;
  }
  fsPath = url.fileSystemRepresentation();
  if (!fsPath) {
    PLQLSetError(error, PLQLErrorNotFile, "no file system path");
    return false;
  }
  // stat follows symbolic links, so a link to a regular file passes, while a directory or a pipe
  // is refused.
  if (stat(fsPath->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PLQLSetError(error, PLQLErrorNotFile, "not a regular file");
    return false;
  }
  return true;
}

bool WithinFileLimit(const struct stat& st, PLQLPurpose purpose, plat::ErrorRef* error) {
  const uint64_t limit = purpose == PLQLPurposePreview ? kPreviewFileLimit : kThumbnailFileLimit;
  if (uint64_t(st.st_size) <= limit) return true;
  PLQLSetError(error, PLQLErrorTooBig, Format("file %lld bytes over %llu", (long long)st.st_size, (unsigned long long)limit));
  return false;
}

}  // namespace

plat::ErrorRef PLQLCheckFile(const plat::URL& url, PLQLPurpose purpose) {
  std::optional<std::string> fsPath;
  struct stat st;
  plat::ErrorRef error;
  // The size is looked at only after st has been filled. The second result can be dropped because
  // a failure has already set error.
  if (StatRegularFile(url, fsPath, st, &error)) WithinFileLimit(st, purpose, &error);
  return error;
}

PLQLImageRef PLQLRenderOrFail(const plat::URL& url, size_t maxPixel, PLQLPurpose purpose, plat::ErrorRef* error,
                              const std::wstring& asExt) {
  try {
    return asExt.empty() ? PLQLRender(url, maxPixel, purpose, error) : PLQLRenderAs(url, maxPixel, purpose, asExt, error);
  } catch (...) {
    try {
      PLQLSetError(error, PLQLErrorDecode, "render failed (out of memory)");
    } catch (...) {  // no room for the error either: the caller's own "no image" stands
    }
    return nullptr;
  }
}

PLQLImageRef PLQLRender(const plat::URL& url, size_t maxPixel, PLQLPurpose purpose, plat::ErrorRef* error) {
  return PLQLRenderAs(url, maxPixel, purpose, {}, error);
}

PLQLImageRef PLQLRenderAs(const plat::URL& url, size_t maxPixel, PLQLPurpose purpose, const std::wstring& asExt,
                          plat::ErrorRef* error) {
  PLQLPrepareEngine();
  const double start = NowMs();
  std::optional<std::string> fsPath;
  struct stat st;
  if (!StatRegularFile(url, fsPath, st, error)) return nullptr;
  // Files whose data is not on the disk do not exist here, so the dataless test of
  // thumbnails never fires.

  const std::wstring path = pellcore::PathToWide(*fsPath);
  const std::wstring ext = asExt.empty() ? PLQLLowerExt(path) : asExt;
  // Clamped before it is narrowed: a maxPixel of 4294967296 becomes 16384, where narrowing first
  // would make it 0. A maxPixel of 0 becomes 16.
  const uint32_t box = uint32_t(std::clamp(maxPixel, kMinBox, kMaxBox));
  const pellcore::ScaleMode mode =
      purpose == PLQLPurposePreview ? pellcore::ScaleMode::FullQuality : pellcore::ScaleMode::Thumbnail;
  pellcore::ImageData image;
  std::string method, entryName;

  // A forced type skips this road even when the file is named as a comic book, because its bytes
  // are then decoded as a plain image.
  if (asExt.empty() && pellarc::IsComicBookExtension(ext)) {
    PLQLCoverResult cover = PLQLDecodeCover(path, box, mode, image);
    if (cover.code != 0) {
      if (cover.text.empty()) cover.text = "cover failed";
      plat::LogInfo(PLQLLog(), "cover failed code=%ld %s (%.1f ms)", cover.code, cover.text.c_str(), NowMs() - start);
      PLQLSetError(error, cover.code, cover.text);
      return nullptr;
    }
    method = "cover";
    entryName = cover.entryName;
  } else {
    if (ext.empty() || !pellcore::IsSupportedImageExtension(ext)) {
      PLQLSetError(error, PLQLErrorUnsupported, "unsupported extension");
      return nullptr;
    }
    if (!WithinFileLimit(st, purpose, error)) return nullptr;
    pellcore::DecodeStats stats;
    // Stands as the method name unless the loader puts another in its place.
    stats.decoder = "wic";
    bool ok = false;
    if (asExt.empty()) {
      ok = pellcore::LoadImageFile(path, box, box, mode, image, &stats, nullptr, -1, nullptr);
    } else {
      // The bytes with the type they hold as the hint: the name's would send them to the
      // decoder of the type they are not.
      std::vector<uint8_t> bytes;
      // The loader runs only when the whole read succeeded.
      ok = pellcore::ReadFileToMemory(path, bytes, nullptr, nullptr) &&
           pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), box, box, mode, image, &stats, nullptr,
                                         ext.c_str());
    }
    if (!ok || !image.Valid()) {
      plat::LogInfo(PLQLLog(), "decode failed ext=%s (%.1f ms)", pellcore::WideToUtf8(ext).c_str(), NowMs() - start);
      PLQLSetError(error, PLQLErrorDecode, "decode failed");
      return nullptr;
    }
    method = stats.decoder && *stats.decoder ? stats.decoder : "image";
  }

  // Taken before the steps below change the image. When the decoder gave no original size, the
  // decoded size stands in for it.
  const uint32_t origW = image.originalWidth ? image.originalWidth : image.width;
  const uint32_t origH = image.originalHeight ? image.originalHeight : image.height;
  const uint32_t orientation = image.orientation;
  pellcore::ApplyExifOrientationPixels(image);
  pellcore::DownscaleToBox(image, box);
  if (!image.Valid()) {
    PLQLSetError(error, PLQLErrorDecode, "empty image");
    return nullptr;
  }
  // Tested on the final pixels, since these are the ones the image will show.
  const bool opaque = PLQLIsOpaque(image);
  plat::ImageRef cg = PLQLMakeCGImage(image, opaque);
  if (!cg) {
    PLQLSetError(error, PLQLErrorDecode, "CGImage failed");
    return nullptr;
  }
  const double decodeMs = NowMs() - start;
  // EXIF orientations 5 to 8 swap the axes: a 4000x3000 source with orientation 6 is reported as
  // 3000x4000. The log line below keeps the unswapped 4000x3000.
  const bool turned = orientation >= 5 && orientation <= 8;
  auto result = std::make_shared<PLQLImage>(std::move(cg), turned ? origH : origW, turned ? origW : origH, opaque,
                                            entryName, method, decodeMs);
  plat::LogDebug(PLQLLog(), "%s %zux%zu (orig %ux%u) %.1f ms", method.c_str(), result->pixelWidth(),
                 result->pixelHeight(), origW, origH, decodeMs);
  return result;
}
