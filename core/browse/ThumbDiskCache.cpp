/*
 * Stores thumbnails on disk, one file per key, in subfolders of the user's cache directory. Put
 * writes a header, a JPEG and, for images with transparency, a compressed alpha plane; Get checks
 * the header against the key, decodes the JPEG and multiplies the alpha back in. Initialize has to
 * run before Get, Put or TrimToSize, which do nothing while g_cacheDir is empty. The size of the
 * cache is kept as a running total: a full scan sets it, Put adjusts it, and trimming or clearing
 * sets it anew.
 */
#include "core/browse/ThumbDiskCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/ThumbPixelMemory.h"
#include "core/decoders/JpegDecoder.h"
#include "platform/formats/ByteOrder.h"
#include "platform/fs/CaseFolding.h"

namespace pellcore::thumbdisk {

// Process-wide state.
std::wstring g_cacheDir;
std::once_flag g_initOnce;
// g_trackedBytes means something only while this is true. A scan stores the count first and then
// sets the flag with release order, so a reader that sees the flag with acquire order also sees
// the count.
std::atomic<bool> g_trackedValid{false};
std::atomic<uint64_t> g_trackedBytes{0};
// Serialises the scans that set the running total. TrackAdd does not take it and relies on atomic
// operations instead.
std::mutex g_trackedInitMutex;

namespace {

using plat::bytes::Le16;
using plat::bytes::Le32;
using plat::bytes::Le64;

constexpr const char* kTag = "thumb";
constexpr uint32_t kMagic = 0x48545650u;  // "PVTH"
// Set in the header of each file Put writes; Get reports a file without it as legacy.
constexpr uint16_t kFlagCurrent = 0x8000;
// The 24-byte header and at least one byte of JPEG.
constexpr uint64_t kMinFile = 25;
constexpr uint64_t kMaxFile = 4u * 1024 * 1024;
constexpr uint32_t kMaxSide = 2048;
constexpr int kQuality = 75;

// Holds 255 / a in 16.16 fixed point, rounded, to undo premultiplied alpha without a division per
// channel. Entry 0 stays 0, as there is no colour to recover. For a = 128 the entry is 130560,
// which turns a stored 64 into 128.
struct UnpremulTable {
  uint32_t v[256];
  constexpr UnpremulTable() : v{} {
    for (uint32_t a = 1; a < 256; ++a) v[a] = (255u * 65536u + a / 2) / a;
  }
};
constexpr UnpremulTable kUnpremul;
static_assert(kUnpremul.v[1] == 16711680 && kUnpremul.v[2] == 8355840 && kUnpremul.v[7] == 2387383 &&
              kUnpremul.v[255] == 65536);

struct ScanEntry {
  uint64_t accessTime = 0;
  uint64_t size = 0;
  std::wstring path;
};

// The Put helpers write the low byte first whatever the host's byte order, to match the Le readers
// used on the header.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Both key halves hash one byte sequence, fed piece by piece.
struct KeyHasher {
  // The halves differ in start value and multiplier, so inputs that collide in one are unlikely to
  // collide in the other. The first names the file and the second is stored inside it, which lets
  // a reader detect a clash of names.
  uint64_t h1 = 0xcbf29ce484222325ull;
  uint64_t h2 = 0x9e3779b97f4a7c15ull;
  void Byte(uint8_t b) {
    h1 = (h1 ^ b) * 0x100000001b3ull;
    h2 = (h2 ^ b) * 0xff51afd7ed558ccdull;
  }
  // Feeds a fixed number of bytes, low byte first. A change of width, or of the order of calls,
  // changes the keys, and files already cached are no longer found.
  void Le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) Byte(uint8_t(v >> (8 * i)));
  }
  // '/' and '\' are one separator; with foldCase A..Z fold to a..z (what tolower does in
  // the C locale).
  void Path(const std::wstring& path, bool foldCase) {
    for (wchar_t c : path) {
      uint32_t u = uint32_t(c);
      if (u == '/') u = '\\';
      else if (foldCase && u >= 'A' && u <= 'Z') u += 'a' - 'A';
      // Four bytes per character, whatever the width of wchar_t.
      Le(u, 4);
    }
  }
  ThumbKey Key() const { return {h1, h2}; }
};

