// Extracting and testing entries through the plug-in: passes of the library over the
// chosen entries, each entry's bytes handed to the sink as they come (small ones through
// the writer pool), passwords settled between passes, hard links after everything else.
#include "tq/sevenzip/sz_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "tq/core/files.h"
#include "tq/core/names.h"
#include "tq/core/settings.h"
#include "tq/core/unicode.h"
#include "tq/ops/progress.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_values.h"

namespace tq {

using namespace sz;

namespace sz {

namespace {

constexpr uint64_t kBuffered = 0x100000;     // entries up to 1 MiB go through the pool
constexpr uint64_t kBufferMax = 0x200000;    // a buffer outgrowing 2 MiB becomes a file
constexpr size_t kLinkMax = 0x10000;         // link texts longer than this are refused
// Upper bound on the passes of one extract_items call, so that retries come to an end even when
// passes stop making progress.
constexpr int kMaxPasses = 200;
constexpr int kMaxFailedPasses = 63;
constexpr size_t kCopyBlock = 0x100000;

// What GetStream chose for the open entry; kNone means that none is open. write() can still turn
// kBuffer into kFile or kDiscard, and close_item acts on the final value.
enum Mode { kNone = 0, kFile = 1, kBuffer = 2, kDiscard = 3, kLinkText = 4, kTestOnly = 5 };

// For example 0x80004005 gives "not extracted (0x80004005)", 26 characters, well within the array.
std::string hex_result(HRESULT hr) {
  char text[40];
  std::snprintf(text, sizeof text, "not extracted (0x%08X)", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

// Overrides the size at which a buffer moves to a file; 0 keeps kBufferMax.
std::atomic<uint64_t> buffer_move_at{0};

// How many bytes the hard links of one archive may copy. Up to 16 MiB of archive it is 1 GiB,
// above that 64 times the size, which meets the same value at 16 MiB: 100 MiB allow 6400 MiB. An
// overflow gives the largest number.
uint64_t link_budget(uint64_t archive_size) {
  if (archive_size <= 0x1000000) return 0x40000000;
  uint64_t budget;
  if (__builtin_mul_overflow(archive_size, uint64_t(64), &budget)) return ~uint64_t(0);
  return budget;
}

// The per-entry vectors are indexed by the plug-in's own entry number and sized by handler_count,
// so a number must be checked against that before it is used on them.
ExtractJob::ExtractJob(SevenZipArchive& archive_, ExtractSink& sink_, OpEnv& env_,
                       PasswordBook& book, const std::vector<std::string>* names_)
    : archive(archive_),
      sink(sink_),
      env(env_),
      password(book, env_.callbacks, archive_.path),
      names(names_),
      test_mode(sink_.configuration().test_only),
      selected(archive_.handler_count, 0),
      outcome(archive_.handler_count, 0),
      doubt(archive_.handler_count, 0),
      abandoned(archive_.handler_count, 0),
      crypt_method(archive_.method_in_crypt()),
      link_limit(link_budget(archive_.size)) {
  verified_blocks.max_load_factor(1.0f);
  written.max_load_factor(1.0f);
  link_sources.max_load_factor(1.0f);
  redirections.max_load_factor(1.0f);
  shared_names.max_load_factor(1.0f);
}

// Names given by the caller win over those of the listing. A number that neither knows gives an
// empty path.
std::string ExtractJob::path(uint32_t h) const {
  if (names && h < names->size()) return (*names)[h];
  if (h < archive.handler_to_item.size() && archive.handler_to_item[h] >= 0 &&
      static_cast<size_t>(archive.handler_to_item[h]) < archive.items.size())
    return archive.items[static_cast<size_t>(archive.handler_to_item[h])].path;
  return {};
}

// While a hard link is made by extracting its source again, the source's number maps to the
// link's, so names and reports speak of the link.
uint32_t ExtractJob::shown(uint32_t h) const {
  auto it = redirections.find(h);
  return it == redirections.end() ? h : it->second;
}

// Remembers where the source of a hard link was placed, for extract_hardlink to copy. A redirected
// source is left out because its bytes went to the link's name. Device and inode let the reader
// notice that another file has taken the path since.
void ExtractJob::wrote(uint32_t h, const std::string& file) {
  if (!link_sources.count(h) || redirections.count(h)) return;
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> guard(written_lock);
  written[h] = Written{file, static_cast<uint32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

namespace {

class ExtractCallback;

// The stream one entry's bytes arrive through; after the entry is closed it drops them.
class ItemOutStream final : public ComObject<ItemOutStream, ISequentialOutStream> {
 public:
  // The owner is a plain pointer without a reference; the callback sets it to null when the entry
  // closes or the callback itself goes away.
  explicit ItemOutStream(ExtractCallback* owner_) : owner(owner_) {}
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  ExtractCallback* owner;

 private:
  friend class ComObject<ItemOutStream, ISequentialOutStream>;
  ~ItemOutStream() = default;
};

// Receives every entry of one pass of the library.
class ExtractCallback final
    : public ComObject<ExtractCallback, IArchiveExtractCallback, ICryptoGetTextPassword> {
 public:
  explicit ExtractCallback(ExtractJob& job_)
      : job(job_), archive(job_.archive), progress(*job_.env.progress) {}

  HRESULT SetTotal(uint64_t) override { return S_OK; }
  // Also where a pause holds the library; a pause that ends in cancelling aborts the pass.
  HRESULT SetCompleted(const uint64_t*) override {
    if (progress.cancelled()) return E_ABORT;
    return progress.wait_if_paused() ? E_ABORT : S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return S_OK; }
  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askMode) override;
  // Running out of memory is turned into a result here, as a C++ exception must not travel through
  // the library's code. The check for a full disk follows close_item because finishing the file
  // can be what discovers it.
  HRESULT SetOperationResult(int32_t result) override {
    try {
      close_item(result, true);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return full() ? E_FAIL : S_OK;
  }
  HRESULT CryptoGetTextPassword(BSTR* text) override {
    if (text) *text = nullptr;
    if (!job.password.has_password) {
      // Lets close_item and extract_items tell an abort for want of a password from other
      // failures.
      job.missing_password = true;
      return E_ABORT;
    }
    bool missing = false;
    try {
      return answer_password(&job.password.password, text, missing);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Takes a piece of the open entry from ItemOutStream and sends it where mode says.
  HRESULT write(const uint8_t* data, uint32_t size, uint32_t* processed);
  void close_item(int32_t c, bool reported);

  bool started = false;
  int mode = kNone;

 private:
  friend class ComObject<ExtractCallback, IArchiveExtractCallback, ICryptoGetTextPassword>;
  // The library may hold the stream longer than this object, so the stream is cut off first. A
  // file still open is given up.
  ~ExtractCallback() {
    if (stream) stream->owner = nullptr;
    if (file) job.sink.abort_file(std::move(file));
    wipe(link_text);
  }

  bool full() const {
    return job.stop.load() || (job.pool && job.pool->stopped()) || job.sink.disk_full();
  }
  // Adds to the shared progress and to the entry's own share, so uncount can take exactly that
  // share back when the entry is dropped or will be decoded again.
  void count(uint64_t n) {
    progress.bytes_done.fetch_add(n);
    bytes += n;
  }
  void uncount() { progress.bytes_done.fetch_sub(bytes); }
  void report(int32_t kind, const std::string& text, bool with_doubt = false) {
    job.sink.report(item.name, kind, text, with_doubt && item.report_flag,
                    with_doubt ? item.report_flags : 0);
  }
  std::string end_out(int32_t kind, const std::string& detail) {
    int32_t error = 0;
    std::string placed = job.sink.end_file(std::move(file), item, kind, detail, &error);
    // A full disk ends the whole job: stop makes full() true and the library's next result call
    // fail.
    if (disk_full(error)) job.stop.store(true);
    return placed;
  }
  void hand_over(int32_t kind, const std::string& detail) {
    WritePool::Task task;
    task.item = item;
    task.handler = h;
    task.data = std::move(buffer);
    // Gives the moved-from vector a definite empty state before the next entry uses it.
    buffer = {};
    task.kind = kind;
    task.detail = detail;
    job.pool->put(std::move(task));
  }
  void note_ok(uint64_t n) {
    // Fewer than 3 decoded bytes are not taken as proof that the password is right.
    if (n < 3) return;
    if (!job.password.proven) job.password.use(job.password.password, true);
    job.verified_blocks.insert(archive.block_of(h));
  }
  // Results that a wrong password can cause as well as real damage: data error 2, CRC error 3,
  // unexpected end 5, data after the end 6, not an archive 7 and header error 8. Unsupported
  // method 1 joins them only when crypt_method is set.
  bool suspect(int32_t c) const {
    return c == 2 || c == 3 || c == 5 || c == 6 || c == 7 || c == 8 ||
           (c == 1 && job.crypt_method);
  }
  // Holds only while the entry has no doubt mark. Once password_step has set one, the same error
  // is final and gets reported, which ends the retries.
  bool doubtful(int32_t c) const { return encrypted && suspect(c) && job.doubt[h] == 0; }
  std::string text_of(int32_t c, bool missing_volume, int32_t& kind) const {
    if (c == 4 && missing_volume) {
      kind = TQ_PROBLEM_DAMAGED;
      return "missing volume " + archive.missing_volume + ": only the part before it was extracted";
    }
    return op_result_text(c, kind);
  }
  // Writes one piece at its logical offset, skipping the hole before it. With 100 bytes written,
  // offset 300 and length 50, it skips 200 and counts 250, so holes move the progress too. Only a
  // full disk returns false.
  bool sparse_write(uint64_t offset, const uint8_t* data, size_t length) {
    const uint64_t before = file->written;
    if (offset > before) file->skip(offset - before);
    const bool ok = file->write(data, length);
    count(offset + length - before);
    return ok || !disk_full(file->error);
  }
  void open_stream(ISequentialOutStream** out) {
    // Two references are taken: stream_ref for this object and one for the library's out
    // parameter. The plain pointer serves to cut the stream off later.
    auto* s = new ItemOutStream(this);
    stream_ref = Ref<ItemOutStream>(s);
    stream = s;
    if (out) {
      s->AddRef();
      *out = s;
    }
  }

  ExtractJob& job;
  SevenZipArchive& archive;
  tq_progress& progress;
  uint32_t h = 0;
  SinkItem item;
  bool encrypted = false;
  std::unique_ptr<OutFile> file;
  std::vector<uint8_t> buffer;
  std::string link_text;
  bool too_long = false;
  uint64_t bytes = 0;
  std::unique_ptr<SparseExpander> expander;
  ItemOutStream* stream = nullptr;
  Ref<ItemOutStream> stream_ref;
};

HRESULT ItemOutStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (!owner) {
    // Claims to have taken the bytes, so a library that still writes to a closed entry is not
    // stopped by an error.
    if (processed) *processed = size;
    return S_OK;
  }
  return owner->write(static_cast<const uint8_t*>(data), size, processed);
}

// Opens the next entry: closes a leftover one, fills item, settles what needs no data, and picks
// the mode for the rest. S_OK without a stream means that no bytes are wanted.
HRESULT ExtractCallback::GetStream(uint32_t index, ISequentialOutStream** out, int32_t ask) {
  if (out) *out = nullptr;
  try {
    // The library moved on without giving a result for the last entry, so it is closed as
    // unreported.
    if (mode != kNone) close_item(0, false);
    if (progress.cancelled()) return E_ABORT;
    if (ask == kAskSkip || ask == kAskReadExternal) return S_OK;
    if (index >= job.selected.size() || !job.selected[index] ||
        index >= archive.handler_to_item.size() || archive.handler_to_item[index] < 0 ||
        archive.items.empty())
      return S_OK;
    // h stays the number being decoded; shown may differ and supplies only the name and the index
    // for the sink.
    h = index;
    const Item& it = archive.items[static_cast<size_t>(archive.handler_to_item[h])];
    const uint32_t shown = job.shown(h);
    item = SinkItem{};
    item.name = job.path(shown);
    item.size = it.size;
    item.mtime = it.mtime;
    item.mode = it.mode;
    item.is_dir = (it.flags & kItemFolder) != 0;
    item.is_link = (it.flags & kItemSymlink) != 0;
    // The entry was begun in an earlier pass and abandoned, so this is a repeat of the same file.
    item.reuse_answer = job.abandoned[h] != 0;
    item.shared_name = job.shared_names.count(h) != 0;
    // Mark 2 sets both report fields, mark 3 only report_flags, and mark 1, a proven password,
    // sets neither.
    item.report_flag = job.doubt[h] == 2;
    item.report_flags = job.doubt[h] == 2 || job.doubt[h] == 3 ? 1 : 0;
    if (job.names) item.index = static_cast<int32_t>(shown);
    else item.index = shown < archive.handler_to_item.size() ? archive.handler_to_item[shown] : -1;
    encrypted = (it.flags & kItemEncrypted) != 0;
    bytes = 0;
    wipe(link_text);
    too_long = false;
    expander.reset();
    // Tells extract_items that the library got as far as a chosen entry, so unreached ones are
    // worth another pass.
    started = true;
    progress.set_current(item.name);

    if (archive.overlaps.count(h)) {
      report(TQ_PROBLEM_NOT_EXTRACTED, "not extracted: its data overlaps another item (zip bomb)");
      // Entries settled without data are marked finished here, or extract_items would find them
      // unreached and ask for them again.
      job.outcome[h] = kFinished;
      return S_OK;
    }
    const char* why = archive.cannot_extract(h);
    if (!why && encrypted && job.password.has_password)
      why = archive.cannot_extract_with(h, job.password.password);
    if (why) {
      report(TQ_PROBLEM_UNSUPPORTED, why);
      job.outcome[h] = kFinished;
      return S_OK;
    }
    const SparseInfo* sparse = archive.sparse_of(h);
    if (item.is_dir) {
      job.sink.add_dir(item);
      job.outcome[h] = kFinished;
      return S_OK;
    }
    if (ask == kAskTest && !job.test_mode) {
      // The library only tests this entry although it was to be extracted. No stream is given, and
      // close_item later makes a report or a retry of the result.
      mode = kTestOnly;
      return S_OK;
    }
    if (item.is_link) {
      // A link can be made only from its whole text, so the bytes are gathered in memory until the
      // entry closes.
      mode = kLinkText;
      open_stream(out);
      return S_OK;
    }
    if (job.pool) {
      // Goes by the listed size, which also bounds the reserve below to 1 MiB. Sparse entries and
      // those sharing a name are written directly.
      if (item.size <= kBuffered && !sparse && !item.shared_name) {
        mode = kBuffer;
        buffer.clear();
        buffer.reserve(static_cast<size_t>(item.size));
        open_stream(out);
        return S_OK;
      }
      // Every earlier entry is placed before one that shares its name.
      if (item.shared_name) job.pool->flush();
    }
    // Result 0 means that a file is open, 1 that the entry is settled without one, and anything
    // else ends the pass.
    const int32_t begun = job.sink.begin_file(item, file);
    if (begun == 1) {
      job.outcome[h] = kFinished;
      return S_OK;
    }
    if (begun != 0) return E_ABORT;
    mode = kFile;
    if (sparse)
      expander = std::make_unique<SparseExpander>(
          *sparse, [this](uint64_t offset, const uint8_t* data, size_t length) {
            return sparse_write(offset, data, length);
          });
    open_stream(out);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ExtractCallback::write(const uint8_t* data, uint32_t size, uint32_t* processed) {
  // Zero first, so a call that fails reports no bytes as taken.
  if (processed) *processed = 0;
  if (progress.cancelled() || progress.wait_if_paused()) return E_ABORT;
  try {
    if (mode == kBuffer) {
      const uint64_t move_at = buffer_move_at.load();
      // With the standard limit, 1.9 MiB held and 0.25 MiB arriving pass 2 MiB, so the entry moves
      // to a file. The piece that crossed the limit is then written by the switch below.
      if (buffer.size() + size <= (move_at ? move_at : kBufferMax)) {
        buffer.insert(buffer.end(), data, data + size);
        count(size);
        if (processed) *processed = size;
        return S_OK;
      }
      // Longer than listed: the entry gets a file of its own after all.
      const int32_t begun = job.sink.begin_file(item, file);
      if (begun == 1) {
        // The sink wants no file, so the rest is only counted and close_item just marks the entry
        // finished.
        mode = kDiscard;
        buffer = {};
      } else if (begun != 0) {
        return E_ABORT;
      } else {
        mode = kFile;
        // These bytes were counted when they were buffered, so they are written without counting
        // them again.
        if (!buffer.empty() && !file->write(buffer.data(), buffer.size()) &&
            disk_full(file->error)) {
          job.stop.store(true);
          return E_FAIL;
        }
        buffer = {};
      }
    }
    switch (mode) {
      case kFile:
        if (!file) break;
        if (expander) {
          if (!expander->feed(data, size)) {
            job.stop.store(true);
            return E_FAIL;
          }
        } else {
          // Only a full disk stops the pass here. After another write error the library goes on,
          // and the file with its error reaches end_file.
          if (!file->write(data, size) && disk_full(file->error)) {
            job.stop.store(true);
            return E_FAIL;
          }
          count(size);
        }
        break;
      case kDiscard:
        progress.bytes_done.fetch_add(size);
        break;
      case kLinkText:
        // The text stops growing but the stream keeps accepting data; close_item reports the entry
        // as too long.
        if (link_text.size() + size > kLinkMax) too_long = true;
        else link_text.append(reinterpret_cast<const char*>(data), size);
        // Counted like data, so that the progress reaches the listed total.
        progress.bytes_done.fetch_add(size);
        break;
      default:
        break;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (processed) *processed = size;
  return S_OK;
}

// Decides the fate of the open entry. c is the library's result; reported is false when the entry
// was cut short without one. It ends finished, or with an outcome that password_step or the next
// pass picks up. An entry to be tried again gives back the progress it counted.
void ExtractCallback::close_item(int32_t c, bool reported) {
  // Cut off first, so a late write cannot reach the state that is taken apart below.
  if (stream) stream->owner = nullptr;
  stream = nullptr;
  stream_ref.reset();
  const int m = mode;
  // Reset before the work, so a second close finds nothing to do.
  mode = kNone;
  if (item.report_flag || item.report_flags) {
    // The marks of a doubtful password are kept only for data and CRC errors, and for result 1
    // when crypt_method is set. Other results have a cause of their own.
    const bool keep = reported && (c == 2 || c == 3 || (c == 1 && job.crypt_method));
    if (!keep) {
      item.report_flag = false;
      item.report_flags = 0;
    }
  }
  if (m == kDiscard) {
    job.outcome[h] = kFinished;
    return;
  }
  bool missing_volume = false;
  if (reported && archive.split_items.count(h)) {
    missing_volume = true;
    if (c == 0 || suspect(c)) {
      item.report_flag = false;
      item.report_flags = 0;
      // A missing volume explains both a failure and an apparent success of a split entry. Result
      // 4 is also not one that doubtful accepts, so the password is not blamed.
      c = 4;
    }
  }
  const bool interrupted = progress.cancelled() || job.missing_password;
  // With a password missing, an encrypted entry needs password_step; others merely were not
  // reached and can go into the next pass.
  const uint8_t lost = job.missing_password && encrypted ? kWrongPassword : kUnreached;
  int32_t kind = 0;
  switch (m) {
    case kBuffer:
      if (!reported) {
        if (interrupted) {
          uncount();
          job.outcome[h] = lost;
          buffer = {};
        } else {
          // The pass ended early for another reason, so what was decoded is kept and marked as
          // incomplete.
          hand_over(TQ_PROBLEM_NOT_EXTRACTED, "extraction stopped");
          job.outcome[h] = kFinished;
        }
      } else if (c == 0) {
        // The sizes and the password are noted here because the buffer leaves with the task.
        if (encrypted) note_ok(bytes);
        hand_over(0, {});
        job.outcome[h] = kFinished;
      } else if (c == 9 || doubtful(c)) {
        uncount();
        job.outcome[h] = c == 9 ? kWrongPassword : kDoubtful;
        buffer = {};
      } else if (c == 1) {
        // The method is beyond the library: nothing was decoded, so no file is made for it.
        uncount();
        buffer = {};
        report(TQ_PROBLEM_UNSUPPORTED, text_of(c, missing_volume, kind));
        job.outcome[h] = kFinished;
      } else {
        const std::string text = text_of(c, missing_volume, kind);
        // Damaged data is still written, together with the problem, so that the user gets what
        // could be read.
        hand_over(kind, text);
        job.outcome[h] = kFinished;
      }
      break;
    case kFile:
      if (!reported) {
        if (interrupted) {
          job.sink.abort_file(std::move(file));
          uncount();
          job.outcome[h] = lost;
        } else {
          end_out(TQ_PROBLEM_NOT_EXTRACTED, "extraction stopped");
          job.outcome[h] = kFinished;
        }
        break;
      }
      if (c == 0 && expander) {
        if (expander->complete()) {
          // A file may end in a hole that no data follows: a real size of 1000 with 700 written
          // skips another 300.
          if (expander->real_size > file->written) {
            const uint64_t hole = expander->real_size - file->written;
            file->skip(hole);
            progress.bytes_done.fetch_add(hole);
          }
        } else {
          // The data ended before the sparse map was filled, which is handled as a data error. In
          // an encrypted entry it can therefore still be put down to the password.
          c = 2;
        }
      }
      if (c == 0) {
        if (encrypted) note_ok(bytes);
        const std::string placed = end_out(0, {});
        // Recorded here for files written directly; pooled ones are recorded through the callback
        // given to WritePool.
        if (!job.test_mode && !placed.empty()) job.wrote(h, placed);
        job.outcome[h] = kFinished;
      } else if (c == 9 || doubtful(c)) {
        job.sink.abort_file(std::move(file));
        uncount();
        // Makes the next attempt set reuse_answer for this entry.
        job.abandoned[h] = 1;
        job.outcome[h] = c == 9 ? kWrongPassword : kDoubtful;
      } else if (c == 1) {
        job.sink.abort_file(std::move(file));
        uncount();
        report(TQ_PROBLEM_UNSUPPORTED, text_of(c, missing_volume, kind));
        job.outcome[h] = kFinished;
      } else {
        const std::string text = text_of(c, missing_volume, kind);
        end_out(kind, text);
        job.outcome[h] = kFinished;
      }
      break;
    case kLinkText:
      if (!reported) {
        if (interrupted) {
          job.outcome[h] = lost;
        } else {
          report(TQ_PROBLEM_NOT_EXTRACTED, "extraction stopped");
          job.outcome[h] = kFinished;
        }
        break;
      }
      // Uses the raw length, so it has to come before the trailing nulls are removed.
      if (c == 0 && encrypted) note_ok(link_text.size());
      while (!link_text.empty() && link_text.back() == '\0') link_text.pop_back();
      // Without any text in the data, the target known from the listing is used.
      if (link_text.empty())
        if (auto known = archive.symlinks.find(h); known != archive.symlinks.end())
          link_text = known->second;
      if (c == 9 || doubtful(c)) {
        job.outcome[h] = c == 9 ? kWrongPassword : kDoubtful;
      } else if (c != 0) {
        const std::string text = text_of(c, missing_volume, kind);
        report(kind, text, true);
        job.outcome[h] = kFinished;
      } else {
        if (too_long) report(TQ_PROBLEM_NOT_EXTRACTED, "link target too long");
        else if (!link_text.empty()) job.sink.add_symlink(item, link_text, 0, {});
        else report(TQ_PROBLEM_NOT_EXTRACTED, "link target missing");
        job.outcome[h] = kFinished;
      }
      wipe(link_text);
      break;
    case kTestOnly:
      if (!reported) {
        if (interrupted) {
          job.outcome[h] = lost;
        } else {
          report(TQ_PROBLEM_NOT_EXTRACTED, "not extracted (damaged data block)");
          job.outcome[h] = kFinished;
        }
      } else if (encrypted && c != 0 && job.doubt[h] == 0 && (c != 1 || job.crypt_method)) {
        job.outcome[h] = c == 9 ? kWrongPassword : kDoubtful;
      } else {
        std::string text = "not extracted: ";
        // The data tested well, yet the library had only been testing, so the entry is reported as
        // not extracted because of its block.
        if (c == 0) {
          text += "damaged data block";
          kind = TQ_PROBLEM_NOT_EXTRACTED;
        } else {
          text += text_of(c, missing_volume, kind);
        }
        report(kind, text, true);
        job.outcome[h] = kFinished;
      }
      break;
    default:
      break;
  }
  // Kept until now because the file case above asks it for completeness and real size.
  expander.reset();
}


}  // namespace

// Between passes: a better password for entries a wrong one explains, or their reports.
namespace {

// True when the user cannot or should not be asked again: they gave up, there is no password
// callback, asking was stopped, or 100 questions have been put.
bool no_question(const ExtractJob& job) {
  const PwState& pw = job.password;
  return pw.gave_up || !job.env.callbacks || !job.env.callbacks->password ||
         pw.book.asking_stopped() || pw.asks >= 100;
}

// 1 when cancelled, else 0; entries to retry join `retry`.
int password_step(ExtractJob& job, const std::vector<uint32_t>& wrong,
                  const std::vector<uint32_t>& doubtful, std::vector<uint32_t>& retry,
                  bool& doubt_asked) {
  PwState& pw = job.password;
  SevenZipArchive& archive = job.archive;
  // Listed as tried before the search, so the check after it can tell a new password from the one
  // that just failed.
  if (pw.has_password) pw.add_tried(pw.password);
  std::string kept = pw.password;
  const bool had = pw.has_password, was_proven = pw.proven;
  std::vector<uint32_t> candidates = wrong;
  candidates.insert(candidates.end(), doubtful.begin(), doubtful.end());
  std::sort(candidates.begin(), candidates.end());

  bool may_ask = true;
  // With only doubtful entries the data may simply be damaged. The user is asked if the password
  // is unproven, or once if there is no verifier and a block has never decoded well.
  if (wrong.empty()) {
    bool unverified = false;
    if (!archive.has_verifier() && !doubt_asked)
      for (uint32_t h : doubtful)
        if (!job.verified_blocks.count(archive.block_of(h))) {
          unverified = true;
          break;
        }
    may_ask = !was_proven || unverified;
    if (may_ask) doubt_asked = true;
  }
  const int found = archive.find_password(candidates, pw, job.env,
                                          {~uint64_t(0), may_ask, true});
  if (job.env.progress->cancelled()) {
    wipe_string(kept);
    return 1;
  }
  // A password not tried before gives all of the entries another pass.
  if (found == 0 && !PwState::contains(pw.tried, pw.password)) {
    retry.insert(retry.end(), wrong.begin(), wrong.end());
    retry.insert(retry.end(), doubtful.begin(), doubtful.end());
    wipe_string(kept);
    return 0;
  }
  const bool have_now = found == 1 && pw.has_password;
  // The search found nothing better, so the earlier password and its proven state are put back for
  // entries that may still need them.
  if (had && !have_now) {
    pw.password = kept;
    pw.has_password = true;
    pw.proven = was_proven;
  }
  const char* text = pw.gave_up ? "no password" : "wrong password";
  for (uint32_t h : wrong) job.sink.report(job.path(job.shown(h)), TQ_PROBLEM_PASSWORD, text);
  // Doubtful entries are extracted with the password at hand when it is known to work, or when it
  // was given for this archive and nobody can be asked.
  const bool retry_doubtful =
      have_now || was_proven || (had && pw.book.is_given(kept) && no_question(job));
  for (uint32_t h : doubtful) {
    if (retry_doubtful) {
      // A mark other than 0 makes the next failure final: 1 for a proven password, 2 for an
      // unproven one with characters beyond ASCII, 3 for an unproven ASCII one.
      job.doubt[h] = pw.proven ? 1 : !is_ascii(pw.password) ? 2 : 3;
      retry.push_back(h);
    } else {
      job.sink.report(job.path(job.shown(h)), TQ_PROBLEM_PASSWORD, text);
    }
  }
  wipe_string(kept);
  return 0;
}

// False also for a number without a listed item, so callers need no range check of their own.
bool item_flag(const ExtractJob& job, uint32_t h, uint32_t flag) {
  const SevenZipArchive& a = job.archive;
  return h < a.handler_to_item.size() && a.handler_to_item[h] >= 0 &&
         (a.items[static_cast<size_t>(a.handler_to_item[h])].flags & flag);
}

}  // namespace

// Runs passes of the library over the list until no entry is left to retry. Each pass sorts its
// entries by outcome, and only those worth another try form the next list. The list must be
// ascending, as the library expects its indices in order.
tq_result extract_items(ExtractJob& job, std::vector<uint32_t> list) {
  tq_progress& progress = *job.env.progress;
  IInArchive* listed = job.archive.listed.get();
  auto report_each = [&](const std::vector<uint32_t>& which, int32_t kind, const std::string& t) {
    for (uint32_t h : which) job.sink.report(job.path(job.shown(h)), kind, t);
  };

  std::vector<uint32_t> encrypted;
  for (uint32_t h : list)
    if (item_flag(job, h, kItemEncrypted) && !item_flag(job, h, kItemFolder)) encrypted.push_back(h);
  if (!encrypted.empty()) {
    const int found =
        job.archive.find_password(encrypted, job.password, job.env, {~uint64_t(0), true, false});
    if (progress.cancelled()) return TQ_CANCELLED;
    // Without a password the encrypted entries are reported and dropped at once, and the plain
    // ones still get extracted.
    if (found == 2 && !job.password.has_password) {
      std::vector<uint32_t> kept;
      for (uint32_t h : list) {
        if (item_flag(job, h, kItemEncrypted)) job.sink.report(job.path(job.shown(h)),
                                                               TQ_PROBLEM_PASSWORD, "no password");
        else kept.push_back(h);
      }
      list.swap(kept);
    }
  }

  int failed_passes = 0;
  bool doubt_asked = false;
  for (int pass = 0; !list.empty(); ++pass) {
    if (pass == kMaxPasses) {
      report_each(list, TQ_PROBLEM_NOT_EXTRACTED, "not extracted");
      break;
    }
    for (uint32_t h : list) {
      job.selected[h] = 1;
      // Entries the callback never closes keep this value, which is how they are found after the
      // pass.
      job.outcome[h] = kUnreached;
    }
    job.missing_password = false;
    auto* cb = new ExtractCallback(job);
    // Keeps the callback alive after the library releases it, since mode and started are read
    // below.
    Ref<ExtractCallback> hold(cb);
    const HRESULT hr = listed->Extract(list.data(), static_cast<uint32_t>(list.size()),
                                       job.test_mode ? 1 : 0, cb);
    // Extract may return with an entry still open, for example after an abort.
    if (cb->mode != kNone) cb->close_item(0, false);
    // Waits for the pooled writes, so that their failures show in the checks that follow.
    if (job.pool) job.pool->flush();
    const bool started = cb->started;
    for (uint32_t h : list) job.selected[h] = 0;
    if (progress.cancelled()) return TQ_CANCELLED;
    if (job.pool && job.pool->thrown.load() != 0) return job.pool->thrown.load();
    if (job.stop.load() || (job.pool && job.pool->failed.load())) return TQ_CANNOT_WRITE;

    std::vector<uint32_t> unreached, wrong, doubtful, retry;
    for (uint32_t h : list) {
      switch (job.outcome[h]) {
        case kUnreached: unreached.push_back(h); break;
        case kWrongPassword: wrong.push_back(h); break;
        case kDoubtful: doubtful.push_back(h); break;
        default: break;
      }
    }
    // The abort also cut off plain entries behind the encrypted one. Those are retried, while the
    // encrypted ones are reported and leave the list.
    if (job.missing_password) {
      for (uint32_t h : unreached) {
        if (item_flag(job, h, kItemEncrypted))
          job.sink.report(job.path(job.shown(h)), TQ_PROBLEM_PASSWORD, "no password");
        else retry.push_back(h);
      }
    } else if (started && failed_passes <= kMaxFailedPasses) {
      // Passes that fail are counted, and past kMaxFailedPasses the unreached entries are reported
      // instead of retried. Passes that return S_OK are limited by kMaxPasses alone.
      if (hr != S_OK) ++failed_passes;
      retry.insert(retry.end(), unreached.begin(), unreached.end());
    } else {
      report_each(unreached, hr != S_OK ? TQ_PROBLEM_UNSUPPORTED : TQ_PROBLEM_NOT_EXTRACTED,
                  hex_result(hr));
    }
    if ((!wrong.empty() || !doubtful.empty()) &&
        password_step(job, wrong, doubtful, retry, doubt_asked) != 0)
      return TQ_CANCELLED;
    // Entries were appended group by group, so ascending order has to be restored before the next
    // pass.
    std::sort(retry.begin(), retry.end());
    retry.erase(std::unique(retry.begin(), retry.end()), retry.end());
    list.swap(retry);
  }
  if (job.pool) job.pool->flush();
  return progress.cancelled() ? TQ_CANCELLED : TQ_OK;
}

// Makes a hard link's file as a copy of its source's bytes: read back from the placed file if it
// is still the same one, otherwise by extracting the source again under the link's name. Both ways
// draw on link_limit.
tq_result extract_hardlink(ExtractJob& job, uint32_t h) {
  SevenZipArchive& archive = job.archive;
  tq_progress& progress = *job.env.progress;
  auto item_of = [&](int64_t i) -> const Item* {
    if (i < 0 || static_cast<uint64_t>(i) >= archive.handler_to_item.size() ||
        archive.handler_to_item[i] < 0)
      return nullptr;
    return &archive.items[static_cast<size_t>(archive.handler_to_item[i])];
  };
  auto link = archive.hard_links.find(h);
  const Item* own = item_of(h);
  const Item* source = link != archive.hard_links.end() ? item_of(link->second.source) : nullptr;
  const std::string name = job.path(h);
  progress.set_current(name);
  if (link == archive.hard_links.end() || !own || !source) {
    std::string text = "the file this hard link points to is missing";
    if (link != archive.hard_links.end()) text += ": " + link->second.target;
    job.sink.report(name, TQ_PROBLEM_NOT_EXTRACTED, text);
    return TQ_OK;
  }
  const uint32_t src = static_cast<uint32_t>(link->second.source);
  // The link points to its own name, so the file is already there and only the item count moves
  // on.
  if (!job.sink.configuration().memory_sink && job.path(src) == name) {
    progress.items_done.fetch_add(1);
    return TQ_OK;
  }
  SinkItem item;
  item.name = name;
  item.mtime = own->mtime;
  item.mode = own->mode;
  item.index = job.names ? static_cast<int32_t>(h) : archive.handler_to_item[h];
  item.shared_name = job.shared_names.count(h) != 0;

  auto over_budget = [&] {
    job.sink.report(name, TQ_PROBLEM_UNSUPPORTED,
                    "not extracted: the hard links in this archive copy more than " +
                        std::to_string(job.link_limit / 1048576) + " MB (a link bomb?)");
  };
  // Stops at 0 and cannot wrap: a limit of 1024 MiB with 900 used leaves 124 MiB.
  const uint64_t left = job.link_limit > job.link_bytes ? job.link_limit - job.link_bytes : 0;

  int fd = -1;
  ExtractJob::Written record;
  bool recorded = false;
  {
    std::lock_guard<std::mutex> guard(job.written_lock);
    if (auto w = job.written.find(src); w != job.written.end()) {
      record = w->second;
      recorded = true;
    }
  }
  // A sparse source is not copied from disk but extracted again, so its holes go through the
  // expander.
  if (recorded && !archive.sparse_of(src)) {
    fd = ::open(record.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      // The path may lead to another file by now. Only a matching device and inode are accepted;
      // otherwise the source is decoded again.
      if (read_side_fstat(fd, record.path, st) != 0 ||
          static_cast<uint32_t>(st.st_dev) != record.device ||
          static_cast<uint64_t>(st.st_ino) != record.inode) {
        ::close(fd);
        fd = -1;
      } else if (static_cast<uint64_t>(st.st_size) > left) {
        ::close(fd);
        over_budget();
        return TQ_OK;
      } else {
        job.link_bytes += static_cast<uint64_t>(st.st_size);
        item.size = static_cast<uint64_t>(st.st_size);
      }
    }
  }
  // In a test with the source already finished nothing is decoded again; the link then goes
  // through the sink without data.
  if (fd < 0 && !(job.test_mode && job.outcome[src] == kFinished)) {
    if (source->size > left) {
      over_budget();
      return TQ_OK;
    }
    job.link_bytes += source->size;
    job.redirections[src] = h;
    // The source may have been abandoned under its own name. That must not count as an answer for
    // the link's name.
    job.abandoned[src] = 0;
    const tq_result r = extract_items(job, {src});
    job.redirections.erase(src);
    return r;
  }

  std::unique_ptr<OutFile> out;
  const int32_t begun = job.sink.begin_file(item, out);
  if (begun != 0) {
    if (fd >= 0) ::close(fd);
    // Result 2 means cancelled; other non-zero results have settled this link and let the job go
    // on.
    return begun == 2 ? TQ_CANCELLED : TQ_OK;
  }
  int32_t kind = 0;
  std::string detail;
  if (fd >= 0) {
    std::vector<uint8_t> block(kCopyBlock, 0);
    for (;;) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        kind = TQ_PROBLEM_WRITE;
        detail = "cannot read the file this hard link points to";
        break;
      }
      if (n == 0) break;
      // A failed write ends the copying, and end_file below gets the file and returns the error.
      const bool ok = out->write(block.data(), static_cast<size_t>(n));
      progress.bytes_done.fetch_add(static_cast<uint64_t>(n));
      if (!ok) break;
      if (progress.cancelled()) {
        ::close(fd);
        job.sink.abort_file(std::move(out));
        return TQ_CANCELLED;
      }
    }
    ::close(fd);
  }
  int32_t error = 0;
  job.sink.end_file(std::move(out), item, kind, detail, &error);
  return disk_full(error) ? TQ_CANNOT_WRITE : TQ_OK;
}

}  // namespace sz

// Takes positions in items and converts them to the plug-in's entry numbers; positions out of
// range are ignored.
tq_result SevenZipArchive::extract(const std::vector<uint32_t>& indices, ExtractSink& sink,
                                   OpEnv& env) {
  if (reopen_result != TQ_OK) return reopen_result;
  std::vector<uint32_t> handlers;
  for (uint32_t i : indices)
    if (i < item_to_handler.size()) handlers.push_back(item_to_handler[i]);
  return extract_arc(handlers, nullptr, sink, env, *book);
}

// Sorts the chosen entries into plain files, hard links and entries that share names, then
// extracts the groups in that order. handlers holds the plug-in's numbers, and names, when given,
// is indexed by them. Duplicates and entries without a listed item are removed first.
tq_result SevenZipArchive::extract_arc(const std::vector<uint32_t>& handlers,
                                       const std::vector<std::string>* names, ExtractSink& sink,
                                       OpEnv& env, PasswordBook& use_book) {
  if (!listed) return handlers.empty() ? TQ_OK : TQ_INTERNAL_ERROR;  // a cut 7z lists nothing
  if (input && input->rewritten()) return TQ_ARCHIVE_CHANGED;
  // The lambda captures this archive, so it is taken back at the end, before the sink can outlive
  // the call.
  sink.source_intact = [this] { return !input || !input->rewritten(); };
  tq_progress& progress = *env.progress;
  uint64_t count = 0, bytes = 0;
  for (uint32_t h : handlers)
    if (h < handler_to_item.size() && handler_to_item[h] >= 0) {
      ++count;
      bytes += items[static_cast<size_t>(handler_to_item[h])].size;
    }
  uint64_t zero = 0;
  // Sets the totals only while they are 0, so totals a caller has already set stay.
  progress.items_total.compare_exchange_strong(zero, count);
  zero = 0;
  progress.bytes_total.compare_exchange_strong(zero, bytes);
  progress.state.exchange(TQ_STATE_WORKING);
  if (env.threads > 0 && !bzip2_one_thread)
    set_decode_threads(listed.get(), listing_format(), static_cast<int>(env.threads));

  ExtractJob job(*this, sink, env, use_book, names);
  if (decoded) {
    decoded->cancel = &progress.cancel;
    int32_t kind = TQ_PROBLEM_NOT_EXTRACTED;
    // Data after the end does not make the members doubtful.
    const std::string text = decoded->result == 6 ? std::string() : decoded_problem(kind, false);
    if (!text.empty()) {
      sink.stream_problem = kind;
      sink.stream_problem_detail = "cannot verify: " + text;
    }
  }

  std::vector<uint32_t> sorted;
  if (!items.empty())
    for (uint32_t h : handlers)
      if (h < handler_to_item.size() && handler_to_item[h] >= 0) sorted.push_back(h);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::vector<uint32_t> ordinary, links, ordered;
  for (uint32_t h : sorted) {
    auto link = hard_links.find(h);
    if (link == hard_links.end()) {
      ordinary.push_back(h);
      continue;
    }
    links.push_back(h);
    // Filled in before any extraction, because wrote() records a placed file only if it is listed
    // here.
    if (link->second.source >= 0) job.link_sources.insert(static_cast<uint32_t>(link->second.source));
  }

  // A test writes no files, so equal names matter only when extracting two or more entries.
  if (!job.test_mode && sorted.size() >= 2) {
    std::vector<uint32_t> files;
    std::vector<std::string> paths;
    for (uint32_t h : sorted)
      if (!(items[static_cast<size_t>(handler_to_item[h])].flags & kItemFolder)) {
        files.push_back(h);
        paths.push_back(job.path(h));
      }
    for (uint64_t i : sink.same_names(paths.size(), [&](size_t i) -> const std::string& {
           return paths[i];
         }))
      job.shared_names.insert(files[static_cast<size_t>(i)]);
    const bool link_shares = std::any_of(links.begin(), links.end(),
                                         [&](uint32_t h) { return job.shared_names.count(h); });
    // When a hard link shares its name with another entry, order decides what ends up there. All
    // entries with shared names then leave both groups and are done one by one in archive order.
    if (link_shares) {
      auto shared = [&](uint32_t h) { return job.shared_names.count(h) != 0; };
      for (uint32_t h : sorted)
        if (shared(h)) ordered.push_back(h);
      links.erase(std::remove_if(links.begin(), links.end(), shared), links.end());
      ordinary.erase(std::remove_if(ordinary.begin(), ordinary.end(), shared), ordinary.end());
    }
  }

  if (!job.test_mode) {
    const int threads = env.threads > 0 ? static_cast<int>(env.threads) : default_threads();
    // At most 32 workers, and fewer if the threads or the gate allow less. Below 2 workers or 2
    // files, or with a memory sink, no pool is made and entries are written directly.
    const int workers = std::min(threads, std::min(create_gate_default(), 32));
    if (workers >= 2 && ordinary.size() >= 2 && !sink.configuration().memory_sink)
      job.pool = std::make_unique<WritePool>(
          sink, env, static_cast<unsigned>(workers),
          [&job](uint32_t h, const std::string& file) { job.wrote(h, file); });
  }

  // Plain files come first, so that the sources of hard links are in place to be copied.
  tq_result result = ordinary.empty() ? TQ_OK : extract_items(job, ordinary);
  for (uint32_t h : links) {
    if (result != TQ_OK) break;
    result = progress.cancelled() ? TQ_CANCELLED : extract_hardlink(job, h);
  }
  for (uint32_t h : ordered) {
    if (result != TQ_OK) break;
    if (progress.cancelled()) result = TQ_CANCELLED;
    else if (hard_links.count(h)) result = extract_hardlink(job, h);
    else result = extract_items(job, {h});
  }
  if (progress.cancelled()) result = TQ_CANCELLED;
  if (decoded) {
    // Passes true only when all listed items were chosen, as otherwise the run has not covered the
    // whole content.
    if (result == TQ_OK) finish_decoded(count == items.size(), &sink);
    else finish_decoded(false, nullptr);
    // The pointer leads into the caller's progress object, which this archive may outlive.
    decoded->cancel = nullptr;
  }
  sink.source_intact = nullptr;
  // Checked again at the end, because a change during extraction can have mixed old and new data.
  if (input && input->rewritten())
    env.report->add(base_name(path), static_cast<tq_problem>(TQ_PROBLEM_ARCHIVE),
                    kSourceChanged, false, 0, 0);
  return result;
}

// Drops what the book holds about items, then opens again with the format found the first time, or
// with the hint if none was found.
tq_result SevenZipArchive::reopen() {
  book->forget_items();
  return open_streams(arc_format ? arc_format->name : format_hint);
}

// Opens the archive anew and extracts by the plug-in's numbers. items, if given, is the caller's
// listing indexed by those numbers; it must match the fresh listing, or the numbers could mean
// other files.
tq_result sevenzip_extract_indices(const std::string& path, const uint8_t* memory,
                                   uint64_t memory_size, const std::string& format,
                                   const std::vector<uint32_t>& indices,
                                   const std::vector<Item>& items, ExtractSink& sink, OpEnv& env,
                                   PasswordBook& book) {
  if (!lib().loaded) return TQ_NO_SEVENZIP;
  SevenZipArchive a;
  OpenParams p;
  p.path = path;
  p.memory = memory;
  p.memory_size = memory_size;
  p.callbacks = env.callbacks;
  const tq_result r = a.open(p, format, &book);
  if (r != TQ_OK) return r;
  if (!items.empty() && items.size() != a.handler_count) return TQ_NOT_ARCHIVE;
  for (uint32_t h : indices) {
    if (h >= a.handler_count) return TQ_INVALID_ARGUMENT;
    if (items.empty()) continue;
    if (h >= a.handler_to_item.size() || a.handler_to_item[h] < 0) return TQ_NOT_ARCHIVE;
    const Item& mine = a.items[static_cast<size_t>(a.handler_to_item[h])];
    const Item& theirs = items[h];
    if (mine.size != theirs.size) return TQ_NOT_ARCHIVE;
    // Checksums are compared only if both listings know them, so an entry without one is matched
    // by size alone.
    if ((mine.flags & kItemCrcKnown) && (theirs.flags & kItemCrcKnown) && mine.crc != theirs.crc)
      return TQ_NOT_ARCHIVE;
  }
  // Names are taken for the whole listing, not just the chosen entries, because extract_arc looks
  // them up by entry number.
  std::vector<std::string> names;
  for (const Item& it : items) names.push_back(it.path);
  return a.extract_arc(indices, items.empty() ? nullptr : &names, sink, env, book);
}

}  // namespace tq
