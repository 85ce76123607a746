// The one operation both Quick Look extensions run for a request: a file URL in, an upright
// picture shrunk into a box out (plat::Image over the decoded pixels, no copy), or an error
// with one of the codes below. Plain images go through the loader, comic-book archives
// through their cover.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/Pellcore.h"
#include "platform/graphics/Image.h"
#include "platform/log/Log.h"
#include "platform/quicklook/QuickLook.h"

// The extensions' reverse-DNS identifier: error domain and log subsystem.
inline constexpr char kPLQLErrorDomain[] = PELLQL_IDENTIFIER;

enum PLQLPurpose : int { PLQLPurposeThumbnail = 0, PLQLPurposePreview = 1 };

enum PLQLErrorCode : long {
  PLQLErrorUnsupported = 1,   // extension not handled
  PLQLErrorDataless = 2,      // file not downloaded
  PLQLErrorTooBig = 3,
  PLQLErrorNotFile = 4,       // not a usable file, archive open or extraction failure
  PLQLErrorNoImage = 5,       // no image in the archive
  PLQLErrorPassword = 6,      // password or encryption
  PLQLErrorDecode = 7,
  PLQLErrorTiff = 8,
};

class PLQLImage;
using PLQLImageRef = std::shared_ptr<const PLQLImage>;

// A rendered picture and facts about it.
class PLQLImage {
 public:
  PLQLImage(plat::ImageRef image, size_t originalWidth, size_t originalHeight, bool opaque, std::string entryName,
            std::string method, double decodeMs);

  const plat::ImageRef& image() const { return image_; }
  size_t pixelWidth() const { return pixelWidth_; }
  size_t pixelHeight() const { return pixelHeight_; }
  // The source's size before any scaled decode, in display orientation.
  size_t originalWidth() const { return originalWidth_; }
  size_t originalHeight() const { return originalHeight_; }
  // Every alpha byte is 255.
  bool opaque() const { return opaque_; }
  // The cover entry's name with slash separators; empty for a plain file.
  const std::string& entryName() const { return entryName_; }
  // The loader's decoder name, "image" when there is none, or "cover".
  const std::string& method() const { return method_; }
  double decodeMs() const { return decodeMs_; }

 private:
  plat::ImageRef image_;
  size_t pixelWidth_, pixelHeight_, originalWidth_, originalHeight_;
  bool opaque_;
  std::string entryName_, method_;
  double decodeMs_;
};

// Engine settings of the extensions, once per process: PNG decoder mode 0, colour
// management on, HDR decoding off.
void PLQLPrepareEngine();

// Null on failure, with *error set when error is not null.
PLQLImageRef PLQLRender(const plat::URL& url, size_t maxPixel, PLQLPurpose purpose, plat::ErrorRef* error);
// PLQLRender of a file whose bytes are of another type than its name says: asExt (lower
// case, the type its bytes were sniffed as) stands for the name's extension.
PLQLImageRef PLQLRenderAs(const plat::URL& url, size_t maxPixel, PLQLPurpose purpose, const std::wstring& asExt,
                          plat::ErrorRef* error);
// PLQLRender (PLQLRenderAs with a non-empty asExt) on a queue's thread: what it throws (no
// memory) comes back as a decode error, so the request is answered and the process goes on.
PLQLImageRef PLQLRenderOrFail(const plat::URL& url, size_t maxPixel, PLQLPurpose purpose, plat::ErrorRef* error,
                              const std::wstring& asExt = {});

// The render's checks of the file itself (a regular file, within the purpose's size limit),
// with the render's codes and texts: a file the system draws answers as one the engine
// decodes. Null when the file passes.
plat::ErrorRef PLQLCheckFile(const plat::URL& url, PLQLPurpose purpose);

// Pieces of the layer shared by its files.
plat::ErrorRef PLQLMakeError(long code, const std::string& text);
void PLQLSetError(plat::ErrorRef* error, long code, const std::string& text);
// The loader's lower-cased extension rule, with ASCII-only lower-casing.
std::wstring PLQLLowerExt(std::wstring_view path);
bool PLQLIsOpaque(const pellcore::ImageData& image);
// A plat::Image reading the image's pixels in place (it holds a reference on them).
plat::ImageRef PLQLMakeCGImage(const pellcore::ImageData& image, bool opaque);
const plat::LogHandle& PLQLLog();
