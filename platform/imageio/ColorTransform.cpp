/*
 * Converts pixels described by an embedded ICC profile to sRGB through Little CMS. ToSrgb asks the
 * shared transform store for the profile and input form, and its callback runs Build, which checks
 * that profile and input fit. Build fills a 256-entry table for grey or keeps a Little CMS
 * transform for RGB and CMYK. Apply is const and follows whichever of the two Build left behind.
 */
#include "platform/imageio/ColorTransform.h"

#include "platform/color/Lcms.h"
#include "platform/color/TransformCache.h"
#include "platform/formats/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace plat::imageio {
namespace {

namespace lcms = plat::color::lcms;

// The premultiplied bit makes Little CMS divide colour by alpha before converting and multiply it
// back afterwards; without it, half-transparent pixels would be converted as if they were darker
// colours.
constexpr cmsUInt32Number kBgra8Premul = TYPE_BGRA_8 | PREMUL_SH(1);

// A context of our own keeps the quiet error handler away from other users of the library.
cmsContext Ctx() {
  static cmsContext ctx = [] {
    cmsContext c = lcms::CreateContext(nullptr, nullptr);
    // The handler swallows messages, so a broken profile shows itself only as a null handle from
    // the calls below.
    lcms::SetLogErrorHandlerTHR(c, [](cmsContext, cmsUInt32Number, const char*) {});
    return c;
  }();
  return ctx;
}

// Whole names are compared, case included; a match makes Build return null for BGRA input,
// whatever curves the profile holds.
bool IsSrgbDescription(const std::string& d) {
  return d == "sRGB IEC61966-2.1" || d == "sRGB IEC61966-2-1 black scaled" || d == "sRGB built-in" || d == "sRGB";
}

}  // namespace

std::string ColorTransform::Description(const uint8_t* icc, size_t size) {
  // An ICC profile starts with a 128-byte header and a 4-byte tag count, hence 132; the upper
  // bound keeps the cast to 32 bits exact.
  if (!icc || size < 132 || size > 0x7fffffff) return {};
  cmsHPROFILE p = lcms::OpenProfileFromMemTHR(Ctx(), icc, cmsUInt32Number(size));
  if (!p) return {};
  // Zeroed, so a profile without a description yields an empty string.
  char buf[256] = {};
  lcms::GetProfileInfoASCII(p, cmsInfoDescription, "en", "US", buf, sizeof buf);
  lcms::CloseProfile(p);
  return std::string(buf, strnlen(buf, sizeof buf));
}

uint32_t ColorTransform::ColorSpaceOf(const uint8_t* icc, size_t size) {
  if (!icc || size < 132) return 0;
  return plat::bytes::Be32(icc + 16);
}

std::shared_ptr<const ColorTransform> ColorTransform::ToSrgb(const uint8_t* icc, size_t size, PixelInput input) {
  if (!icc || size < 132 || size > (64u << 20)) return nullptr;
  // The form is passed to the store beside the profile key, as one CMYK profile needs different
  // transforms for plain and inverted bytes.
  const plat::color::Form form = input == PixelInput::kCmyk8           ? plat::color::Form::Cmyk8
                                 : input == PixelInput::kCmyk8Inverted ? plat::color::Form::Cmyk8Inverted
                                                                       : plat::color::Form::Bgra8Premul;
  // The callback captures nothing, so its inputs travel through this struct. It sits on the stack
  // and must not be used after Acquire returns.
  struct Args {
    const uint8_t* icc;
    size_t size;
    PixelInput input;
  } args{icc, size, input};
  // The store owns a shared handle, so a caller's copy outlives a shutdown of the store.
  void* held = plat::color::Acquire(
      plat::color::ProfileKey(icc, size), form, plat::color::Dest::Srgb,
      [](void*, void* ctx) -> plat::color::Entry {
        auto* a = static_cast<Args*>(ctx);
        std::shared_ptr<const ColorTransform> made = Build(a->icc, a->size, a->input);
        if (!made) return {};
        return {new std::shared_ptr<const ColorTransform>(std::move(made)),
                [](void* p) { delete static_cast<std::shared_ptr<const ColorTransform>*>(p); }};
      },
      &args);
  return held ? *static_cast<const std::shared_ptr<const ColorTransform>*>(held) : nullptr;
}