// Takes HOME if it is set and not empty, else the user's entry in the password database. An empty
// result means no home was found.
std::string ResolveHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? size_t(hint) : 4096;
  int interrupts = 0;
  for (;;) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return {};
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.get(), size, &found);
    if (rc == ERANGE) {
      // The buffer doubles on ERANGE, from 4096 for instance, until a try with 1 MiB has failed
      // too.
      if (size >= (1u << 20)) return {};
      size *= 2;
      continue;
    }
    // Two interrupted calls are retried; a third gives up.
    if (rc == EINTR && interrupts++ < 2) continue;
    if (rc != 0 || !found || !found->pw_dir) return {};
    // pw_dir points into buf, so it is copied into the returned string before buf is freed.
    return found->pw_dir;
  }
}

// XDG cache folder when it is absolute, else the home's ".cache".
std::string CacheBase() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') return x;
  std::string home = ResolveHome();
  if (home.empty()) return {};
  return home + "/.cache";
}

// If no folder can be found or made, g_cacheDir stays empty, and that switches the cache off
// without an error.
void InitializeOnce() {
  const std::string base = CacheBase();
  if (!base.empty()) {
    const std::string folder = base + "/Pellora/Thumbs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat st;
    // The result of stat decides, not the error code of the creation, so a folder that already
    // exists is accepted.
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) g_cacheDir = PathToWide(folder);
  }
  perf::Log(kTag, "disk-cache init dir=%ls", g_cacheDir.c_str());
}

// Continues after short reads and interruptions. Returns false if the file ends before n bytes
// have arrived.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteAllMac(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Before the first scan there is nothing to adjust, as that scan will count the files on disk
// itself.
void TrackAdd(int64_t delta) {
  if (!g_trackedValid.load(std::memory_order_acquire) || delta == 0) return;
  if (delta > 0) {
    g_trackedBytes.fetch_add(uint64_t(delta), std::memory_order_relaxed);
    return;
  }
  const uint64_t sub = uint64_t(-delta);
  uint64_t cur = g_trackedBytes.load(std::memory_order_relaxed);
  // Stops at zero instead of wrapping: 100 tracked bytes less 150 gives 0. A failed exchange
  // reloads cur, and the new value is computed again from it.
  while (!g_trackedBytes.compare_exchange_weak(cur, cur > sub ? cur - sub : 0, std::memory_order_relaxed)) {
  }
}

bool EndsWithJpgNoCase(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".jpg") == 0;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The folders are closed on every way out, an exception (no memory) too.
// A writer's temporary file ("<name>.jpg.<thread>.tmp") this old is left by a process that
// ended before its rename: no writer takes a minute over one small file.
constexpr time_t kStaleTmpSeconds = 60;

bool EndsWithTmp(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && std::strcmp(name + n - 4, ".tmp") == 0;
}

