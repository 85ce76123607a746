// Extracting and testing entries through the plug-in: one decoding pass over the chosen
// entries in the library's order, each entry's bytes handed to the sink as they come.
#include <algorithm>
#include <cstdio>
#include <new>

#include "tq/api/extract_sink.h"
#include "tq/api/op_env.h"
#include "tq/api/progress.h"
#include "tq/core/names.h"
#include "tq/core/password_book.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_read.h"
#include "tq/sevenzip/sz_values.h"

namespace tq {

using namespace sz;

namespace sz {

namespace {

constexpr size_t kLinkMax = 0x10000;  // link texts longer than this are refused

std::string hex_result(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "not extracted (0x%08X)", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

// Receives every entry of one Extract call; the library decodes them one after another.
class ExtractCallback final
    : public ComObject<ExtractCallback, IArchiveExtractCallback, ICryptoGetTextPassword,
                       ISequentialOutStream> {
 public:
  ExtractCallback(SevenZipArchive& archive_, ExtractSink& sink_, OpEnv& env_,
                  const std::vector<std::string>* names_, const std::string* password_)
      : archive(archive_), sink(sink_), env(env_), names(names_), password(password_) {}

  HRESULT SetTotal(uint64_t) override { return S_OK; }
  HRESULT SetCompleted(const uint64_t*) override {
    return env.progress->cancelled() ? E_ABORT : S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return S_OK; }

  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askMode) override {
    if (stream) *stream = nullptr;
    close_current(-1, "not extracted");
    if (askMode == kAskSkip || index >= archive.handler_to_item.size() ||
        archive.handler_to_item[index] < 0 || !wanted(index))
      return S_OK;
    reached.insert(index);
    current = static_cast<int64_t>(index);
    const Item& item = archive.items[static_cast<size_t>(archive.handler_to_item[index])];
    si = SinkItem{};
    si.name = name_of(index, item);
    si.size = item.size;
    si.mtime = item.mtime == INT64_MIN ? kNoTime : item.mtime;
    si.mode = item.mode;
    si.is_dir = (item.flags & kItemFolder) != 0;
    si.is_link = (item.flags & kItemSymlink) != 0;
    si.index = archive.handler_to_item[index];
    env.progress->set_current(si.name);
    kind = si.is_dir ? Kind::dir : si.is_link ? Kind::link : Kind::file;
    if (const char* why = archive.cannot_extract(index)) {
      sink.report(si.name, TQ_PROBLEM_UNSUPPORTED, why);
      failed = true;
      kind = Kind::none;
      current = -1;
      return S_OK;
    }
    // Handlers move on without a result for an entry given no stream: such entries end here.
    if (kind == Kind::dir) {
      if (!sink.configuration().test_only) sink.add_dir(si);
      kind = Kind::none;
      current = -1;
      return S_OK;
    }
    if (kind == Kind::link) {
      link_text.clear();
      if (auto known = archive.symlinks.find(index); known != archive.symlinks.end()) {
        link_text = known->second;
        have_link_text = true;
        close_current(0, "");
        return S_OK;
      }
      have_link_text = false;
    } else if (askMode == kAskExtract && !sink.configuration().test_only) {
      if (sink.begin_file(si, out) != 0) {
        kind = Kind::none;
        current = -1;
        out.reset();
        return S_OK;
      }
      if (const SparseInfo* s = archive.sparse_of(index)) {
        expander = std::make_unique<SparseExpander>(
            *s, [this](uint64_t position, const uint8_t* bytes, size_t count) {
              if (position > out->written && !out->skip(position - out->written)) return false;
              return out->write(bytes, count);
            });
      }
    } else if (kind == Kind::file) {
      testing = true;
      if (const SparseInfo* s = archive.sparse_of(index))
        expander = std::make_unique<SparseExpander>(
            *s, [](uint64_t, const uint8_t*, size_t) { return true; });
    }
    if (stream) {
      AddRef();
      *stream = static_cast<ISequentialOutStream*>(this);
    }
    return S_OK;
  }

  HRESULT SetOperationResult(int32_t result) override {
    if (current < 0) return S_OK;
    const uint32_t h = static_cast<uint32_t>(current);
    if (result == 0 && expander) {
      if (!expander->complete()) {
        result = 2;
      } else if (out && expander->real_size > out->written &&
                 !out->skip(expander->real_size - out->written)) {
        result = -2;
      }
    }
    if (result == 0 && archive.split_items.count(h)) {
      close_current(TQ_PROBLEM_DAMAGED,
                    "unavailable data (missing volume?)" +
                        (archive.missing_volume.empty() ? std::string()
                                                        : ": " + archive.missing_volume));
      return S_OK;
    }
    if (result == 0) {
      close_current(0, "");
      return S_OK;
    }
    int32_t k = 0;
    std::string text = result == -2 ? "cannot write" : op_result_text(result, k);
    if (result == -2) k = TQ_PROBLEM_WRITE;
    close_current(k, text);
    return S_OK;
  }

  HRESULT CryptoGetTextPassword(BSTR* text) override {
    return answer_password(password, text, no_password);
  }

  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    if (env.progress->cancelled()) return E_ABORT;
    const auto* bytes = static_cast<const uint8_t*>(data);
    env.progress->bytes_done += size;
    if (kind == Kind::link && !have_link_text) {
      if (link_text.size() + size > kLinkMax) {
        link_too_long = true;
      } else {
        link_text.append(reinterpret_cast<const char*>(bytes), size);
      }
    } else if (expander) {
      if (!expander->feed(bytes, size)) write_failed = true;
    } else if (out && !write_failed) {
      if (!out->write(bytes, size)) write_failed = true;
    }
    if (processed) *processed = size;
    return S_OK;
  }

