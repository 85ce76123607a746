// The thumbnail road: the pixel box of a request, the context size Quick Look should
// allocate for a rendered image, and the drawing that fits the image into that context.
#pragma once
#include <cstddef>
#include <functional>

#include "platform/dispatch/OperationQueue.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/quicklook/QuickLook.h"
#include "ql/PLQLRender.h"

using PLQLDrawingBlock = std::function<bool(plat::BitmapContext& context)>;
using PLQLThumbnailReplyBlock =
    std::function<void(plat::Size contextSize, PLQLDrawingBlock draw, PLQLImageRef image, plat::ErrorRef error)>;

// The larger side of maximumSize times scale, rounded up, within 16..4096 (256 when the
// side is not a positive finite number; a scale that is not counts as 1).
size_t PLQLThumbnailPixelBox(plat::Size maximumSize, double scale);
// The image fitted into maximumSize (enlarged when small), each side raised to minimumSize
// and never above maximumSize.
plat::Size PLQLThumbnailContextSize(size_t width, size_t height, plat::Size maximumSize, plat::Size minimumSize);
// Draws the image fitted and centred into the context's clip box; no interpolation when
// every image pixel covers two or more device pixels.
bool PLQLDrawFit(plat::BitmapContext* context, const plat::Image* image);
plat::OperationQueue& PLQLThumbnailQueue();
// Queues one thumbnail render; reply runs once, on the queue's thread. A non-empty asExt
// renders the file as that type (PLQLRenderAs).
void PLQLMakeThumbnail(const plat::URL& url, plat::Size maximumSize, plat::Size minimumSize, double scale,
                       PLQLThumbnailReplyBlock reply, const std::wstring& asExt = {});
