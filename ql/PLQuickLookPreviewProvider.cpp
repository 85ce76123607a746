#include "ql/PLQuickLookPreviewProvider.h"

#include "core/ImageLoader.h"
#include "platform/imageio/ImageProperties.h"
#include "ql/PLQLPreview.h"

namespace {
const bool kRegistered = plat::RegisterPrincipalClass(
    "PLQuickLookPreviewProvider",
    []() -> std::unique_ptr<plat::ExtensionPrincipal> { return std::make_unique<PLQuickLookPreviewProvider>(); });
}  // namespace

PLQuickLookPreviewProvider::~PLQuickLookPreviewProvider() { pellcore::ShutdownImageLoader(); }

void PLQuickLookPreviewProvider::ProvidePreview(const plat::FilePreviewRequest& request, Handler handler) {
  (void)kRegistered;
  if (PLQLSystemDrawsFile(request.fileURL)) {
    // The same answers as the engine's road for a file that is missing, not regular or too big.
    if (plat::ErrorRef error = PLQLCheckFile(request.fileURL, PLQLPurposePreview)) {
      handler(nullptr, error);
      return;
    }
    handler(plat::PreviewReply::WithFileURL(request.fileURL), nullptr);
    return;
  }
  PLQLMakePreview(request.fileURL, [handler](plat::Size contentSize, PLQLDataBlock data, PLQLImageRef,
                                             plat::ErrorRef error) {
    if (!data) {
      handler(nullptr, error);
      return;
    }
    auto reply = plat::PreviewReply::WithData(
        plat::kTypeTIFF, contentSize,
        [data](plat::PreviewReply&, plat::ErrorRef* e) -> std::shared_ptr<const std::vector<uint8_t>> { return data(e); });
    handler(reply, nullptr);
  });
}