// With sweptTmp, stale temporary files are removed on the way and counted there.
void ScanCache(uint64_t& total, uint64_t& count, std::vector<ScanEntry>* list, size_t* sweptTmp = nullptr) {
  // Cleared before the folder is checked, so a missing cache reports zero rather than the caller's
  // old values.
  total = 0;
  count = 0;
  const time_t staleBefore = time(nullptr) - kStaleTmpSeconds;
  if (g_cacheDir.empty()) return;
  const std::string root = WideToPath(g_cacheDir);
  const DirPtr top(opendir(root.c_str()));
  if (!top) return;
  while (dirent* e = readdir(top.get())) {
    if (e->d_name[0] == '.') continue;
    // Some file systems do not report a type. Those entries are tried as well, and opendir fails
    // on what is not a folder.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    const std::string sub = root + "/" + e->d_name;
    const DirPtr d(opendir(sub.c_str()));
    if (!d) continue;
    while (dirent* f = readdir(d.get())) {
      if (sweptTmp && EndsWithTmp(f->d_name)) {
        struct stat st;
        // Links are not followed and only regular files are removed. The age test spares the
        // temporary file of a writer that is still at work.
        if (fstatat(dirfd(d.get()), f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_mtime < staleBefore && unlinkat(dirfd(d.get()), f->d_name, 0) == 0)
          ++*sweptTmp;
        continue;
      }
      if (!EndsWithJpgNoCase(f->d_name)) continue;
      struct stat st;
      if (fstatat(dirfd(d.get()), f->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      total += uint64_t(st.st_size);
      ++count;
      if (list)
        list->push_back({FileTimeTicks(st.st_atim.tv_sec, st.st_atim.tv_nsec), uint64_t(st.st_size),
                         PathToWide(sub + "/" + f->d_name)});
    }
  }
}

// Inflates the plane and multiplies the decoded colour by it.
bool RestoreAlpha(ImageData& img, const uint8_t* z, size_t zSize, int& rc, const char*& why) {
  const size_t plane = size_t(img.width) * img.height;
  std::unique_ptr<uint8_t[]> alpha(new (std::nothrow) uint8_t[plane]);
  libdeflate_decompressor* d = alpha ? libdeflate_alloc_decompressor() : nullptr;
  if (!d) {
    rc = -1;
    why = "mem";
    return false;
  }
  // With no place given for the actual size, libdeflate succeeds only if the output fills the
  // plane exactly, so a stream that is too short or too long is refused.
  const libdeflate_result r = libdeflate_zlib_decompress(d, z, zSize, alpha.get(), plane, nullptr);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) {
    rc = int(r);
    why = "zlib";
    return false;
  }
  uint8_t* base = img.pixels.get();
  const uint32_t stride = img.stride ? img.stride : img.width * 4;
  for (uint32_t y = 0; y < img.height; ++y) {
    uint8_t* px = base + size_t(y) * stride;
    const uint8_t* ar = alpha.get() + size_t(y) * img.width;
    for (uint32_t x = 0; x < img.width; ++x, px += 4) {
      const uint32_t a = ar[x];
      if (a == 255) continue;
      // Rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 = 100. At alpha 0
      // the colour becomes 0, whatever fill the JPEG held.
      for (int c = 0; c < 3; ++c) px[c] = uint8_t((px[c] * a + 127) / 255);
      px[3] = uint8_t(a);
    }
  }
  return true;
}

// Layout: magic at 0, version at 4, flags at 6, second key half at 8, original width at 16 and
// height at 20. Version 2 is a JPEG alone, version 3 has an alpha plane after it. A different key
// half means another image owns this file name, which counts as a miss.
bool ReadHeaderMatches(const uint8_t* h, const ThumbKey& key, uint16_t& version) {
  if (Le32(h) != kMagic) return false;
  version = Le16(h + 4);
  if (version != 2 && version != 3) return false;
  return Le64(h + 8) == key.key2;
}

}  // namespace

// Converts Unix time to 100-nanosecond ticks since 1601, as in a Windows FILETIME. One second and
// 250 ns give 116444736010000002. Times before 1601 become 0, and the upper limit is the last
// second that fits whole into a signed 64-bit value.
uint64_t FileTimeTicks(int64_t seconds, int64_t nanoseconds) {
  if (seconds < -11644473600LL) return 0;
  if (seconds > 910692730084LL) return uint64_t(INT64_MAX);
  const int64_t ns = std::clamp<int64_t>(nanoseconds, 0, 999999999);
  return uint64_t(seconds * 10000000LL + 116444736000000000LL + ns / 100);
}

void Initialize() { std::call_once(g_initOnce, InitializeOnce); }

std::wstring CacheFolder() { return g_cacheDir; }

std::string HomeFolder() { return ResolveHome(); }

// Asks about the folder that holds the file. The part from "::" on is cut first, so
// "/a/b.zip::c/d.png" asks about "/a" and not about a folder inside the archive.
bool PathFoldsCase(const std::wstring& path) {
  std::wstring_view file(path);
  if (const size_t sep = file.find(L"::"); sep != std::wstring_view::npos) file = file.substr(0, sep);
  const size_t slash = file.rfind(L'/');
  if (slash == std::wstring_view::npos) return plat::FolderFoldsCase(".");
  // For a file directly under the root the text before the slash is empty, so "/" is passed
  // instead.
  return plat::FolderFoldsCase(WideToPath(slash == 0 ? std::wstring_view(L"/") : file.substr(0, slash)));
}

// Lowers A to Z only, and only before "::"; the name of an archive entry keeps its case.
std::wstring SameFileText(const std::wstring& path) {
  if (!PathFoldsCase(path)) return path;
  std::wstring out(path);
  const size_t end = std::min(out.find(L"::"), out.size());
  for (size_t i = 0; i < end; ++i)
    if (out[i] >= L'A' && out[i] <= L'Z') out[i] = wchar_t(out[i] - L'A' + L'a');
  return out;
}

// Time and size are part of the key, so an edited file gets a new key and its old thumbnail is no
// longer found. The old file stays on disk until a trim or clear removes it.
ThumbKey MakeKey(const std::wstring& path, uint64_t modTime, uint64_t size) {
  KeyHasher h;
  h.Path(path, PathFoldsCase(path));
  h.Le(modTime, 8);
  h.Le(size, 8);
  return h.Key();
}

ThumbKey MakeArchiveKey(const std::wstring& archivePath, uint64_t modTime, uint64_t size,
                        const std::wstring& entryName, uint32_t extra) {
  KeyHasher h;
  h.Path(archivePath, PathFoldsCase(archivePath));
  h.Le(modTime, 8);
  h.Le(size, 8);
  // Entry names are hashed with their case, since one archive can hold names that differ in case
  // alone.
  h.Path(entryName, false);
  h.Le(extra, 4);
  return h.Key();
}

// The top byte of key1 picks one of 256 subfolders: 0x0123456789abcdef gives
// "/01/0123456789abcdef.jpg" below the cache folder. ScanCache looks exactly one folder deep, so
// the two must change together.
std::wstring PathForKey(const ThumbKey& key) {
  if (g_cacheDir.empty() || key.IsZero()) return {};
  char name[40];
  std::snprintf(name, sizeof name, "/%02x/%016llx.jpg", unsigned(key.key1 >> 56),
                static_cast<unsigned long long>(key.key1));
  return g_cacheDir + Utf8ToWide(name);
}

// Returns false for a missing, damaged or foreign file alike. out and legacy are written only once
// the whole file has been accepted.
bool Get(const ThumbKey& key, ImageData& out, bool* legacy) {
  if (key.IsZero() || g_cacheDir.empty()) return false;
  const std::string path = WideToPath(PathForKey(key));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The size comes from the open descriptor, so it belongs to the file being read even if Put
  // renames a new one into place meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < kMinFile ||
      uint64_t(st.st_size) > kMaxFile) {
    close(fd);
    return false;
  }
  const size_t size = size_t(st.st_size);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  const bool read = buf && ReadFull(fd, buf.get(), size);
  close(fd);
  if (!read) return false;
  const uint8_t* d = buf.get();
  uint16_t version = 0;
  if (!ReadHeaderMatches(d, key, version)) return false;

  const bool v3 = version == 3;
  const int64_t t0 = QpcNow();
  auto reject = [&](const char* why, int rc) {
    if (v3)
      perf::Log(kTag, "disk-get alpha reject key=%016llx why=%s rc=%d",
                static_cast<unsigned long long>(key.key1), why, rc);
    return false;
  };
  // Version 2 layout: the JPEG runs from the end of the 24-byte header to the end of the file.
  size_t jpegOff = 24, jpegLen = size - 24, alphaLen = 0;
  if (v3) {
    if (size < 32) return reject("short", 0);
    const uint32_t jl = Le32(d + 24), al = Le32(d + 28);
    if (jl == 0 || al == 0) return reject("zero", 0);
    // Added in 64 bits so that two large lengths cannot wrap. An exact match also proves that both
    // parts lie inside the buffer.
    if (uint64_t(size) != 32ull + jl + al) return reject("size", 0);
    jpegOff = 32;
    jpegLen = jl;
    alphaLen = al;
  }
  const uint8_t* jpeg = d + jpegOff;
  {
    // Reads only the JPEG header, so that an image with a side over kMaxSide is turned away before
    // memory for its pixels is allocated.
    tjhandle tj = tjInitDecompress();
    if (!tj) return reject("mem", 0);
    int w = 0, h = 0, ss = 0, cs = 0;
    const int rc = tjDecompressHeader3(tj, jpeg, static_cast<unsigned long>(jpegLen), &w, &h, &ss, &cs);
    tjDestroy(tj);
    if (rc != 0 || w < 1 || h < 1 || uint32_t(w) > kMaxSide || uint32_t(h) > kMaxSide)
      return reject("dims", 0);
  }
  ImageData img;
  JpegTurboDecoder decoder;
  decoder.allocatePixels = &thumbmem::AllocateZeroed;
  if (!decoder.DecodeMemory(jpeg, jpegLen, 0, 0, ScaleMode::FullQuality, img, nullptr) || !img.Valid())
    return reject("jpeg", 0);
  if (v3) {
    int rc = 0;
    const char* why = "";
    if (!RestoreAlpha(img, jpeg + jpegLen, alphaLen, rc, why)) return reject(why, rc);
  }
  // Put stores no orientation, so the value is set to 1, upright in EXIF terms.
  img.orientation = 1;
  const uint32_t sw = Le32(d + 16), sh = Le32(d + 20);
  // The stored original size is believed only if it is at least as large as the thumbnail. For a
  // 256x192 thumbnail, 4000x3000 is kept, while 100x100 is replaced by 256x192.
  if (sw >= img.width && sh >= img.height) {
    img.originalWidth = sw;
    img.originalHeight = sh;
  } else {
    img.originalWidth = img.width;
    img.originalHeight = img.height;
  }
  if (legacy) *legacy = (Le16(d + 6) & kFlagCurrent) == 0;
  if (v3)
    perf::Log(kTag, "disk-get alpha key=%016llx %ux%u jpeg=%uB alpha=%uB %.2fms",
              static_cast<unsigned long long>(key.key1), img.width, img.height, unsigned(jpegLen),
              unsigned(alphaLen), QpcToMs(QpcNow() - t0));
  out = std::move(img);
  return true;
}

