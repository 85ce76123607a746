/*
 * Opens one archive at a time through an interchangeable backend and passes listing and extraction
 * on to it. An open from disk looks at the head of the file, tries the archiver library and falls
 * back to an own reader for two formats; password questions and a probe extraction that tests the
 * answer may come in between. Only a backend that got through all this is installed, so a failed
 * open leaves the handle closed. Opens and extractions run under a PendingCall, which keeps their
 * start times in a table of atomics that another thread can read.
 */
#include "arc/Archive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "arc/ArchiveBackend.h"
#include "arc/ZipHeadReader.h"
#include "platform/fs/PathExtension.h"

namespace pellarc {
namespace {

std::mutex g_passwordMutex;
PasswordProvider g_passwordProvider;

// A slot holds the start time of a running call, 0 when free. Calls that find all 32 taken still
// run and are only counted in g_pendingOverflow, which never goes down.
constexpr int kPendingSlots = 32;
std::atomic<uint64_t> g_pendingStartUs[kPendingSlots];
std::atomic<int> g_pendingOverflow{0};

uint64_t NowUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1000;
}

// AlzBackend::ClassifyHead of the file's first four bytes; 0 when there are fewer.
int HeadClass(const std::wstring& path) {
  const int fd = detail::OpenRegularFileRead(path, nullptr);
  if (fd < 0) return 0;
  uint8_t head[4];
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == 4 ? detail::AlzBackend::ClassifyHead(head) : 0;
}

bool IsPasswordRefusal(ArcResult r) { return r == ArcResult::NeedPassword || r == ArcResult::WrongPassword; }

}  // namespace

namespace detail {

PendingCall::PendingCall() {
  // The low bit is set so that a start time is never 0, the mark of a free slot. This can put the
  // start one microsecond ahead of the clock: 1000 becomes 1001.
  const uint64_t t = NowUs() | 1;
  for (int i = 0; i < kPendingSlots; ++i) {
    uint64_t expected = 0;
    // The plain load passes over taken slots cheaply; the compare-exchange decides when two
    // threads want the same free one, and the loser moves on to the next.
    if (g_pendingStartUs[i].load(std::memory_order_relaxed) == 0 &&
        g_pendingStartUs[i].compare_exchange_strong(expected, t, std::memory_order_acq_rel)) {
      slot_ = i;
      return;
    }
  }
  g_pendingOverflow.fetch_add(1, std::memory_order_relaxed);
}

PendingCall::~PendingCall() {
  if (slot_ >= 0) g_pendingStartUs[slot_].store(0, std::memory_order_release);
}

bool AskPassword(const std::wstring& archivePath, int attempt, std::wstring& password) {
  PasswordProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_passwordMutex);
    // Copied under the lock and called outside it, so a question that stays open for long does not
    // hold the mutex and the callback may itself call SetPasswordProvider.
    provider = g_passwordProvider;
  }
  if (!provider) return false;
  return provider(archivePath, attempt, password);
}

}  // namespace detail

void SetPasswordProvider(PasswordProvider provider) {
  // Outlives the lock below, so the old provider and whatever it captured are destroyed with the
  // mutex free.
  PasswordProvider old;
  {
    std::lock_guard<std::mutex> lock(g_passwordMutex);
    old = std::move(g_passwordProvider);
    g_passwordProvider = std::move(provider);
  }
}

double OldestPendingBackendCallMs(int* pending, int* overflow) {
  const uint64_t now = NowUs();
  int count = 0;
  uint64_t oldest = 0;
  for (auto& slot : g_pendingStartUs) {
    const uint64_t v = slot.load(std::memory_order_acquire);
    if (v == 0) continue;
    ++count;
    if (oldest == 0 || v < oldest) oldest = v;
  }
  if (pending) *pending = count;
  if (overflow) *overflow = g_pendingOverflow.load(std::memory_order_relaxed);
  // With now at 5000 and calls started at 2001 and 4001 the answer is (5000 - 2001) / 1000 = 2.999
  // ms. The comparison keeps the unsigned difference from wrapping when a start lies after now.
  return count > 0 && oldest < now ? static_cast<double>(now - oldest) / 1000.0 : 0.0;
}

struct Archive::Impl {
  std::unique_ptr<detail::IBackend> backend;
  std::unordered_map<std::wstring, int> names;
  std::wstring password;
  EntryInfo empty;
  std::wstring path;
  std::unique_ptr<detail::ZipHeadReader> head;
  bool headTried = false;

