// Archive handles of the C interface: opening from a file or memory, queries, passwords and
// code pages, closing, and the library information calls.
#include <unistd.h>

#include <mutex>

#include "tq/api/handle.h"
#include "tq/api/open_any.h"
#include "tq/core/codepage.h"
#include "tq/core/files.h"
#include "tq/core/settings.h"
#include "tq/ops/progress.h"
#include "tq/sevenzip/backend.h"
#include "tq/tq.h"

namespace tq {
namespace {

// Gathers the caller's arguments for open_any. A null path becomes an empty string, and without
// options the defaults of OpenParams remain. Null and empty entries of the password list are
// dropped.
OpenParams params_of(const char* path, const tq_open_options* options,
                     const tq_callbacks* callbacks) {
  OpenParams p;
  p.path = path ? path : "";
  p.callbacks = callbacks;
  if (options) {
    if (options->password) p.password = options->password;
    p.codepage = options->codepage;
    if (options->passwords)
      for (uint64_t i = 0; i < options->password_count; ++i)
        if (options->passwords[i] && options->passwords[i][0])
          p.passwords.emplace_back(options->passwords[i]);
    p.progress = options->progress;
  }
  return p;
}

bool cancel_set(const tq_open_options* options) {
  return options && options->progress && options->progress->cancelled();
}

// Takes over the opened archive. If the handle cannot be allocated, the archive is released on
// return and out keeps the null set by the caller; out is assigned last, once the handle is
// complete.
tq_result make_handle(std::unique_ptr<Archive> archive, const OpenParams& params,
                      tq_archive** out) {
  auto* handle = new (std::nothrow) tq_archive;
  if (!handle) return TQ_NO_MEMORY;
  handle->format_name = archive->format_name();
  // The listed candidates go into the archive's own password store, as params does not outlive the
  // open call.
  for (const std::string& p : params.passwords) archive->passwords.add(p, false, false);
  handle->archive = std::move(archive);
  *out = handle;
  return TQ_OK;
}

const char* c_text(const std::string& s) { return s.c_str(); }

}  // namespace
}  // namespace tq

using namespace tq;

extern "C" {

// out is cleared before any work, so a failed open never leaves a stale handle with the host.
tq_result tq_archive_open(const char* path, const tq_open_options* options,
                          const tq_callbacks* callbacks, tq_archive** out) {
  if (!path || !out) return TQ_INVALID_ARGUMENT;
  *out = nullptr;
  return guarded([&]() -> tq_result {
    const OpenParams params = params_of(path, options, callbacks);
    if (access(path, R_OK) != 0) return TQ_CANNOT_OPEN;
    raise_fd_limit();
    std::unique_ptr<Archive> archive;
    tq_result r = TQ_OK;
    // A file that changes while it is read is read again, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The stamp is taken before reading and compared afterwards; an equal one ends the loop. The
      // third reading is kept even if the file changed again.
      const FileStamp before = file_stamp(path);
      std::unique_ptr<Archive> fresh;
      r = open_any(params, fresh);
      if (r != TQ_OK) break;
      fresh->remember_files(false);
      archive = std::move(fresh);
      if (attempt == 2 || file_stamp(path) == before) break;
    }
    // Cancellation outranks both a result and an error, so a host that cancelled gets TQ_CANCELLED
    // whatever the opening returned.
    if (cancel_set(options)) return TQ_CANCELLED;
    if (r != TQ_OK) return r;
    return make_handle(std::move(archive), params, out);
  });
}

// Opens an image in memory, with no retry since there is no file stamp to compare. An empty image
// is no archive even when data is null, because the size is tested first.
tq_result tq_archive_open_memory(const void* data, uint64_t size, const char* name,
                                 const tq_open_options* options, const tq_callbacks* callbacks,
                                 tq_archive** out) {
  if (!out) return TQ_INVALID_ARGUMENT;
  *out = nullptr;
  if (size == 0) return TQ_NOT_ARCHIVE;
  if (!data) return TQ_INVALID_ARGUMENT;
  return guarded([&]() -> tq_result {
    OpenParams params = params_of(name, options, callbacks);
    params.memory = static_cast<const uint8_t*>(data);
    params.memory_size = size;
    std::unique_ptr<Archive> archive;
    const tq_result r = open_any(params, archive);
    if (cancel_set(options)) return TQ_CANCELLED;
    if (r != TQ_OK) return r;
    // Other calls rely on this member to tell an image from a file, for instance to refuse
    // modification, so an archive without it is not handed out.
    if (!archive->memory) return TQ_INTERNAL_ERROR;
    return make_handle(std::move(archive), params, out);
  });
}

// Null is allowed. Strings obtained from the handle, including item paths, must not be used
// afterwards.
void tq_archive_close(tq_archive* archive) { delete archive; }

uint64_t tq_archive_count(const tq_archive* a) { return a ? a->archive->items.size() : 0; }

// Fills out with pointers into the archive's own item, not copies, so the host must not free them.
// On a bad index out is left as it was.
bool tq_archive_item(const tq_archive* a, uint64_t index, tq_item_info* out) {
  if (!a || !out || index >= a->archive->items.size()) return false;
  const Item& it = a->archive->items[index];
  out->path = it.path.c_str();
  out->method = it.method.c_str();
  out->size = it.size;
  out->packed_size = it.packed_size;
  out->mtime = it.mtime;
  out->crc = it.crc;
  out->mode = it.mode;
  out->flags = it.flags;
  return true;
}

