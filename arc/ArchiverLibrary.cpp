/*
 * Finds the archiver's C functions and hands out one shared table of them. Archiver runs Resolve
 * inside call_once, so threads that arrive during the first call wait for its outcome and then
 * read the same result without a lock. Where the archiver is not linked in, Resolve first asks the
 * process itself and then the absolute module folders in their order, and Bind accepts a handle
 * only when no function is missing. The first library file found present decides: if it cannot be
 * opened or lacks a function, the search ends with an error.
 */
#include "arc/ArchiverLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/fs/TrustedFile.h"
#include "platform/modules/Modules.h"

namespace pellarc::detail {
namespace {

struct Loaded {
  ArchiverApi api{};
  bool ok = false;
  std::string error;
};

#if PELLARC_LINKED_ARCHIVER
bool Resolve(Loaded& l) {
  // Positional, so the order has to match the fields of ArchiverApi.
  l.api = {&tq_archive_open, &tq_archive_open_memory, &tq_archive_close, &tq_archive_count,
           &tq_archive_item, &tq_archive_flags, &tq_archive_add_password, &tq_archive_read_item,
           &tq_read_options_default, &tq_archive_read_items, &tq_free};
  return true;
}
#else
// Every function from one handle, or false naming the first one missing.
bool Bind(void* handle, ArchiverApi& api, std::string* missing) {
  // Ties an exported name to the table field it fills; a function added to ArchiverApi needs its
  // row here, or its pointer stays null.
  struct Slot {
    const char* name;
    void** target;
  };
  const Slot slots[] = {
      {"tq_archive_open", reinterpret_cast<void**>(&api.archive_open)},
      {"tq_archive_open_memory", reinterpret_cast<void**>(&api.archive_open_memory)},
      {"tq_archive_close", reinterpret_cast<void**>(&api.archive_close)},
      {"tq_archive_count", reinterpret_cast<void**>(&api.archive_count)},
      {"tq_archive_item", reinterpret_cast<void**>(&api.archive_item)},
      {"tq_archive_flags", reinterpret_cast<void**>(&api.archive_flags)},
      {"tq_archive_add_password", reinterpret_cast<void**>(&api.archive_add_password)},
      {"tq_archive_read_item", reinterpret_cast<void**>(&api.archive_read_item)},
      {"tq_read_options_default", reinterpret_cast<void**>(&api.read_options_default)},
      {"tq_archive_read_items", reinterpret_cast<void**>(&api.archive_read_items)},
      {"tq_free", reinterpret_cast<void**>(&api.free)},
  };
  for (const Slot& s : slots) {
    *s.target = dlsym(handle, s.name);
    if (!*s.target) {
      if (missing) *missing = s.name;
      return false;
    }
  }
  return true;
}

bool Resolve(Loaded& l) {
  // A process that links the archiver (a test host of the C interface) keeps its one copy.
  if (Bind(RTLD_DEFAULT, l.api, nullptr)) return true;
  // A failed Bind may have filled the first fields already; the reset keeps a mix of two libraries
  // out of the table.
  l.api = {};
  const std::vector<std::string> folders = plat::ModuleFolders();
  for (const std::string& folder : folders) {
    // Only absolute folders: a relative one would be looked for in the working directory.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string path = folder + "/" + kArchiverLibraryName;
    bool absent = false;
    void* handle = plat::OpenTrustedLibrary(path, &l.error, &absent);
    if (!handle) {
      if (absent) {
        // An absent file is no error yet, as a later folder may hold the library; the text after
        // the loop reports the case where none does.
        l.error.clear();
        continue;
      }
      return false;  // there but unusable: not skipped over
    }
    std::string missing;
    if (!Bind(handle, l.api, &missing)) {
      // The table is emptied along with the handle, because its pointers would lead into an
      // unloaded library.
      dlclose(handle);
      l.api = {};
      l.error = path + ": no function \"" + missing + "\"";
      return false;
    }
    return true;  // kept until exit
  }
  l.error = std::string(kArchiverLibraryName) + ": not found in";
  for (const std::string& folder : folders) l.error += " " + folder;
  if (folders.empty()) l.error += " (no module folder: the executable's path is unknown)";
  return false;
}
#endif

}  // namespace

const ArchiverApi* Archiver(std::string* error) {
  static Loaded* const loaded = new Loaded;  // kept until exit: archive threads may outlive main
  static std::once_flag once;
  std::call_once(once, [] {
    loaded->ok = Resolve(*loaded);
    if (!loaded->ok)
      std::fprintf(stderr, "[PellArc] archiver %s not loaded: %s\n", kArchiverLibraryName, loaded->error.c_str());
  });
  if (!loaded->ok) {
    if (error) *error = loaded->error;
    return nullptr;
  }
  return &loaded->api;
}

}  // namespace pellarc::detail