  // Ends the entry in progress: `problem` -1 when the library moved on without a result.
  void close_current(int32_t problem, const std::string& detail) {
    if (current < 0) return;
    const uint32_t h = static_cast<uint32_t>(current);
    current = -1;
    expander.reset();
    if (problem < 0) {
      // Given a stream but never a result: the entry is not done, whatever stopped it.
      if (out) sink.abort_file(std::move(out));
      out.reset();
      if (kind != Kind::none && !env.progress->cancelled()) {
        sink.report(si.name, no_password ? TQ_PROBLEM_PASSWORD : TQ_PROBLEM_NOT_EXTRACTED,
                    no_password ? "wrong password" : detail);
        failed = true;
      }
      kind = Kind::none;
      return;
    }
    if (problem != 0) failed = true;
    if (problem == 0) done.insert(h);
    switch (kind) {
      case Kind::file:
        if (out) {
          sink.end_file(std::move(out), si, problem, detail, nullptr);
          out.reset();
        } else if (testing && problem != 0) {
          sink.report(si.name, problem, detail);
        }
        break;
      case Kind::link: {
        if (problem != 0) {
          sink.report(si.name, problem, detail);
          break;
        }
        if (link_too_long || link_text.empty()) {
          sink.report(si.name, TQ_PROBLEM_NOT_EXTRACTED,
                      link_too_long ? "link target too long" : "empty link target");
          failed = true;
          break;
        }
        // A target padded with NULs by its writer ends at the first one.
        const size_t nul = link_text.find('\0');
        if (nul != std::string::npos) link_text.resize(nul);
        if (!sink.configuration().test_only) sink.add_symlink(si, link_text, 0, {});
        break;
      }
      case Kind::dir:
        if (problem != 0) sink.report(si.name, problem, detail);
        break;
      case Kind::none:
        break;
    }
    wipe(link_text);
    link_too_long = false;
    testing = false;
    write_failed = false;
    kind = Kind::none;
  }

  bool wanted(uint32_t h) const { return selection.count(h) != 0; }
  std::string name_of(uint32_t h, const Item& item) const {
    if (auto o = renamed.find(h); o != renamed.end()) return o->second;
    if (names && h < names->size()) return (*names)[h];
    return item.path;
  }

  enum class Kind { none, file, dir, link };

