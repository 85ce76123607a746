// OpenEXR seeds and samples written with the OpenEXR library (ImageMagick here has no OpenEXR
// writer): a w x h gradient with alpha, half floats, in the compression named.
//   exr_seeds OUT.exr WIDTH HEIGHT none|zip|piz|rle [PEAK]
#include <OpenEXR/ImfRgbaFile.h>

#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const float peak = argc > 5 ? float(std::atof(argv[5])) : 1.0f;
  Imf::Compression c = Imf::ZIP_COMPRESSION;
  if (!std::strcmp(argv[4], "none")) c = Imf::NO_COMPRESSION;
  if (!std::strcmp(argv[4], "piz")) c = Imf::PIZ_COMPRESSION;
  if (!std::strcmp(argv[4], "rle")) c = Imf::RLE_COMPRESSION;
  std::vector<Imf::Rgba> px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[size_t(y) * w + x] = Imf::Rgba(peak * x / w, 0.5f * y / h, peak * (w - x) / w, 0.25f + 0.75f * y / h);
  Imf::RgbaOutputFile file(argv[1], w, h, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, c);
  file.setFrameBuffer(px.data(), 1, size_t(w));
  file.writePixels(h);
  return 0;
}
