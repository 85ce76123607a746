// The byte signatures of the picture formats, one test each. The engine's format table
// (core/loader/ImageFormats.cpp) sniffs with these; readers on lower floors that must tell a
// container apart before they parse it (animation, the JPEG XR module, QOI in the FreeImage
// decoder) call the same test instead of keeping a copy. Header-only: they sit on the road of
// every thumbnail.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plat::formats::sig {

inline bool At(const uint8_t* d, size_t size, size_t at, const char* bytes, size_t n) {
  return at + n <= size && std::memcmp(d + at, bytes, n) == 0;
}

inline bool IsJpeg(const uint8_t* d, size_t n) { return At(d, n, 0, "\xFF\xD8\xFF", 3); }
inline bool IsPng(const uint8_t* d, size_t n) { return At(d, n, 0, "\x89PNG\r\n\x1A\n", 8); }
inline bool IsGif(const uint8_t* d, size_t n) { return At(d, n, 0, "GIF8", 4); }
inline bool IsWebP(const uint8_t* d, size_t n) { return n >= 12 && At(d, n, 0, "RIFF", 4) && At(d, n, 8, "WEBP", 4); }
inline bool IsIsoBmff(const uint8_t* d, size_t n) { return n >= 12 && At(d, n, 4, "ftyp", 4); }
inline bool IsAvif(const uint8_t* d, size_t n) {
  return IsIsoBmff(d, n) && (At(d, n, 8, "avif", 4) || At(d, n, 8, "avis", 4));
}
inline bool IsJpegXl(const uint8_t* d, size_t n) {
  return At(d, n, 0, "\xFF\x0A", 2) || (n >= 12 && At(d, n, 0, "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A", 12));
}
inline bool IsJpeg2000(const uint8_t* d, size_t n) {
  return At(d, n, 0, "\xFF\x4F\xFF\x51", 4) || (n >= 12 && At(d, n, 0, "\x00\x00\x00\x0CjP  \x0D\x0A\x87\x0A", 12));
}
inline bool IsBpg(const uint8_t* d, size_t n) { return At(d, n, 0, "BPG\xFB", 4); }
inline bool IsExr(const uint8_t* d, size_t n) { return At(d, n, 0, "\x76\x2F\x31\x01", 4); }
inline bool IsPsd(const uint8_t* d, size_t n) { return At(d, n, 0, "8BPS", 4); }
inline bool IsQoi(const uint8_t* d, size_t n) { return At(d, n, 0, "qoif", 4); }
inline bool IsDds(const uint8_t* d, size_t n) { return At(d, n, 0, "DDS ", 4); }
// JPEG XR: "II", 0xBC, version 0 or 1, at least 8 bytes.
inline bool IsJpegXr(const uint8_t* d, size_t n) {
  return d && n >= 8 && d[0] == 'I' && d[1] == 'I' && d[2] == 0xBC && d[3] < 2;
}
// Classic TIFF (BigTIFF is the platform codec's alone).
inline bool IsTiff(const uint8_t* d, size_t n) { return At(d, n, 0, "II\x2A\x00", 4) || At(d, n, 0, "MM\x00\x2A", 4); }

// The tests below read their first bytes unchecked: the caller has at least 8.
inline bool IsPnm(const uint8_t* d, size_t) {
  return d[0] == 'P' && d[1] >= '1' && d[1] <= '6' &&
         (d[2] == '\t' || d[2] == '\n' || d[2] == '\r' || d[2] == ' ' || d[2] == '#');
}
inline bool IsRadiance(const uint8_t* d, size_t n) {
  return (n >= 10 && At(d, n, 0, "#?RADIANCE", 10)) || At(d, n, 0, "#?RGBE", 6);
}
inline bool IsPcx(const uint8_t* d, size_t) {
  return d[0] == 0x0A && d[1] <= 5 && d[2] <= 1 && (d[3] == 1 || d[3] == 2 || d[3] == 4 || d[3] == 8);
}
inline bool IsGzip(const uint8_t* d, size_t) { return d[0] == 0x1F && d[1] == 0x8B; }

}  // namespace plat::formats::sig
