#include "ql/PLQuickLookThumbnailProvider.h"

#include "core/loader/ImageLoader.h"
#include "ql/PLQLPreview.h"
#include "ql/PLQLThumbnail.h"

namespace {
const bool kRegistered = plat::RegisterPrincipalClass(
    "PLQuickLookThumbnailProvider",
    []() -> std::unique_ptr<plat::ExtensionPrincipal> { return std::make_unique<PLQuickLookThumbnailProvider>(); });
}  // namespace

PLQuickLookThumbnailProvider::~PLQuickLookThumbnailProvider() { pellcore::ShutdownImageLoader(); }

void PLQuickLookThumbnailProvider::ProvideThumbnail(const plat::FileThumbnailRequest& request, Handler handler) {
  (void)kRegistered;
  const plat::URL url = request.fileURL;
  std::wstring asExt;
  if (PLQLSystemDrawsFile(url)) {
    // The same answers as the engine's road for a file that is missing, not regular or too big.
    if (plat::ErrorRef error = PLQLCheckFile(url, PLQLPurposeThumbnail)) {
      handler(nullptr, error);
      return;
    }
    asExt = PLQLContentExtension(url);
    if (asExt.empty()) {
      handler(plat::ThumbnailReply::WithImageFileURL(url), nullptr);
      return;
    }
  }
  // A file named as a type the system reads but holding another goes to the engine's road
  // once, as what it holds; when that fails too, the system's own answer stands.
  const bool retry = !asExt.empty();
  PLQLMakeThumbnail(
      url, request.maximumSize, request.minimumSize, request.scale,
      [handler, url, retry](plat::Size contextSize, PLQLDrawingBlock draw, PLQLImageRef, plat::ErrorRef error) {
        if (!draw) {
          if (retry) handler(plat::ThumbnailReply::WithImageFileURL(url), nullptr);
          else handler(nullptr, error);
          return;
        }
        handler(plat::ThumbnailReply::WithContextSize(contextSize, std::move(draw)), nullptr);
      },
      asExt);
}