  SevenZipArchive& archive;
  ExtractSink& sink;
  OpEnv& env;
  const std::vector<std::string>* names;
  const std::string* password;
  std::unordered_set<uint32_t> selection;
  std::unordered_map<uint32_t, std::string> renamed;
  std::unordered_set<uint32_t> reached;
  std::unordered_set<uint32_t> done;
  int64_t current = -1;
  SinkItem si;
  Kind kind = Kind::none;
  std::unique_ptr<OutFile> out;
  std::unique_ptr<SparseExpander> expander;
  std::string link_text;
  bool have_link_text = false;
  bool link_too_long = false;
  bool testing = false;
  bool write_failed = false;
  bool no_password = false;
  bool failed = false;

 private:
  friend class ComObject<ExtractCallback, IArchiveExtractCallback, ICryptoGetTextPassword,
                         ISequentialOutStream>;
  ~ExtractCallback() {
    if (out) sink.abort_file(std::move(out));
  }
};

}  // namespace sz

tq_result SevenZipArchive::extract(const std::vector<uint32_t>& indices, ExtractSink& sink,
                                   OpEnv& env) {
  std::vector<uint32_t> handlers;
  for (uint32_t i : indices)
    if (i < item_to_handler.size()) handlers.push_back(item_to_handler[i]);
  if (book == &passwords) passwords.begin_operation();
  return extract_arc(handlers, nullptr, sink, env, *book);
}

tq_result SevenZipArchive::extract_arc(const std::vector<uint32_t>& handlers,
                                       const std::vector<std::string>* names, ExtractSink& sink,
                                       OpEnv& env, PasswordBook& use_book) {
  if (!listed) return TQ_INTERNAL_ERROR;
  if (input && input->rewritten()) return TQ_ARCHIVE_CHANGED;
  sink.source_intact = [this] { return !input || !input->rewritten(); };
  tq_progress& progress = *env.progress;
  uint64_t count = 0, bytes = 0;
  for (uint32_t h : handlers)
    if (h < handler_to_item.size() && handler_to_item[h] >= 0) {
      ++count;
      bytes += items[static_cast<size_t>(handler_to_item[h])].size;
    }
  uint64_t zero = 0;
  progress.items_total.compare_exchange_strong(zero, count);
  zero = 0;
  progress.bytes_total.compare_exchange_strong(zero, bytes);
  progress.state.exchange(TQ_STATE_WORKING);
  if (env.threads > 0 && !bzip2_one_thread)
    set_decode_threads(listed.get(), listed_format ? listed_format : arc_format,
                       static_cast<int>(env.threads));
  if (decoded) decoded->cancel = &progress.cancel;

  std::vector<uint32_t> sorted;
  for (uint32_t h : handlers)
    if (h < handler_to_item.size() && handler_to_item[h] >= 0) sorted.push_back(h);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::vector<uint32_t> ordinary, links;
  for (uint32_t h : sorted) (hard_links.count(h) ? links : ordinary).push_back(h);
  bool any_encrypted = false;
  for (uint32_t h : sorted)
    if (items[static_cast<size_t>(handler_to_item[h])].flags & kItemEncrypted) any_encrypted = true;

  // The password: the first known one a read of the smallest encrypted entry accepts.
  std::string chosen;
  bool have_password = false;
  if (any_encrypted) {
    int64_t probe = -1;
    for (uint32_t h : sorted) {
      const Item& it = items[static_cast<size_t>(handler_to_item[h])];
      if ((it.flags & kItemEncrypted) && it.size > 0 &&
          (probe < 0 || it.size < items[static_cast<size_t>(handler_to_item[probe])].size))
        probe = h;
    }
    if (probe >= 0) {
      std::vector<uint8_t> scratch;
      auto test = [&](const std::string& p) {
        std::unique_ptr<std::string> keep;
        PreviewCallback* cb = new PreviewCallback(static_cast<uint32_t>(probe), UINT64_MAX,
                                                  scratch, &p, &progress.cancel);
        Ref<PreviewCallback> hold(cb);
        scratch.clear();
        const uint32_t hi = static_cast<uint32_t>(probe);
        listed->Extract(&hi, 1, 1, cb);
        return progress.cancelled() || cb->op_result == 0;
      };
      have_password = use_book.find(items[static_cast<size_t>(handler_to_item[probe])].path,
                                    env.callbacks, test, chosen);
      if (have_password && !progress.cancelled()) use_book.prove(chosen);
    }
  }

  const bool test_only = sink.configuration().test_only;
  tq_result result = TQ_OK;
  auto run = [&](const std::vector<uint32_t>& list,
                 const std::unordered_map<uint32_t, std::string>& renamed) {
    if (list.empty() || progress.cancelled()) return;
    auto* cb = new ExtractCallback(*this, sink, env, names, have_password ? &chosen : nullptr);
    Ref<ExtractCallback> hold(cb);
    cb->selection.insert(list.begin(), list.end());
    cb->renamed = renamed;
    const HRESULT hr = listed->Extract(list.data(), static_cast<uint32_t>(list.size()),
                                       test_only ? 1 : 0, cb);
    cb->close_current(-1, hex_result(hr));
    if (cb->failed) result = TQ_FINISHED_WITH_ERRORS;
    for (uint32_t h : list) {
      if (cb->reached.count(h) || progress.cancelled()) continue;
      const Item& it = items[static_cast<size_t>(handler_to_item[h])];
      if (it.flags & kItemFolder) {
        SinkItem si;
        si.name = cb->name_of(h, it);
        si.is_dir = true;
        si.mtime = it.mtime == INT64_MIN ? kNoTime : it.mtime;
        si.mode = it.mode;
        if (!test_only) sink.add_dir(si);
        continue;
      }
      sink.report(cb->name_of(h, it),
                  cb->no_password ? TQ_PROBLEM_PASSWORD : TQ_PROBLEM_NOT_EXTRACTED,
                  cb->no_password ? "wrong password" : hex_result(hr));
      result = TQ_FINISHED_WITH_ERRORS;
    }
  };
  run(ordinary, {});
  // A hard link gets the bytes of its source, decoded again under the link's own name.
  for (uint32_t h : links) {
    if (progress.cancelled()) break;
    const HardLink& link = hard_links.at(h);
    const Item& it = items[static_cast<size_t>(handler_to_item[h])];
    const std::string name = names && h < names->size() ? (*names)[h] : it.path;
    if (link.source < 0 || static_cast<uint64_t>(link.source) >= handler_to_item.size() ||
        handler_to_item[link.source] < 0) {
      sink.report(name, TQ_PROBLEM_NOT_EXTRACTED, "hard link target not found: " + link.target);
      result = TQ_FINISHED_WITH_ERRORS;
      continue;
    }
    run({static_cast<uint32_t>(link.source)}, {{static_cast<uint32_t>(link.source), name}});
  }
  wipe_string(chosen);
  if (progress.cancelled()) result = TQ_CANCELLED;
  if (decoded) {
    if (result == TQ_OK) finish_decoded(count == items.size(), &sink);
    else finish_decoded(false, nullptr);
    decoded->cancel = nullptr;
  }
  sink.source_intact = nullptr;
  if (input && input->rewritten())
    env.report->add(base_name(path), static_cast<tq_problem>(TQ_PROBLEM_ARCHIVE),
                    "the archive was changed by another program while it was being read", false,
                    0, 0);
  return result;
}

tq_result SevenZipArchive::reopen() {
  book->forget_items();
  return open_streams(arc_format ? arc_format->name : format_hint);
}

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
    if ((mine.flags & kItemCrcKnown) && (theirs.flags & kItemCrcKnown) && mine.crc != theirs.crc)
      return TQ_NOT_ARCHIVE;
  }
  std::vector<std::string> names;
  for (const Item& it : items) names.push_back(it.path);
  return a.extract_arc(indices, items.empty() ? nullptr : &names, sink, env, book);
}

}  // namespace tq