  Impl() { names.max_load_factor(1.0f); }
  ~Impl() { detail::Wipe(password); }

  void BuildNameMap() {
    names.clear();
    if (!backend) return;
    const size_t n = backend->EntryCount();
    names.reserve(n);
    // emplace keeps the first entry when a name occurs twice: positions 3 and 8 with one name give
    // 3.
    for (size_t i = 0; i < n; ++i) names.emplace(backend->Entry(i).name, static_cast<int>(i));
  }

  // Takes over the backend and the password; workingPassword comes back empty, the previous
  // password overwritten on the way. The name map is built last because it reads the installed
  // backend.
  void Install(std::unique_ptr<detail::IBackend> b, std::wstring& workingPassword, const std::wstring& p) {
    backend = std::move(b);
    password.swap(workingPassword);
    detail::Wipe(workingPassword);
    path = p;
    BuildNameMap();
  }

  // Extracts the probe entry until a password decodes it; 0 when proven.
  ArcResult Probe(detail::IBackend& b, const std::wstring& archivePath, std::wstring& workingPassword);
};

Archive::Archive() : impl_(std::make_unique<Impl>()) {}
Archive::~Archive() { Close(); }

void Archive::Close() {
  Impl& im = *impl_;
  if (im.backend) {
    im.backend->Close();
    im.backend.reset();
  }
  if (!im.names.empty()) {
    // The swap gives back the bucket memory that clear() would keep; it also exchanges the load
    // factor, which is then set again.
    std::unordered_map<std::wstring, int>().swap(im.names);
    im.names.max_load_factor(1.0f);
  }
  im.head.reset();
  im.headTried = false;
  im.path.clear();
  detail::Wipe(im.password);
}

bool Archive::IsOpen() const { return impl_->backend != nullptr; }
bool Archive::IsSolid() const { return impl_->backend && impl_->backend->IsSolid(); }
bool Archive::IsEncrypted() const { return impl_->backend && impl_->backend->IsEncrypted(); }
size_t Archive::EntryCount() const { return impl_->backend ? impl_->backend->EntryCount() : 0; }

const EntryInfo& Archive::Entry(size_t position) const {
  const Impl& im = *impl_;
  if (im.backend && position < im.backend->EntryCount()) return im.backend->Entry(position);
  return im.empty;
}

int Archive::FindEntry(std::wstring_view name) const {
  const Impl& im = *impl_;
  if (im.names.bucket_count() == 0 || im.names.empty()) return -1;
  auto it = im.names.find(std::wstring(name));
  return it == im.names.end() ? -1 : it->second;
}

const std::wstring& Archive::EffectivePassword() const { return impl_->password; }

ArcResult Archive::Extract(unsigned index, Buffer& out, ExtractStats* stats) {
  if (!impl_->backend) return ArcResult::Error;
  detail::PendingCall pending;
  return impl_->backend->Extract(index, out, stats);
}

ArcResult Archive::ExtractBatch(std::span<const unsigned> indices, const std::function<bool(unsigned, Buffer&&)>& sink,
                                ExtractStats* stats) {
  Impl& im = *impl_;
  if (!im.backend) return ArcResult::Error;
  if (indices.empty()) return ArcResult::Ok;
  std::vector<unsigned> sorted(indices.begin(), indices.end());
  std::sort(sorted.begin(), sorted.end());
  if (auto* tql = dynamic_cast<detail::TqlBackend*>(im.backend.get()))
    return tql->ExtractBatchSorted(sorted.data(), sorted.size(), sink, stats);
  size_t delivered = 0;
  for (unsigned index : sorted) {
    Buffer buffer;
    ArcResult r;
    {
      // This scope ends before sink runs, so the caller's own time does not count as a pending
      // backend call.
      detail::PendingCall pending;
      r = im.backend->Extract(index, buffer, stats);
    }
    // A failed entry is left out and the batch goes on. One delivered entry is enough for Ok;
    // Failed means that none came through.
    if (r != ArcResult::Ok) continue;
    ++delivered;
    if (!sink(index, std::move(buffer))) return ArcResult::Cancelled;
  }
  return delivered ? ArcResult::Ok : ArcResult::Failed;
}

