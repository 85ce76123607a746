// Inside the archive facade: the backend interface, the three backends and the functions
// they share. Not for callers outside arc/ (tests and fuzz targets aside).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "arc/Archive.h"

struct tq_archive;
struct tq_open_options;

namespace pellarc::detail {

// One archive as a reader sees it.
class IBackend {
 public:
  virtual ~IBackend() = default;
  virtual ArcResult Open(const std::wstring& path, const wchar_t* password, ExtractStats* stats) = 0;
  virtual ArcResult OpenMemory(const uint8_t* data, size_t size, const wchar_t* password, ExtractStats* stats) {
    return ArcResult::NotAvailable;
  }
  virtual void Close() = 0;
  virtual bool IsSolid() const { return false; }
  virtual bool IsEncrypted() const = 0;
  virtual size_t EntryCount() const = 0;
  // Valid for positions below EntryCount.
  virtual const EntryInfo& Entry(size_t position) const = 0;
  virtual void SetPassword(const wchar_t* password) {}
  virtual ArcResult Extract(unsigned index, Buffer& out, ExtractStats* stats) = 0;
};

// Over the archiver library's C interface: every format the library reads.
class TqlBackend final : public IBackend {
 public:
  TqlBackend() = default;
  ~TqlBackend() override;
  TqlBackend(const TqlBackend&) = delete;
  TqlBackend& operator=(const TqlBackend&) = delete;

  ArcResult Open(const std::wstring& path, const wchar_t* password, ExtractStats* stats) override;
  ArcResult OpenMemory(const uint8_t* data, size_t size, const wchar_t* password, ExtractStats* stats) override;
  void Close() override;
  bool IsSolid() const override { return solid_; }
  bool IsEncrypted() const override { return encrypted_; }
  size_t EntryCount() const override { return entries_.size(); }
  const EntryInfo& Entry(size_t position) const override { return entries_[position]; }
  void SetPassword(const wchar_t* password) override;
  ArcResult Extract(unsigned index, Buffer& out, ExtractStats* stats) override;
  // indices sorted ascending; one library pass for all of them.
  ArcResult ExtractBatchSorted(const unsigned* indices, size_t count,
                               const std::function<bool(unsigned, Buffer&&)>& sink, ExtractStats* stats);

 private:
  struct Handle;
  using OpenCall = std::function<int32_t(const tq_open_options& options, tq_archive** archive)>;
  // The password to UTF-8 for `open` (wiped after), then the archive taken over or the result mapped.
  ArcResult OpenWith(const wchar_t* password, ExtractStats* stats, const OpenCall& open);
  ArcResult Opened(tq_archive* archive, bool passwordGiven, double startMs, ExtractStats* stats);
  void BuildEntries(ExtractStats* stats);

  Handle* handle_ = nullptr;
  std::vector<EntryInfo> entries_;
  bool solid_ = false;
  bool encrypted_ = false;
};

// Methods and sizes of the library's items that extraction refuses before reading.
constexpr uint64_t kMaxEntryBytes = 0x40000000;  // 1 GiB
constexpr uint64_t kMaxRatio = 2000;
// The method text names a method whose expansion ratio is bounded.
bool RatioBounded(const char* method);
// Library result to facade result: at open, and after extraction.
ArcResult MapOpenResult(int32_t result, bool passwordGiven);
ArcResult MapResult(int32_t result, bool passwordGiven, bool extracting);
// Lenient UTF-8 decoding: a broken sequence becomes one U+FFFD per byte.
std::wstring Utf8ToWide(std::string_view text);
// Wide to UTF-8; out-of-range values and surrogates become U+FFFD.
std::string ToUtf8(std::wstring_view text);

// The own readers' common state: the whole file in memory.
class OwnReader : public IBackend {
 public:
  struct Item {
    uint64_t dataOffset = 0;
    uint64_t packedSize = 0;
    uint64_t unpackedSize = 0;
    uint8_t method = 0;
    bool encrypted = false;
  };
  // Reads the whole file, then walks it; the password is never used.
  ArcResult Open(const std::wstring& path, const wchar_t* password, ExtractStats* stats) override;
  void Close() override;
  bool IsEncrypted() const override { return encrypted_; }
  size_t EntryCount() const override { return entries_.size(); }
  const EntryInfo& Entry(size_t position) const override { return entries_[position]; }
  ArcResult Extract(unsigned index, Buffer& out, ExtractStats* stats) override;

 protected:
  // Lists what the bytes hold, stopping at the first record it cannot read.
  virtual void Walk() = 0;
  // Reads the file; 5 when it cannot be read.
  ArcResult Load(const std::wstring& path, ExtractStats* stats);
  void List(const std::wstring& name, const Item& item);
  ArcResult Listed(double startMs, ExtractStats* stats) const;
  virtual uint8_t DeflateMethod() const = 0;

  std::vector<uint8_t> bytes_;
  std::vector<EntryInfo> entries_;
  std::vector<Item> items_;
  bool encrypted_ = false;
};

class AlzBackend final : public OwnReader {
 public:
  // 1 the archive mark, 2 another record mark of the format, 0 anything else.
  static int ClassifyHead(const uint8_t* head);
  // The archiver library may be given the file: no record claims sizes that wrap around.
  static bool PreflightSafe(const std::wstring& path);

 private:
  void Walk() override;
  uint8_t DeflateMethod() const override { return 2; }
};

class EggBackend final : public OwnReader {
 private:
  void Walk() override;
  uint8_t DeflateMethod() const override { return 1; }
};

// Read-only descriptor of a regular file (never blocks on a pipe or device), or -1.
int OpenRegularFileRead(const std::wstring& path, uint64_t* size);
std::string ArcWideToUtf8(std::wstring_view text);
// Whole file of 1 byte to 2 GiB.
bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& bytes);
// Bytes in encoding (an iconv name) to wide text; a bad byte becomes U+FFFD.
std::wstring MbToWide(const char* bytes, int length, const char* encoding);
bool HasDotDotSegment(std::wstring_view name);
// Raw deflate of exactly outSize bytes, under the size and ratio limits.
bool InflateRaw(const uint8_t* src, size_t srcSize, uint64_t outSize, Buffer& out);
double NowMs();

// A backend call in flight, for OldestPendingBackendCallMs.
class PendingCall {
 public:
  PendingCall();
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

 private:
  int slot_ = -1;
};

bool AskPassword(const std::wstring& archivePath, int attempt, std::wstring& password);
// Test hooks: the stall before the first library open ("PELLORA_ARC_STALL_MS") and the pool
// opens still to fail ("PELLORA_ARCPOOL_THROW"); each read once per process.
int InjectedStallMs();
// True when this pool open is to fail (the count is used up atomically).
bool TakeInjectedPoolFailure();
// Overwrites every character before emptying.
void Wipe(std::wstring& text);
void Wipe(std::string& text);

}  // namespace pellarc::detail
