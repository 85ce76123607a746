// The principal class of the thumbnail extension.
#pragma once
#include "platform/quicklook/QuickLook.h"

class PLQuickLookThumbnailProvider : public plat::ThumbnailProvider {
 public:
  // Frees the engine's process-wide caches (colour transforms) when the request is done.
  ~PLQuickLookThumbnailProvider() override;
  // A file the system reads is handed back as it is; anything else is rendered on the
  // thumbnail queue and answered with a context size and a drawing block.
  void ProvideThumbnail(const plat::FileThumbnailRequest& request, Handler handler) override;
};