ArcResult Archive::ExtractHead(unsigned index, size_t maxBytes, Buffer& out) {
  Impl& im = *impl_;
  if (!im.backend || maxBytes == 0 || im.backend->IsSolid() || im.path.empty()) return ArcResult::NotAvailable;
  detail::PendingCall pending;
  if (!im.head) {
    if (im.headTried) return ArcResult::NotAvailable;
    // Set before Create, so neither a null nor an exception leads to a second try before Close.
    im.headTried = true;
    im.head = detail::ZipHeadReader::Create(im.path);
    if (!im.head) return ArcResult::NotAvailable;
  }
  const size_t n = im.backend->EntryCount();
  // index is the backend's item number, which can differ from the list position because some items
  // are not listed, so the entry is searched for.
  for (size_t i = 0; i < n; ++i) {
    const EntryInfo& e = im.backend->Entry(i);
    if (e.index != index) continue;
    if (e.encrypted) return ArcResult::NotAvailable;
    return im.head->ExtractHead(index, e.size, e.name, maxBytes, out);
  }
  return ArcResult::NotAvailable;
}

// A listing can open without the right password, as in ZIP, so the password is tested by
// extracting an entry. On Ok workingPassword holds the last one tried, ready for Install. With
// nothing to test, as when all entries are empty, the answer is Ok at once.
ArcResult Archive::Impl::Probe(detail::IBackend& b, const std::wstring& archivePath, std::wstring& workingPassword) {
  // The entry whose extraction proves the password: small and encrypted if possible.
  const size_t n = b.EntryCount();
  int64_t pick = -1, smallestEncrypted = -1, smallestAny = -1;
  for (size_t i = 0; i < n; ++i) {
    const EntryInfo& e = b.Entry(i);
    if (e.size == 0) continue;
    // The first encrypted entry of up to 4096 bytes ends the search; otherwise the smallest
    // encrypted one is taken. Encrypted 9000 and 5000 beside a plain 10 give the 5000.
    if (e.encrypted && e.size <= 4096) {
      pick = static_cast<int64_t>(i);
      break;
    }
    if (e.encrypted && (smallestEncrypted < 0 || e.size < b.Entry(static_cast<size_t>(smallestEncrypted)).size))
      smallestEncrypted = static_cast<int64_t>(i);
    if (smallestAny < 0 || e.size < b.Entry(static_cast<size_t>(smallestAny)).size) smallestAny = static_cast<int64_t>(i);
  }
  if (pick < 0) pick = smallestEncrypted;
  if (pick < 0 && b.IsEncrypted()) pick = smallestAny;
  if (pick < 0) return ArcResult::Ok;
  // A second witness for damaged data: the smallest other entry, encrypted ones first; for an
  // encrypted first one only an encrypted one, a plain entry proves no password.
  const bool pickEncrypted = b.Entry(static_cast<size_t>(pick)).encrypted;
  int64_t other = -1;
  for (size_t i = 0; i < n; ++i) {
    const EntryInfo& e = b.Entry(i);
    // For an encrypted pick of 300 bytes, an encrypted 8000 can become the witness while a plain
    // 10 is passed over.
    if (static_cast<int64_t>(i) == pick || e.size == 0 || (pickEncrypted && !e.encrypted)) continue;
    if (other < 0) {
      other = static_cast<int64_t>(i);
      continue;
    }
    const EntryInfo& o = b.Entry(static_cast<size_t>(other));
    if ((e.encrypted && !o.encrypted) || (e.encrypted == o.encrypted && e.size < o.size)) other = static_cast<int64_t>(i);
  }
  const unsigned index = b.Entry(static_cast<size_t>(pick)).index;
  auto refused = [](ArcResult r) {
    return r == ArcResult::NeedPassword || r == ArcResult::WrongPassword || r == ArcResult::Failed;
  };
  auto extract = [&](unsigned at) {
    Buffer scratch;
    detail::PendingCall pending;
    return b.Extract(at, scratch, nullptr);
  };
  // j counts the answers tried: after five of them the sixth refusal is final. The first pass
  // tests the password Open already had.
  for (int j = 0;; ++j) {
    ArcResult r = extract(index);
    // A wrong ZipCrypto password often shows as damaged data, so 3 counts as a refusal, but
    // only when another entry fails too: one damaged entry must not lock a healthy archive.
    if (r == ArcResult::Failed && other >= 0) r = extract(b.Entry(static_cast<size_t>(other)).index);
    if (!refused(r)) return ArcResult::Ok;
    if (j == 5) return ArcResult::WrongPassword;
    std::wstring answer;
    if (!detail::AskPassword(archivePath, j, answer)) {
      detail::Wipe(answer);
      return ArcResult::NeedPassword;
    }
    // The old text is overwritten first, so the swap leaves answer empty and the new password only
    // in the caller's string.
    detail::Wipe(workingPassword);
    workingPassword.swap(answer);
    b.SetPassword(workingPassword.c_str());
  }
}