// Gives the original size from the first 24 bytes without decoding. The JPEG is not looked at, so
// true does not promise that Get will succeed.
bool PeekDims(const ThumbKey& key, uint32_t& width, uint32_t& height) {
  width = height = 0;
  if (key.IsZero() || g_cacheDir.empty()) return false;
  const std::string path = WideToPath(PathForKey(key));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[24];
  const bool read = ReadFull(fd, h, sizeof h);
  close(fd);
  uint16_t version = 0;
  if (!read || !ReadHeaderMatches(h, key, version)) return false;
  width = Le32(h + 16);
  height = Le32(h + 20);
  return width != 0 && height != 0;
}

bool EncodeJpegBgra(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride,
                    std::vector<uint8_t>& out, int quality) {
  // The width limit keeps width * 4, the length of a packed row, within an int.
  if (!pixels || width == 0 || height == 0 || width > INT32_MAX / 4 || height > INT32_MAX) return false;
  tjhandle tj = tjInitCompress();
  if (!tj) return false;
  // Starts as null so that TurboJPEG allocates the output itself. The buffer must therefore go
  // back through tjFree, after a failure too.
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(tj, pixels, int(width), int(stride), int(height), TJPF_BGRA, &buf, &len,
                             TJSAMP_420, quality, TJFLAG_FASTDCT);
  const bool ok = rc == 0 && buf && len > 0;
  if (ok) out.assign(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  return ok;
}

bool Put(const ThumbKey& key, const ImageData& image) {
  if (key.IsZero() || g_cacheDir.empty() || !image.pixels || image.width == 0 || image.height == 0)
    return false;
  const uint32_t w = image.width, h = image.height;
  const uint32_t rowStep = image.stride ? image.stride : w * 4;
  const uint8_t* src = image.pixels.get();
  // The first pixel that is not opaque ends the search. An opaque image is encoded straight from
  // its own pixels, with no working copy.
  bool hasAlpha = false;
  if (w <= kMaxSide && h <= kMaxSide) {
    for (uint32_t y = 0; y < h && !hasAlpha; ++y) {
      const uint8_t* px = src + size_t(y) * rowStep;
      for (uint32_t x = 0; x < w; ++x)
        if (px[x * 4 + 3] != 255) {
          hasAlpha = true;
          break;
        }
    }
  }

  std::vector<uint8_t> jpeg, zalpha;
  double jpgMs = 0, zlibMs = 0;
  if (!hasAlpha) {
    if (!EncodeJpegBgra(src, w, h, image.stride, jpeg, kQuality)) return false;
  } else {
    auto fail = [&](const char* why) {
      perf::Log(kTag, "disk-put alpha fail key=%016llx why=%s", static_cast<unsigned long long>(key.key1), why);
      return false;
    };
    const size_t n = size_t(w) * h;
    // work receives the colours without premultiplication and fully opaque, for the JPEG; plane
    // receives the alpha values, for zlib.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[n * 4]);
    std::unique_ptr<uint8_t[]> plane(new (std::nothrow) uint8_t[n]);
    if (!work || !plane) return fail("mem");
    uint64_t sb = 0, sg = 0, sr = 0, sa = 0;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* px = src + size_t(y) * rowStep;
      uint8_t* wp = work.get() + size_t(y) * w * 4;
      uint8_t* ap = plane.get() + size_t(y) * w;
      for (uint32_t x = 0; x < w; ++x, px += 4, wp += 4) {
        const uint32_t a = px[3];
        ap[x] = uint8_t(a);
        if (a == 255) {
          wp[0] = px[0];
          wp[1] = px[1];
          wp[2] = px[2];
        } else if (a != 0) {
          // Adding 32768 rounds the 16.16 product. Even 255 times the largest table entry,
          // 16711680, plus that half fits in 32 bits; the minimum caps a colour that exceeds its
          // alpha.
          for (int c = 0; c < 3; ++c)
            wp[c] = uint8_t(std::min<uint32_t>(255, (px[c] * kUnpremul.v[a] + 32768) >> 16));
        }
        wp[3] = 255;
        // The sums take the premultiplied colours, so a pixel counts towards the mean in
        // proportion to its alpha. With 64 at alpha 128 and 255 at alpha 255, the mean is (319 *
        // 255 + 191) / 383 = 212.
        if (a > 0) {
          sb += px[0];
          sg += px[1];
          sr += px[2];
          sa += a;
        }
      }
    }
    // Fully transparent pixels take the mean colour so the JPEG has no hard edges there.
    auto mean = [&](uint64_t s) -> uint8_t {
      return sa == 0 ? 0 : uint8_t(std::min<uint64_t>(255, (s * 255 + sa / 2) / sa));
    };
    const uint8_t mb = mean(sb), mg = mean(sg), mr = mean(sr);
    // Needs a second pass because the mean is known only after the first. That pass left the
    // colour bytes of these pixels unset.
    for (size_t i = 0; i < n; ++i)
      if (plane[i] == 0) {
        work[i * 4] = mb;
        work[i * 4 + 1] = mg;
        work[i * 4 + 2] = mr;
      }
    int64_t t0 = QpcNow();
    if (!EncodeJpegBgra(work.get(), w, h, w * 4, jpeg, kQuality)) return fail("jpeg");
    jpgMs = QpcToMs(QpcNow() - t0);
    t0 = QpcNow();
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    if (!c) return fail("mem");
    const size_t bound = libdeflate_zlib_compress_bound(c, n);
    // Caught here so that the compressor is freed when memory runs out.
    try {
      zalpha.resize(bound);
    } catch (const std::bad_alloc&) {
      libdeflate_free_compressor(c);
      return fail("mem");
    }
    const size_t zn = libdeflate_zlib_compress(c, plane.get(), n, zalpha.data(), bound);
    libdeflate_free_compressor(c);
    if (zn == 0) return fail("zlib");
    zalpha.resize(zn);
    zlibMs = QpcToMs(QpcNow() - t0);
    const uint64_t total = 32ull + jpeg.size() + zalpha.size();
    // Get refuses files above this size, so one is not written in the first place.
    if (total > kMaxFile) {
      perf::Log(kTag, "disk-put alpha fail key=%016llx why=big bytes=%llu",
                static_cast<unsigned long long>(key.key1), static_cast<unsigned long long>(total));
      return false;
    }
  }

  const std::string finalPath = WideToPath(PathForKey(key));
  {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(finalPath).parent_path(), ec);
  }
  // Read before the rename replaces the old file, so that only the difference in size is added to
  // the running total.
  uint64_t oldSize = 0;
  if (g_trackedValid.load(std::memory_order_acquire)) {
    struct stat st;
    if (stat(finalPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) oldSize = uint64_t(st.st_size);
  }
  char suffix[32];
  // The thread id keeps two threads that write the same key out of each other's temporary file.
  std::snprintf(suffix, sizeof suffix, ".%llu.tmp", static_cast<unsigned long long>(gettid()));
  const std::string tmp = finalPath + suffix;
  // The temporary file sits in the same folder as the final one, so the rename is atomic: a reader
  // sees the old file or the whole new one, not a part.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint8_t head[32];
  PutU32(head, kMagic);
  PutU16(head + 4, hasAlpha ? 3 : 2);
  PutU16(head + 6, kFlagCurrent);
  PutU64(head + 8, key.key2);
  PutU32(head + 16, image.originalWidth ? image.originalWidth : w);
  PutU32(head + 20, image.originalHeight ? image.originalHeight : h);
  // These two lengths are filled in each time but written for version 3 only; version 2 stops
  // after 24 bytes.
  PutU32(head + 24, uint32_t(jpeg.size()));
  PutU32(head + 28, uint32_t(zalpha.size()));
  bool ok = WriteAllMac(fd, head, hasAlpha ? 32 : 24) && WriteAllMac(fd, jpeg.data(), jpeg.size());
  if (ok && hasAlpha) ok = WriteAllMac(fd, zalpha.data(), zalpha.size());
  // Some file systems report a failed write only at close, so its result counts before the rename.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), finalPath.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  const uint64_t newSize = (hasAlpha ? 32 : 24) + jpeg.size() + zalpha.size();
  // Signed, as a replacement may be smaller: 7000 bytes over 9000 subtracts 2000.
  TrackAdd(int64_t(newSize) - int64_t(oldSize));
  if (hasAlpha)
    perf::Log(kTag, "disk-put alpha key=%016llx %ux%u jpeg=%zuB alpha=%zuB jpg=%.2fms zlib=%.2fms",
              static_cast<unsigned long long>(key.key1), w, h, jpeg.size(), zalpha.size(), jpgMs, zlibMs);
  return true;
}

