#include "core/browse/FileListStat.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"

namespace pellcore::filelist {
namespace {

// Pending batches before the walk opens another folder; each may hold its folder open, so
// this bounds the open folders.
constexpr size_t kMaxPendingBatches = 32;
constexpr unsigned kMaxStatHelpers = 7;
std::atomic<int> g_statHelpersOverride{-1};
std::atomic<void (*)()> g_statHelperHook{nullptr};

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

void SetStatHelpersForTest(int count) { g_statHelpersOverride.store(count); }
void SetStatHelperHookForTest(void (*hook)()) { g_statHelperHook.store(hook); }

unsigned StatHelperCount() {
  const int forced = g_statHelpersOverride.load();
  if (forced >= 0) return static_cast<unsigned>(forced);
  const unsigned n = std::thread::hardware_concurrency();
  return n <= 1 ? 0 : std::min(n - 1, kMaxStatHelpers);
}

std::wstring JoinUtf8(const std::wstring& folder, std::string_view name) {
  if (!IsAscii(name)) return JoinPath(folder, Utf8ToWide(name));
  std::wstring out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (folder.empty() || folder.back() != L'/') out += L'/';
  for (char c : name) out.push_back(static_cast<wchar_t>(c));
  return out;
}

// ---- One batch ----

bool StatBatch::Run(const std::atomic<bool>& stop, bool keep) {
  try {
    Read(stop);
    read = true;
  } catch (...) {
    read = false;
    sizes.clear();
    paths.clear();
    statusMs = joinMs = 0;
  }
  if (read || !keep) folder.reset();
  return read;
}

void StatBatch::Read(const std::atomic<bool>& stop) {
  sizes.assign(Count(), -1);
  if (stop.load()) return;
  const double t0 = QpcNowMs();
  const int fd = ::dirfd(folder->dir);
  size_t taken = 0;
  for (size_t i = 0; i < Count(); ++i) {
    struct stat st;
    if (::fstatat(fd, names.data() + starts[i], &st, 0) == 0 && S_ISREG(st.st_mode)) {
      sizes[i] = static_cast<int64_t>(st.st_size);
      ++taken;
    }
  }
  const double t1 = QpcNowMs();
  paths.reserve(taken);
  for (size_t i = 0; i < Count(); ++i)
    if (sizes[i] >= 0) paths.push_back(JoinUtf8(folder->path, names.data() + starts[i]));
  statusMs = t1 - t0;
  joinMs = QpcNowMs() - t1;
}

// ---- The pipeline ----

StatPipeline::StatPipeline(const std::atomic<bool>& stop, unsigned helpers) : stop_(stop), wanted_(helpers) {}

void StatPipeline::Submit(std::unique_ptr<StatBatch> batch) {
  if (!batch || batch->Count() == 0) return;
  submitted_ += batch->Count();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  cv_.notify_one();
  // Beside the walk only while its reads wait for the disk: with the folders cached, helpers
  // running beside it slow the walk more than they gain. Small folders are not worth a thread.
  if (!started_ && submitted_ >= kStatBatch && BlockReads() > blockReadsAtStart_) Start();
}

void StatPipeline::Drain() {
  if (!started_ && Pending() > kMaxPendingBatches) Start();
  for (;;) {
    StatBatch* b = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (batches_.size() - next_ > kMaxPendingBatches) b = batches_[next_++].get();
    }
    if (!b) return;
    b->Run(stop_);
  }
}

std::vector<std::unique_ptr<StatBatch>>& StatPipeline::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  if (!started_ && submitted_ >= kStatBatch) Start();
  while (StatBatch* b = Take()) b->Run(stop_);
  for (auto& t : helpers_) t.join();
  helpers_.clear();
  // What a helper could not read is read here once more.
  for (auto& b : batches_) {
    if (!b->read && b->folder) b->Run(stop_);
    if (!b->read) unread_ += b->Count();
  }
  return batches_;
}

void StatPipeline::Start() {
  started_ = true;
  // Also called from the destructor while a failed walk unwinds: nothing may leave here.
  try {
    for (unsigned k = 0; k < wanted_; ++k) helpers_.emplace_back([this] { Help(); });
  } catch (...) {
    // No thread or no memory for one: fewer helpers, the walk's own thread reads what they leave.
  }
  helperCount_ = static_cast<unsigned>(helpers_.size());
}

long StatPipeline::BlockReads() {
  struct rusage ru;
  return ::getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_inblock : 0;
}

size_t StatPipeline::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_.size() - next_;
}

StatBatch* StatPipeline::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_ < batches_.size() ? batches_[next_++].get() : nullptr;
}

void StatPipeline::Help() {
  for (;;) {
    StatBatch* b;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return next_ < batches_.size() || closed_; });
      if (next_ == batches_.size()) return;
      b = batches_[next_++].get();
    }
    if (void (*hook)() = g_statHelperHook.load()) hook();
    b->Run(stop_, true);
  }
}

}  // namespace pellcore::filelist
