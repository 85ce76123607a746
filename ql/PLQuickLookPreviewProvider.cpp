#include "ql/PLQuickLookPreviewProvider.h"

#include "core/loader/ImageLoader.h"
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
  const plat::URL url = request.fileURL;
  std::wstring asExt;
  if (PLQLSystemDrawsFile(url)) {
    // The same answers as the engine's road for a file that is missing, not regular or too big.
    if (plat::ErrorRef error = PLQLCheckFile(url, PLQLPurposePreview)) {
      handler(nullptr, error);
      return;
    }
    asExt = PLQLContentExtension(url);
    if (asExt.empty()) {
      handler(plat::PreviewReply::WithFileURL(url), nullptr);
      return;
    }
  }
  // A file named as a type the system reads but holding another goes to the engine's road
  // once, as what it holds; when that fails too, the system's own answer stands.
  const bool retry = !asExt.empty();
  PLQLMakePreview(url, [handler, url, retry](plat::Size contentSize, PLQLDataBlock data, PLQLImageRef,
                                             plat::ErrorRef error) {
    if (!data) {
      if (retry) handler(plat::PreviewReply::WithFileURL(url), nullptr);
      else handler(nullptr, error);
      return;
    }
    auto reply = plat::PreviewReply::WithData(
        plat::kTypeTIFF, contentSize,
        [data](plat::PreviewReply&, plat::ErrorRef* e) -> std::shared_ptr<const std::vector<uint8_t>> { return data(e); });
    handler(reply, nullptr);
  }, asExt);
}
