// Creating archives of every format the plug-in writes (and gzip and zstd, which the
// archiver compresses itself), compressed tars in two stages.
#include "tq/sevenzip/sz_create.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

#include "tq/core/files.h"
#include "tq/core/names.h"
#include "tq/core/settings.h"
#include "tq/core/unicode.h"
#include "tq/ops/gzip_writer.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_values.h"
#include "tq/sevenzip/sz_zstd.h"

namespace tq {
namespace sz {

namespace {

constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;
// Block sizes by 7z or xz level.
constexpr uint64_t kDict[10] = {0,        256 * kKiB, 1 * kMiB,  4 * kMiB,  8 * kMiB,
                                16 * kMiB, 32 * kMiB, 32 * kMiB, 64 * kMiB, 64 * kMiB};

// Any thread count below 1 stands for the default, so the result can be used as a divisor in
// block_size.
int threads_of(const tq_create_options& o) { return o.threads < 1 ? default_threads() : o.threads; }

// The solid block size "c" as text, or empty when the default is as small.
std::string block_size(uint32_t x, uint64_t total, int threads) {
  // Example for level 5 and 4 threads: d is 16 MiB, h 64 MiB and upper 32 MiB. A total of 200 MiB
  // gives 50 per thread, cut to 32, hence "32768k". A total of 40 MiB gives 10, raised to 16,
  // hence "16384k".
  const uint64_t d = kDict[std::min<uint32_t>(x, 9)];
  const uint64_t h = std::max(4 * d, kMiB);
  // From level 7 the bound equals h, so a large enough input reaches h and yields no text. At
  // level 9 that takes 256 MiB per thread.
  const uint64_t upper = x >= 7 ? h : 2 * d;
  uint64_t t = std::min(upper, total / static_cast<uint64_t>(threads));
  // At level 1 the floor of 1 MiB equals h, so that level yields the empty text whatever the
  // total.
  t = std::max(t, x == 1 ? kMiB : d);
  if (t >= h) return {};
  return std::to_string(t / 1024) + "k";
}

// Leaves type at its default, U32, which is what set_create_props looks at to choose the value to
// store.
NamedProp u32(const char* name, uint32_t v) {
  NamedProp p;
  p.name = name;
  p.number = v;
  return p;
}
NamedProp flag(const char* name, bool v) {
  NamedProp p;
  p.type = NamedProp::Bool;
  p.name = name;
  p.flag = v;
  return p;
}
NamedProp text(const char* name, std::string v) {
  NamedProp p;
  p.type = NamedProp::Text;
  p.name = name;
  p.text = std::move(v);
  return p;
}

}  // namespace

// The kind decides how create_sevenzip builds its entries: kKindOther takes a single file, the
// others a whole tree.
Kind7 kind_of(const std::string& handler) {
  const std::string n = lower_ascii(handler);
  if (n == "7z") return kKind7z;
  if (n == "tar") return kKindTar;
  if (n == "wim") return kKindWim;
  return kKindOther;
}

std::vector<NamedProp> create_props(const std::string& handler, const tq_create_options& o,
                                    bool header_encryption, uint64_t total) {
  const std::string n = lower_ascii(handler);
  const int level = o.level;
  const int threads = threads_of(o);
  std::vector<NamedProp> out;
  // Brings the level into the handler's range: 12 becomes 9, and -1 becomes 0 for 7z but 1 for the
  // handlers that start at 1.
  auto clamped = [&](int lo) { return static_cast<uint32_t>(std::clamp(level, lo, 9)); };
  if (n == "7z") {
    // Level 6 is passed on as 5 here and for xz; the other handlers get 6 unchanged.
    const uint32_t x = level == 6 ? 5 : clamped(0);
    out.push_back(u32("x", x));
    out.push_back(u32("mt", static_cast<uint32_t>(threads)));
    // A block size needs a known total, a solid archive, real compression and at least two threads
    // to share the work. Level 0 would otherwise give "0k".
    if (total != 0 && o.solid && x != 0 && threads >= 2) {
      std::string c = block_size(x, total, threads);
      if (!c.empty()) out.push_back(text("c", std::move(c)));
    }
    out.push_back(flag("s", o.solid != 0));
    if (header_encryption) out.push_back(flag("he", true));
    if (o.yv_property == 1) out.push_back(u32("yv", 2200));
  } else if (n == "xz") {
    const uint32_t x = level == 6 ? 5 : clamped(1);
    out.push_back(u32("x", x));
    out.push_back(u32("mt", static_cast<uint32_t>(threads)));
    if (threads >= 2 && total != 0) {
      std::string c = block_size(x, total, threads);
      if (!c.empty()) out.push_back(text("c", std::move(c)));
    }
  } else if (n == "tar") {
    out.push_back(text("m", "pax"));
  } else if (n == "gzip") {
    out.push_back(u32("x", clamped(1)));
  } else if (n == "bzip2" || n == "zstd") {
    out.push_back(u32("x", clamped(1)));
    out.push_back(u32("mt", static_cast<uint32_t>(threads)));
  }
  return out;
}

HRESULT set_create_props(IUnknown* object, const std::string& handler,
                         const tq_create_options& options, bool header_encryption,
                         uint64_t total) {
  PropList list;
  for (const NamedProp& p : create_props(handler, options, header_encryption, total)) {
    PROPVARIANT& v = list.add(to_w(p.name));
    if (p.type == NamedProp::U32) {
      prop_set_u32(v, p.number);
    } else if (p.type == NamedProp::Bool) {
      // A string that cannot be stored returns at once, before list.apply, so the object never
      // gets half of the properties.
      prop_set_bool(v, p.flag);
    } else if (HRESULT hr = prop_set_str(v, p.text); hr != S_OK) {
      return hr;
    }
  }
  const HRESULT hr = list.apply(object);
  return hr == E_NOINTERFACE ? S_OK : hr;
}

// Removes at most one compression ending and then makes sure of ".tar". "photos.tar.gz" loses
// ".gz" and is done, "photos.tgz" becomes "photos" and gains ".tar", and "a.gz.xz" becomes
// "a.gz.tar".
std::string inner_tar_name(const std::string& target) {
  static const char* const kExts[] = {".tgz", ".tbz2", ".tbz", ".txz", ".tzst",
                                      ".gz",  ".bz2",  ".xz",  ".zst"};
  std::string name = base_name(target);
  const std::string lower = lower_ascii(name);
  for (const char* ext : kExts) {
    const std::string e = ext;
    // The strict comparison keeps a name that is nothing but an ending: ".gz" becomes ".gz.tar"
    // and not ".tar".
    if (e.size() < lower.size() && ends_with(lower, e)) {
      name.resize(name.size() - e.size());
      break;
    }
  }
  if (!ends_with(lower_ascii(name), ".tar")) name += ".tar";
  return name;
}

// Measures through the open descriptor, so size and file type belong to the same file. False means
// that it could not be opened or measured.
bool made_size(const std::string& path, uint64_t& size) {
  struct stat st;
  const int fd = open_input(path, st);
  if (fd < 0) return false;
  const bool ok = real_size(fd, st, size) == 0;
  ::close(fd);
  return ok;
}

Ref<IOutArchive> create_writer(const FormatInfo& handler) {
  Ref<IOutArchive> a;
  const GUID clsid = handler.clsid();
  if (lib().create_object(&clsid, &IOutArchive::iid, a.out_void()) != S_OK) a.reset();
  return a;
}

}  // namespace sz

namespace {

// One creatable format: the handler that takes the entries and, for compressed tars, the one that
// compresses the finished tar.
struct FormatRow {
  tq_format id;
  const char* handler;
  const char* second;  // empty: no second stage
};
constexpr FormatRow kFormats[] = {
    {TQ_FORMAT_7Z, "7z", ""},         {TQ_FORMAT_TAR, "tar", ""},
    {TQ_FORMAT_TAR_GZIP, "tar", "gzip"}, {TQ_FORMAT_TAR_BZIP2, "tar", "bzip2"},
    {TQ_FORMAT_TAR_XZ, "tar", "xz"},  {TQ_FORMAT_GZIP, "gzip", ""},
    {TQ_FORMAT_BZIP2, "bzip2", ""},   {TQ_FORMAT_XZ, "xz", ""},
    {TQ_FORMAT_ZSTD, "zstd", ""},     {TQ_FORMAT_WIM, "wim", ""},
    {TQ_FORMAT_TAR_ZSTD, "tar", "zstd"},
};

bool compressed_here(const std::string& name) { return name == "gzip" || name == "zstd"; }

// Wipes a password copy when the operation ends.
struct Wiped {
  // Holds a reference, so it must be declared after the string it wipes; it is then destroyed
  // first, on each way out of the function.
  std::string& text;
  ~Wiped() { wipe_string(text); }
};

}  // namespace

// Checks the request, scans the inputs into entries, then takes one of four ways: gzip, zstd, a
// tar with a second stage, or a single write by the plug-in. The totals in the report are added
// only after success.
tq_result create_sevenzip(const std::string& target, const std::vector<std::string>& paths,
                          const tq_create_options& options, OpEnv& env) {
  using namespace sz;
  if (!lib().loaded) return TQ_NO_SEVENZIP;
  const FormatRow* row = nullptr;
  for (const FormatRow& r : kFormats)
    if (r.id == options.format) row = &r;
  if (!row) return TQ_UNSUPPORTED;
  const std::string handler_name = row->handler, second_name = row->second;
  const FormatInfo* handler = lib().find(handler_name);
  const FormatInfo* second = second_name.empty() ? nullptr : lib().find(second_name);
  if (!handler || !(compressed_here(handler_name) || handler->update)) return TQ_UNSUPPORTED;
  // For bzip2 and xz this proves second to be non-null, which the second stage relies on when it
  // dereferences it. For gzip and zstd it may stay null, as they do not use it.
  if (!second_name.empty() && !compressed_here(second_name) && !(second && second->update))
    return TQ_UNSUPPORTED;

  const Kind7 kind = kind_of(handler_name);
  std::string password = to_nfc(options.password ? options.password : "");
  Wiped wipe_password{password};
  // A password that the format cannot use is refused, so nobody gets a plain archive after asking
  // for an encrypted one.
  if (!password.empty() && (kind != kKind7z || options.encryption == TQ_ENCRYPTION_ZIPCRYPTO))
    return TQ_UNSUPPORTED;
  if (target.empty() || paths.empty()) return TQ_INVALID_ARGUMENT;

  OutputPlace place;
  int error = 0;
  const OutputMode mode = options.existing == 1   ? OutputMode::Replace
                          : options.existing == 2 ? OutputMode::Update
                                                  : OutputMode::New;
  // Comes before the scan because place.replaced() is handed to the scan options below.
  if (tq_result rc = place.prepare(target, options.volume_size != 0, mode, error); rc != TQ_OK)
    return rc;
  // The report may already hold problems. Later comparisons with this count show whether this
  // operation added some.
  const uint64_t serious = env.report->serious();

  ScanOptions scan = ScanOptions::from(options);
  scan.keep_links = scan.keep_links && (kind == kKind7z || kind == kKindTar);
  scan.set_outputs(place.replaced());
  std::vector<InputEntry> inputs;
  const tq_result scanned = scan_inputs(paths, scan, env, inputs);
  if (env.progress->cancelled() || scanned == TQ_CANCELLED) return TQ_CANCELLED;
  if (scanned == TQ_INVALID_ARGUMENT) return TQ_INVALID_ARGUMENT;
  // A scan with problems goes on as long as it found something; with no inputs at all its own
  // result is returned.
  if (inputs.empty()) return scanned != TQ_OK ? scanned : TQ_INVALID_ARGUMENT;
  settle_sizes(inputs, env, false);
  if (env.progress->cancelled()) return TQ_CANCELLED;

  std::vector<UpdEntry> entries;
  entries.reserve(inputs.size());
  if (kind == kKindOther) {
    // These formats hold one stream, so exactly one input is taken, and neither a folder nor a
    // link. Its entry has no input pointer, which the code below treats as a file.
    if (inputs.size() != 1 || inputs[0].is_dir || inputs[0].is_link) return TQ_INVALID_ARGUMENT;
    UpdEntry e;
    e.name = base_name(inputs[0].archive_name);
    e.source = inputs[0].disk_path;
    e.size = inputs[0].size;
    e.mtime = inputs[0].mtime;
    entries.push_back(std::move(e));
  } else {
    for (size_t i = 0; i < inputs.size(); ++i) {
      UpdEntry e;
      e.number = i;
      e.name = inputs[i].archive_name;
      // Points into inputs, which must not grow or be reordered from here on.
      e.input = &inputs[i];
      entries.push_back(std::move(e));
    }
  }

  tq_progress& progress = *env.progress;
  progress.state.store(TQ_STATE_WORKING);
  const uint64_t one_pass = progress.bytes_total.load();
  // Two stages mean two passes over the data: 100 MB of sources make a total of 200 MB, half for
  // writing the tar and half for compressing it.
  if (!second_name.empty()) progress.bytes_total.fetch_add(one_pass);
  uint64_t total_size = 0;
  for (const InputEntry& in : inputs)
    if (!in.is_dir) total_size += in.size;
  std::vector<bool> bad(entries.size(), false);
  const int threads = options.threads < 1 ? default_threads() : options.threads;

  // One plug-in write of the entries not marked bad, retried without bad sources.
  auto plugin_write = [&](const OutputPlace& out_place, uint64_t volume_size,
                          const std::string& pw) {
    // The body may run several times, so each run makes a fresh writer and builds kept again from
    // the flags in bad.
    return make_without_bad(entries, bad, env, [&](SourceLog& log) -> tq_result {
      Ref<IOutArchive> writer = create_writer(*handler);
      if (!writer) return TQ_UNSUPPORTED;
      const bool he = options.encrypt_names == 1 && !pw.empty();
      if (set_create_props(writer.get(), handler_name, options, he, total_size) != S_OK)
        return TQ_INVALID_ARGUMENT;
      std::vector<UpdEntry> kept;
      bool content = false, any_bad = false;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (bad[i]) {
          any_bad = true;
          continue;
        }
        kept.push_back(entries[i]);
        // An entry counts as content unless it is a folder.
        if (!entries[i].input || !entries[i].input->is_dir) content = true;
      }
      // When sources failed and only folders are left, this reports the failure and writes no
      // archive of empty folders. A tree that held only folders from the start is still written.
      if (!content && (any_bad || env.report->serious() > serious)) return TQ_CANNOT_READ;
      return write_archive(writer.get(), kept, kind, nullptr, out_place, volume_size, env, pw,
                           nullptr, log, 1, 1, UINT64_MAX);
    });
  };

