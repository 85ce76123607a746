// The archive facade: the image side's only road into archives. Records that cross its
// boundary and the handle on one open archive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pellarc {

// Result of every open and extract operation.
enum class ArcResult : uint8_t {
  Ok = 0,
  NeedPassword = 1,   // a password is needed and none was given, or the user declined
  WrongPassword = 2,  // the given or supplied passwords were refused
  Failed = 3,         // damaged data, over a size or ratio limit, a folder entry
  NotArchive = 4,     // not an archive the backends read, or an unsupported method
  Error = 5,          // nothing open, index out of range, cannot open or read, out of memory
  Cancelled = 6,      // the caller's probe or sink, or the library, cancelled
  NotAvailable = 7,   // the operation is not available here
};

// One listed file entry. Folders, macOS metadata items and names with a ".." segment are
// never listed.
struct EntryInfo {
  uint32_t index = 0;          // the backend's item number, as Extract takes it
  std::wstring name;           // path inside the archive, '\\' separators
  uint64_t size = 0;           // unpacked bytes
  uint64_t packedSize = 0;
  uint64_t modifiedTime = 0;   // 100-ns ticks since 1601-01-01 UTC; 0 = none
  bool encrypted = false;
};

// Bytes of an extracted entry; copies share them, and the deleter is whoever made them.
struct Buffer {
  std::shared_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Caller-owned counters that open and extract operations add to (never reset).
struct ExtractStats {
  double openMs = 0.0;
  double listingMs = 0.0;
  double extractMs = 0.0;
  uint64_t extractedBytes = 0;
};

// A caller's way to give up while the pool waits: fn(ctx) true = give up; a null fn never
// cancels.
struct CancelProbe {
  bool (*fn)(const void* ctx) = nullptr;
  const void* ctx = nullptr;
};

// A handle on at most one open archive; one thread uses it at a time.
class Archive {
 public:
  Archive();
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // password may be null or empty. With askPassword the process-wide provider is asked when
  // the archive refuses, and an encrypted entry proves the password before the open counts.
  ArcResult Open(const std::wstring& path, const wchar_t* password, ExtractStats* stats, bool askPassword);
  // data stays alive and unchanged while the handle is open. Never asks for passwords.
  ArcResult OpenFromMemory(const uint8_t* data, size_t size, const wchar_t* password, ExtractStats* stats);
  void Close();

  bool IsOpen() const;
  bool IsSolid() const;
  bool IsEncrypted() const;
  size_t EntryCount() const;
  // The entry at a list position; an empty entry for a position out of range.
  const EntryInfo& Entry(size_t position) const;
  // List position of the first entry with exactly this name ('\\' separators), or -1.
  int FindEntry(std::wstring_view name) const;
  // The password that opened the archive (empty when none).
  const std::wstring& EffectivePassword() const;

  // The whole entry with the backend item number index (EntryInfo::index).
  ArcResult Extract(unsigned index, Buffer& out, ExtractStats* stats);
  // At most maxBytes from the start of an entry of an on-disk ZIP; NotAvailable elsewhere,
  // and the caller then extracts the whole entry.
  ArcResult ExtractHead(unsigned index, size_t maxBytes, Buffer& out);
  // Every index in ascending order to sink (duplicates too); a sink answering false cancels.
  ArcResult ExtractBatch(std::span<const unsigned> indices, const std::function<bool(unsigned, Buffer&&)>& sink,
                         ExtractStats* stats);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The host's password question: fill password and answer true to have it tried; false means
// the user declined. attempt counts from 0. An empty function removes the provider.
using PasswordProvider = std::function<bool(const std::wstring& archivePath, int attempt, std::wstring& password)>;
void SetPasswordProvider(PasswordProvider provider);

// For a host's watchdog: milliseconds since the oldest backend call still running started
// (0 when none), the number running and the number that found no free slot.
double OldestPendingBackendCallMs(int* pending, int* overflow);

}  // namespace pellarc