std::shared_ptr<const ColorTransform> ColorTransform::Build(const uint8_t* icc, size_t size, PixelInput input) {
  std::shared_ptr<const ColorTransform> made;
  const uint32_t space = ColorSpaceOf(icc, size);
  const bool cmyk = input != PixelInput::kBgra8Premul;
  // A CMYK profile is accepted exactly when the input is CMYK; BGRA input needs an RGB or grey
  // one. A Lab profile with BGRA input passes the first test, fails the second and gives null.
  if ((space == 0x434D594B) == cmyk && (cmyk || space == 0x52474220 || space == 0x47524159) &&
      (cmyk || !IsSrgbDescription(Description(icc, size)))) {
    cmsHPROFILE src = lcms::OpenProfileFromMemTHR(Ctx(), icc, cmsUInt32Number(size));
    cmsHPROFILE dst = lcms::Create_sRGBProfileTHR(Ctx());
    std::unique_ptr<ColorTransform> t(new ColorTransform());
    t->input_ = input;
    if (src && dst) {
      if (space == 0x47524159) {
        // Grey needs the transform only once, to map levels 0 to 255 into B, G, R triples; it is
        // then deleted and Apply reads the table.
        cmsHTRANSFORM x = lcms::CreateTransformTHR(Ctx(), src, TYPE_GRAY_8, dst, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
        if (x) {
          uint8_t levels[256];
          for (int i = 0; i < 256; ++i) levels[i] = uint8_t(i);
          lcms::DoTransform(x, levels, t->lut_, 256);
          lcms::DeleteTransform(x);
          t->grayLut_ = true;
          made = std::move(t);
        }
      } else {
        const cmsUInt32Number inFmt = input == PixelInput::kCmyk8 ? TYPE_CMYK_8
                                      : input == PixelInput::kCmyk8Inverted ? TYPE_CMYK_8_REV
                                                                             : kBgra8Premul;
        // Without its one-pixel cache the transform can serve several threads at once. Alpha is
        // copied for BGRA input only, since CMYK has none to copy.
        t->transform_ = lcms::CreateTransformTHR(Ctx(), src, inFmt, dst, cmyk ? TYPE_BGRA_8 : kBgra8Premul, INTENT_PERCEPTUAL,
                                           cmsFLAGS_NOCACHE | (cmyk ? 0 : cmsFLAGS_COPY_ALPHA));
        if (t->transform_) made = std::move(t);
      }
    }
    if (src) lcms::CloseProfile(src);
    if (dst) lcms::CloseProfile(dst);
  }
  return made;
}

ColorTransform::~ColorTransform() {
  if (transform_) lcms::DeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void ColorTransform::Apply(const uint8_t* in, uint8_t* out, size_t n) const {
  if (grayLut_) {
    // Grey pixels arrive expanded to BGRA with equal channels.
    for (size_t i = 0; i < n; ++i) {
      // Each pixel's input is read before its output is written, so both may be the same buffer.
      const uint8_t a = in[i * 4 + 3];
      const uint8_t* v = lut_[in[i * 4]];
      if (a == 255 || a == 0) {
        out[i * 4] = a ? v[0] : 0;
        out[i * 4 + 1] = a ? v[1] : 0;
        out[i * 4 + 2] = a ? v[2] : 0;
      } else {
        // Premultiplied grey: look the straight level up and premultiply again.
        const unsigned level = std::min(255u, unsigned(in[i * 4]) * 255u / a);
        const uint8_t* s = lut_[level];
        // Grey 64 at alpha 128 gives level 64 * 255 / 128 = 127; if the table maps that to 127,
        // the result is (127 * 128 + 127) / 255 = 64.
        for (int c = 0; c < 3; ++c) out[i * 4 + c] = uint8_t((s[c] * a + 127) / 255);
      }
      out[i * 4 + 3] = a;
    }
    return;
  }
  for (size_t done = 0; done < n;) {
    // Chunks keep the pixel count within 32 bits: 2,500,000 pixels go as 1,048,576 twice, then
    // 402,848.
    const size_t chunk = std::min<size_t>(n - done, 1u << 20);
    lcms::DoTransform(static_cast<cmsHTRANSFORM>(transform_), in + done * 4, out + done * 4, cmsUInt32Number(chunk));
    done += chunk;
  }
  // Little CMS leaves the fourth byte unwritten for CMYK, so it is made opaque here.
  if (input_ != PixelInput::kBgra8Premul)
    for (size_t i = 0; i < n; ++i) out[i * 4 + 3] = 255;
}

}  // namespace plat::imageio
