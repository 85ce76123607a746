#include "ql/PLQuickLookThumbnailProvider.h"

#include "core/ImageLoader.h"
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
  if (PLQLSystemDrawsFile(request.fileURL)) {
    // The same answers as the engine's road for a file that is missing, not regular or too big.
    if (plat::ErrorRef error = PLQLCheckFile(request.fileURL, PLQLPurposeThumbnail)) {
      handler(nullptr, error);
      return;
    }
    handler(plat::ThumbnailReply::WithImageFileURL(request.fileURL), nullptr);
    return;
  }
  PLQLMakeThumbnail(request.fileURL, request.maximumSize, request.minimumSize, request.scale,
                    [handler](plat::Size contextSize, PLQLDrawingBlock draw, PLQLImageRef, plat::ErrorRef error) {
                      if (!draw) {
                        handler(nullptr, error);
                        return;
                      }
                      handler(plat::ThumbnailReply::WithContextSize(contextSize, std::move(draw)), nullptr);
                    });
}