namespace {

// The caller must hold g_trackedInitMutex. Sweeps stale temporary files, then deletes the least
// recently accessed thumbnails until the total is within limit.
void TrimLocked(uint64_t limit) {
  uint64_t total = 0, count = 0;
  std::vector<ScanEntry> list;
  size_t swept = 0;
  ScanCache(total, count, &list, &swept);
  if (swept) perf::Log(kTag, "disk-cache trim swept tmp=%zu", swept);
  if (total > limit) {
    std::sort(list.begin(), list.end(),
              [](const ScanEntry& a, const ScanEntry& b) { return a.accessTime < b.accessTime; });
    size_t deleted = 0;
    for (const ScanEntry& e : list) {
      if (total <= limit) break;
      // A file that cannot be deleted stays in the total, and the loop goes on to the next one.
      if (unlink(WideToPath(e.path).c_str()) == 0) {
        total = total > e.size ? total - e.size : 0;
        ++deleted;
      }
    }
    perf::Log(kTag, "disk-cache trim deleted=%zu remain=%lluMB", deleted,
              static_cast<unsigned long long>(total >> 20));
  }
  g_trackedBytes.store(total, std::memory_order_relaxed);
  g_trackedValid.store(true, std::memory_order_release);
}

}  // namespace

void TrimToSize(uint64_t limit) noexcept {
  if (g_cacheDir.empty()) return;
  std::lock_guard<std::mutex> lock(g_trackedInitMutex);
  // The first thumbnail worker trims before it takes a task: no memory for the scan skips the
  // trim, and the bytes are counted again when next asked.
  try {
    TrimLocked(limit);
  } catch (...) {
    g_trackedValid.store(false, std::memory_order_release);
  }
}