ArcResult Archive::Open(const std::wstring& path, const wchar_t* password, ExtractStats* stats, bool askPassword) {
  Close();
  Impl& im = *impl_;
  std::wstring working = password ? password : L"";
  struct WipeOnExit {
    std::wstring& text;
    ~WipeOnExit() { detail::Wipe(text); }
  } wipeWorking{working};

  const std::wstring ext = plat::LowerExtension(path);
  int headClass;
  bool refused = false;
  {
    detail::PendingCall pending;
    headClass = HeadClass(path);
    // A file that looks like ALZ by name or by head goes to the library only after this check of
    // its record sizes.
    if (ext == L"alz" || headClass != 0) refused = !detail::AlzBackend::PreflightSafe(path);
  }

  auto library = std::make_unique<detail::TqlBackend>();
  // The own reader of the format when the library cannot have it; fallback is the answer
  // when that reader fails too.
  auto ownReader = [&](std::unique_ptr<detail::IBackend> reader, ArcResult fallback) {
    ArcResult r;
    {
      detail::PendingCall pending;
      r = reader->Open(path, nullptr, stats);
    }
    if (r != ArcResult::Ok) return fallback;
    std::wstring none;
    im.Install(std::move(reader), none, path);
    return ArcResult::Ok;
  };

  if (refused) {
    // Only head class 1 goes to the own reader; class 2, or the extension alone, ends in Failed
    // without the library opening the file.
    if (headClass == 1) return ownReader(std::make_unique<detail::AlzBackend>(), ArcResult::Failed);
    return ArcResult::Failed;
  }

  ArcResult r;
  // Up to six opens and five questions, numbered 0 to 4; a sixth refusal leaves through the result
  // check further down.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 0 && detail::InjectedStallMs() > 0) {
      std::fprintf(stderr, "[PellArc] injected stall %d ms (#109 hook)\n", detail::InjectedStallMs());
      std::this_thread::sleep_for(std::chrono::milliseconds(detail::InjectedStallMs()));
    }
    {
      detail::PendingCall pending;
      r = library->Open(path, working.empty() ? nullptr : working.c_str(), stats);
    }
    if (IsPasswordRefusal(r) && askPassword && attempt < 5) {
      std::wstring answer;
      if (!detail::AskPassword(path, attempt, answer)) {
        detail::Wipe(answer);
        return r;
      }
      detail::Wipe(working);
      working.swap(answer);
      continue;
    }
    break;
  }

  // The own readers come in after the library gave up, ALZ chosen by its head and EGG by its
  // extension. If they fail too, the caller gets the library's result r.
  if (r == ArcResult::Failed || r == ArcResult::NotArchive) {
    if (headClass == 1) return ownReader(std::make_unique<detail::AlzBackend>(), r);
    if (ext == L"egg") return ownReader(std::make_unique<detail::EggBackend>(), r);
    return r;
  }
  if (r != ArcResult::Ok) return r;

  if (!working.empty()) library->SetPassword(working.c_str());
  // Without askPassword the password is installed unproven, and a wrong one may show only at
  // extraction.
  if (askPassword) {
    const ArcResult proven = im.Probe(*library, path, working);
    if (proven != ArcResult::Ok) {
      library->Close();
      return proven;
    }
  }
  im.Install(std::move(library), working, path);
  return ArcResult::Ok;
}

ArcResult Archive::OpenFromMemory(const uint8_t* data, size_t size, const wchar_t* password, ExtractStats* stats) {
  Close();
  // PreflightSafe needs a path, so data in memory with an ALZ mark is turned away before the
  // library sees it.
  if (data && size >= 4 && detail::AlzBackend::ClassifyHead(data) != 0) return ArcResult::NotAvailable;
  auto library = std::make_unique<detail::TqlBackend>();
  ArcResult r;
  {
    detail::PendingCall pending;
    r = library->OpenMemory(data, size, password, stats);
  }
  if (r != ArcResult::Ok) return r;
  std::wstring kept = password ? password : L"";
  impl_->Install(std::move(library), kept, std::wstring());
  return ArcResult::Ok;
}

}  // namespace pellarc