tq_format tq_archive_format(const tq_archive* a) { return a ? a->archive->format() : 0; }

const char* tq_archive_format_name(const tq_archive* a) { return a ? c_text(a->format_name) : ""; }

uint32_t tq_archive_flags(const tq_archive* a) {
  if (!a) return 0;
  uint32_t f = a->archive->flags;
  // Matches add and delete, which refuse an archive in memory whatever its flags say.
  if (a->archive->memory) f &= ~kArchiveModifiable;
  return f;
}

int32_t tq_archive_codepage(const tq_archive* a) { return a ? a->archive->codepage : 0; }

bool tq_archive_has_legacy_names(const tq_archive* a) { return a && a->archive->legacy_names; }

uint64_t tq_archive_file_size(const tq_archive* a) { return a ? a->archive->size : 0; }

const char* tq_archive_path(const tq_archive* a) { return a ? c_text(a->archive->path) : ""; }

const char* tq_archive_comment(const tq_archive* a) { return a ? c_text(a->archive->comment) : ""; }

// Has to be called before tq_archive_volume_path, which reads the list stored here and returns an
// empty string until then. A new call replaces the list, so pointers from the earlier one must be
// dropped.
uint64_t tq_archive_volume_count(tq_archive* a) {
  if (!a) return 0;
  try {
    a->volumes = a->archive->volume_paths();
  } catch (...) {
    a->volumes.clear();
  }
  return a->volumes.size();
}

const char* tq_archive_volume_path(const tq_archive* a, uint64_t index) {
  if (!a || index >= a->volumes.size()) return "";
  return a->volumes[index].c_str();
}

// Has no result to return, so an exception is swallowed and the password is simply not added.
void tq_archive_add_password(tq_archive* a, const char* password) {
  if (!a || !password || !password[0]) return;
  try {
    a->archive->passwords.add(password, false, false);
  } catch (...) {
  }
}

tq_result tq_archive_set_codepage(tq_archive* a, int32_t codepage) {
  if (!a) return TQ_INVALID_ARGUMENT;
  return guarded([&] { return a->archive->set_codepage(codepage); });
}

// When the state cannot be determined, through a null handle or an exception, the answer is the
// cautious one: changed.
bool tq_archive_changed(const tq_archive* a) {
  if (!a) return true;
  try {
    return a->archive->changed_on_disk();
  } catch (...) {
    return true;
  }
}

const char* tq_version(void) { return "1.1.0"; }

bool tq_has_7zip(void) { return sevenzip_available(); }

// The text is built once, even with several threads calling, and the pointer stays valid
// afterwards. The exception is caught inside the once block, so a failed query counts as done and
// yields an empty string from then on.
const char* tq_7zip_info(void) {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    try {
      text = sevenzip_info();
    } catch (...) {
      text.clear();
    }
  });
  return text.c_str();
}

// Cached in the same way as tq_7zip_info.
const char* tq_7zip_codecs_info(void) {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    try {
      text = sevenzip_codecs_info();
    } catch (...) {
      text.clear();
    }
  });
  return text.c_str();
}

// The list ends at 0. As 0 is also the number named "Automatic" below, a host that offers this
// choice has to add it itself.
const int32_t* tq_codepage_list(void) {
  static const int32_t pages[] = {65001, 949,  932,  936,  950,  874,  1250, 1251, 1252, 1253,
                                  1254,  1255, 1256, 1257, 1258, 437,  850,  866,  0};
  return pages;
}

// An unknown number gives an empty string, never null. Each page in tq_codepage_list has a name
// here, so an addition there needs one too.
const char* tq_codepage_name(int32_t cp) {
  switch (cp) {
    case 0: return "Automatic";
    case 437: return "DOS US (CP437)";
    case 850: return "DOS Western (CP850)";
    case 866: return "DOS Cyrillic (CP866)";
    case 874: return "Thai (CP874)";
    case 932: return "Japanese (Shift_JIS)";
    case 936: return "Chinese Simplified (GBK)";
    case 949: return "Korean (CP949)";
    case 950: return "Chinese Traditional (Big5)";
    case 1250: return "Central European (CP1250)";
    case 1251: return "Cyrillic (CP1251)";
    case 1252: return "Western European (CP1252)";
    case 1253: return "Greek (CP1253)";
    case 1254: return "Turkish (CP1254)";
    case 1255: return "Hebrew (CP1255)";
    case 1256: return "Arabic (CP1256)";
    case 1257: return "Baltic (CP1257)";
    case 1258: return "Vietnamese (CP1258)";
    case 65001: return "Unicode (UTF-8)";
    default: return "";
  }
}

int32_t tq_cpu_count(void) { return cpu_count(); }

void tq_set_default_threads(int32_t threads) { set_default_threads(threads); }

void tq_set_create_gate(int32_t width) { set_create_gate(width); }

int32_t tq_system_codepage(void) { return system_codepage(); }

}  // extern "C"
