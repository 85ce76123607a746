/*
 * Answers a thumbnail request in two stages. On the queue the file is rendered into a pixel box
 * and a context size is worked out from the result; later the drawing block fits that picture into
 * whatever context it is given. The block shares ownership of the picture, so it can run after the
 * queued operation has ended.
 */
#include "ql/PLQLThumbnail.h"

#include <algorithm>
#include <cmath>

#include "ql/PLQLPreview.h"

size_t PLQLThumbnailPixelBox(plat::Size maximumSize, double scale) {
  double side = std::max(maximumSize.width, maximumSize.height);
  // Written as a negation so that NaN is caught along with zero, negatives and infinity.
  if (!(std::isfinite(side) && side > 0)) return 256;
  if (!(std::isfinite(scale) && scale > 0)) scale = 1;
  const double px = std::ceil(side * scale);
  // Clamping before the conversion keeps a huge or infinite product within what size_t can hold.
  return size_t(std::clamp(px, 16.0, 4096.0));
}

plat::Size PLQLThumbnailContextSize(size_t width, size_t height, plat::Size maximumSize, plat::Size minimumSize) {
  if (width == 0 || height == 0 || !(maximumSize.width > 0) || !(maximumSize.height > 0)) return maximumSize;
  // A 4000x100 image in 256x256 gives s = 0.064 and a height of 6; a minimum of 32 raises that to
  // 32.
  const double s = std::min(maximumSize.width / double(width), maximumSize.height / double(height));
  auto axis = [s](size_t side, double minimum, double maximum) {
    double fitted = std::max(1.0, std::round(double(side) * s));
    if (minimum > 0 && fitted < minimum) fitted = minimum;
    // Applied last, so the maximum wins over a larger minimum.
    return std::min(fitted, maximum);
  };
  return {axis(width, minimumSize.width, maximumSize.width), axis(height, minimumSize.height, maximumSize.height)};
}

bool PLQLDrawFit(plat::BitmapContext* context, const plat::Image* image) {
  if (!context || !image) return false;
  const plat::Rect clip = context->GetClipBoundingBox();
  const double iw = double(image->width()), ih = double(image->height());
  if (clip.IsEmpty() || clip.IsInfinite() || iw == 0 || ih == 0) return false;
  const double s = std::min(clip.Width() / iw, clip.Height() / ih);
  const double w = iw * s, h = ih * s;
  const plat::Rect rect(clip.MidX() - w / 2, clip.MidY() - h / 2, w, h);
  const plat::Rect device = context->ConvertRectToDeviceSpace(rect);
  // Absolute values, because a flipping transform can give negative sides. A 16-pixel icon over 64
  // device pixels gives 4 and keeps hard edges.
  const double m = std::min(std::fabs(device.size.width) / iw, std::fabs(device.size.height) / ih);
  context->SetInterpolationQuality(m >= 2.0 ? plat::InterpolationQuality::kNone : plat::InterpolationQuality::kHigh);
  context->DrawImage(rect, *image);
  return true;
}

plat::OperationQueue& PLQLThumbnailQueue() {
  static const std::unique_ptr<plat::OperationQueue> queue =
      PLQLMakeQueue(std::string(kPLQLErrorDomain) + ".thumbnail");
  return *queue;
}

void PLQLMakeThumbnail(const plat::URL& url, plat::Size maximumSize, plat::Size minimumSize, double scale,
                       PLQLThumbnailReplyBlock reply, const std::wstring& asExt) {
  PLQLThumbnailQueue().AddOperation([url, maximumSize, minimumSize, scale, reply = std::move(reply), asExt] {
    const size_t box = PLQLThumbnailPixelBox(maximumSize, scale);
    plat::ErrorRef error;
    PLQLImageRef image = PLQLRenderOrFail(url, box, PLQLPurposeThumbnail, &error, asExt);
    if (image) {
      const plat::Size contextSize =
          PLQLThumbnailContextSize(image->pixelWidth(), image->pixelHeight(), maximumSize, minimumSize);
      PLQLDrawingBlock draw = [image](plat::BitmapContext& context) {
        return PLQLDrawFit(&context, image->image().get());
      };
      reply(contextSize, std::move(draw), image, nullptr);
    } else {
      // The error can be null when even making it ran out of memory.
      reply(plat::Size{}, nullptr, nullptr, error ? error : PLQLMakeError(PLQLErrorDecode, "no image"));
    }
  });
}