  tq_result result;
  if (handler_name == "gzip") {
    const UpdEntry& e = entries[0];
    result = gzip_compress_file(e.source, place, options.level, threads, options.volume_size,
                                base_name(e.name), e.mtime, env, 1, 1);
  } else if (handler_name == "zstd") {
    result = zstd_compress_file(entries[0].source, place, options.level, threads,
                                options.volume_size, env, 1, 1);
  } else if (!second_name.empty()) {
    const std::string tar_path = temp_name(target, ".tqtar-");
    // Registered before the file is created, and taken off the list only after the unlink, so the
    // temporary name is on record for as long as the file can exist.
    unfinished_add(tar_path);
    struct Remove {
      const std::string& path;
      ~Remove() {
        ::unlink(path.c_str());
        unfinished_done(path);
      }
    } remove_tar{tar_path};
    // Declared after remove_tar, so it is destroyed before the tar is unlinked.
    OutputPlace tar_place;
    result = tar_place.prepare(tar_path, false, OutputMode::New, error);
    tar_place.scratch = true;  // read back at once and removed: syncing it only costs time
    // num and den pass on the ratio of the source bytes to the tar's size, as the second stage
    // reads tar bytes while the total was raised by source bytes. Both are kept at 1 or more.
    const uint64_t num = std::max<uint64_t>(one_pass, 1);
    // zstd and gzip compress the tar as it is written, the two stages side by side.
    const uint64_t expected = total_size + 1024 * (entries.size() + 1);
    // At most one of the two is set, and only after a successful prepare. The feed has to be
    // attached before plugin_write starts to fill the tar.
    std::optional<ZstdFollower> follower;
    std::optional<GzipFollower> gzip_follower;
    if (result == TQ_OK && second_name == "zstd") {
      follower.emplace(place, options.level, threads, options.volume_size, env, num, expected);
      tar_place.feed = follower->feed();
    } else if (result == TQ_OK && second_name == "gzip") {
      gzip_follower.emplace(place, options.level, threads, options.volume_size,
                            inner_tar_name(target), static_cast<int64_t>(std::time(nullptr)), env,
                            num, expected);
      tar_place.feed = gzip_follower->feed();
    }
    // The tar gets no volume size and no password: splitting applies to the final output, and
    // passwords were refused above for tar formats.
    if (result == TQ_OK) result = plugin_write(tar_place, 0, std::string());
    uint64_t tar_size = 0;
    if (result == TQ_OK && !made_size(tar_path, tar_size)) result = TQ_CANNOT_WRITE;
    if (follower) {
      // Called after a failed tar stage too, with that result, so the follower is finished on both
      // paths.
      result = follower->finish(result, tar_path, tar_size);
    } else if (gzip_follower) {
      result = gzip_follower->finish(result, tar_path, tar_size);
    } else if (result == TQ_OK) {
      const uint64_t den = std::max<uint64_t>(tar_size, 1);
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      // bzip2 and xz: the plug-in compresses the finished tar.
      Ref<IOutArchive> writer = create_writer(*second);
      if (!writer) {
        result = TQ_UNSUPPORTED;
      } else if (set_create_props(writer.get(), second_name, options, false, tar_size) != S_OK) {
        result = TQ_INVALID_ARGUMENT;
      } else {
        std::vector<UpdEntry> one(1);
        one[0].name = inner_tar_name(target);
        one[0].source = tar_path;
        one[0].size = tar_size;
        one[0].mtime = now;
        SourceLog log;
        result = write_archive(writer.get(), one, kKindOther, nullptr, place,
                               options.volume_size, env, std::string(), nullptr, log, num, den,
                               UINT64_MAX);
      }
    }
  } else {
    result = plugin_write(place, options.volume_size, password);
  }

  if (result != TQ_OK) {
    std::lock_guard<std::mutex> guard(env.report->lock);
    // A failed operation must not name an output in its report.
    env.report->output.clear();
    return result;
  }
  progress.state.store(TQ_STATE_DONE);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (bad[i]) continue;
    // Single-file entries carry no input pointer, so their numbers come from the only input.
    const InputEntry* in = kind == kKindOther ? &inputs[0] : entries[i].input;
    if (!in) continue;
    if (in->is_dir) {
      env.report->dirs.fetch_add(1);
    } else {
      env.report->files.fetch_add(1);
      env.report->bytes.fetch_add(in->size);
    }
  }
  return env.report->serious() > serious ? TQ_FINISHED_WITH_ERRORS : TQ_OK;
}

}  // namespace tq
