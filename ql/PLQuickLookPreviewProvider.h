// The principal class of the preview extension.
#pragma once
#include "platform/quicklook/QuickLook.h"

class PLQuickLookPreviewProvider : public plat::PreviewProvider {
 public:
  // Frees the engine's process-wide caches (colour transforms) when the request is done.
  ~PLQuickLookPreviewProvider() override;
  // A file the system reads is handed back as it is; anything else is rendered on the
  // preview queue and answered with TIFF data.
  void ProvidePreview(const plat::FilePreviewRequest& request, Handler handler) override;
};
