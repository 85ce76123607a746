// On-disk store of small decoded images (strip thumbnails, index thumbnails): one file per
// key below the user's cache folder, a baseline JPEG of the colour plus, for images with
// transparency, a zlib alpha plane. Get, PeekDims and Put take no lock and may run on any
// number of threads at once; a writer renames a complete temporary file over the old one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Pellcore.h"

namespace pellcore::thumbdisk {

// key1 names the file, key2 is stored in it and checked on every read. {0, 0} is no key.
struct ThumbKey {
  uint64_t key1 = 0;
  uint64_t key2 = 0;
  bool IsZero() const { return key1 == 0 && key2 == 0; }
  bool operator==(const ThumbKey&) const = default;
};

// Once per process: finds and creates the cache folder. Until it succeeds every other
// call (apart from ClearAll and CurrentBytes, which call it) fails quietly.
void Initialize();

// Time in 100-ns ticks since 1601-01-01 UTC, size in bytes. '/' versus '\' does not change
// the key; the case of A..Z does not change it where the file system folds case
// (PathFoldsCase), so files whose names differ only in case keep keys of their own
// elsewhere. An archive's entry names keep their case.
ThumbKey MakeKey(const std::wstring& path, uint64_t modTime, uint64_t size);
ThumbKey MakeArchiveKey(const std::wstring& archivePath, uint64_t modTime, uint64_t size,
                        const std::wstring& entryName, uint32_t extra);

// Whether the folder holding path (an archive entry's archive) folds the case of names.
bool PathFoldsCase(const std::wstring& path);
// The text two spellings of one file share: A..Z folded to a..z where PathFoldsCase holds
// (an archive entry's name after "::" keeps its case), else the path itself.
std::wstring SameFileText(const std::wstring& path);

// legacy (may be null) is set when the file was written without the current writer's flag.
bool Get(const ThumbKey& key, ImageData& out, bool* legacy);
// The source size stored in the header, without decoding; false (and 0 x 0) on a miss.
bool PeekDims(const ThumbKey& key, uint32_t& width, uint32_t& height);
bool Put(const ThumbKey& key, const ImageData& image);
// Baseline 4:2:0 JPEG of BGRA pixels, the alpha byte ignored; stride 0 means width * 4.
bool EncodeJpegBgra(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride,
                    std::vector<uint8_t>& out, int quality);

// Deletes least recently accessed files until the total is at most limit bytes.
void TrimToSize(uint64_t limit) noexcept;
void ClearAll();
// Tracked total of all cache files; the first call scans the folder.
uint64_t CurrentBytes();
// The tracked total only once a scan, trim or clear has made it known.
bool TryCurrentBytes(uint64_t& out);
// Fresh scans; they leave the tracked total alone.
uint64_t GetTotalBytes();
uint64_t GetEntryCount();

// A file time as 100-ns ticks since 1601-01-01 UTC, clamped to 0 .. 2^63 - 1.
uint64_t FileTimeTicks(int64_t seconds, int64_t nanoseconds);

// The user's home: HOME when set and not empty, else the password database's entry of the
// real user; empty without either.
std::string HomeFolder();

// The cache folder, empty while the cache is off.
std::wstring CacheFolder();
// The file of a key; empty while the cache is off or for the zero key.
std::wstring PathForKey(const ThumbKey& key);

}  // namespace pellcore::thumbdisk
