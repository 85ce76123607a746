// Getting the bytes of a source into memory. A source is a plain file path or an
// archive-entry path: the archive's path, "::" and the entry's name inside it. Plain files
// are read whole in bounded pieces that a cancellation token can stop between; archive
// entries come from the engine's read-ahead ring or from a leased archive of the pool.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Pellcore.h"

namespace pellcore {

// The text contains "::" (either side may be empty).
bool IsVirtualPath(std::wstring_view path);

// Whether a path with "::" names an archive entry: no file has the whole path as its name,
// and the part before the first "::" is a regular file. A real file named "a::b.jpg" is that
// file.
bool IsArchiveEntryPath(std::wstring_view path);

// Splits at the first "::". False without one (outputs untouched); with one, both outputs
// are written and the result is true only when neither is empty.
bool ParseVirtualPath(std::wstring_view path, std::wstring& archivePath, std::wstring& entryName);

// A regular file of 1 byte to 2 GiB (the limit ReadFileToMemory keeps), opened close-on-exec;
// its descriptor and size, else -1. The caller closes it.
int OpenSourceFile(const std::wstring& path, int64_t& size);

// Reads a regular file of 1 byte to 2 GiB whole. On false, out may hold part of the file.
bool ReadFileToMemory(const std::wstring& path, std::vector<uint8_t>& out,
                      double* readMs = nullptr, const CancelToken* token = nullptr);

// Reads a plain file or an archive entry. listIndex is the entry's index in the engine's
// navigation list (negative = none), the read-ahead ring's key. A null source means the
// process default; a source's null pool or ring means none. out is untouched on false.
bool ReadSourceToMemory(const std::wstring& path, int listIndex, SourceBuffer& out,
                        double* readMs = nullptr, double* extractMs = nullptr,
                        const CancelToken* token = nullptr, const ArchiveSource* source = nullptr);

// The process defaults used when a caller names no source.
void SetArchiveSource(pellarc::ArchivePool* pool, ArchiveReadAhead* ring);
// An engine makes its pair the default, and later withdraws it without clearing a default
// that another engine installed since.
void RegisterEngineArchiveSource(const ArchiveSource& source);
void UnregisterEngineArchiveSource(const ArchiveSource& source);

// Wakes threads waiting on the source's ring (the default ring for a null source).
void WakeArchiveRingConsumers(const ArchiveSource* source);

// Called after every piece of a plain-file read with the bytes read so far.
void SetReadPieceHookForTesting(void (*hook)(void* ctx, uint64_t bytesRead), void* ctx);
// Replaces the 2 GiB limit of a source read (0 restores it), so the limit's edge can be
// shown without a 2 GiB buffer.
void SetSourceSizeLimitForTesting(int64_t bytes);

}  // namespace pellcore