// Deletes the .jpg files only; subfolders and temporary files remain. What could not be deleted is
// still counted in the new total.
void ClearAll() {
  Initialize();
  if (g_cacheDir.empty()) return;
  std::lock_guard<std::mutex> lock(g_trackedInitMutex);
  uint64_t total = 0, count = 0;
  std::vector<ScanEntry> list;
  ScanCache(total, count, &list);
  for (const ScanEntry& e : list)
    if (unlink(WideToPath(e.path).c_str()) == 0) total = total > e.size ? total - e.size : 0;
  g_trackedBytes.store(total, std::memory_order_relaxed);
  g_trackedValid.store(true, std::memory_order_release);
  perf::Log(kTag, "disk-cache clear-all entries=%zu", list.size());
}

uint64_t CurrentBytes() {
  Initialize();
  if (!g_trackedValid.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_trackedInitMutex);
    // Checked again under the lock, as another thread may have finished the scan while this one
    // waited.
    if (!g_trackedValid.load(std::memory_order_acquire)) {
      const int64_t t0 = QpcNow();
      uint64_t total = 0, count = 0;
      ScanCache(total, count, nullptr);
      g_trackedBytes.store(total, std::memory_order_relaxed);
      g_trackedValid.store(true, std::memory_order_release);
      perf::Log(kTag, "disk-cache first scan %.1f ms files=%zu bytes=%lluMB tid=%llu", QpcToMs(QpcNow() - t0),
                size_t(count), static_cast<unsigned long long>(total >> 20),
                static_cast<unsigned long long>(gettid()));
    }
  }
  return g_trackedBytes.load(std::memory_order_relaxed);
}

// Does not scan or wait for the lock, so it returns false and leaves out alone until a scan has
// set the total.
bool TryCurrentBytes(uint64_t& out) {
  if (!g_trackedValid.load(std::memory_order_acquire)) return false;
  out = g_trackedBytes.load(std::memory_order_relaxed);
  return true;
}

// Walks the disk on each call and neither reads nor updates the running total. Does not call
// Initialize, so before that it returns 0.
uint64_t GetTotalBytes() {
  uint64_t total = 0, count = 0;
  ScanCache(total, count, nullptr);
  return total;
}

uint64_t GetEntryCount() {
  uint64_t total = 0, count = 0;
  ScanCache(total, count, nullptr);
  return count;
}

}  // namespace pellcore::thumbdisk
