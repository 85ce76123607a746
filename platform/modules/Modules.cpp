#include "platform/modules/Modules.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fs/ExecutablePath.h"
#include "platform/fs/TrustedFile.h"
#include "platform/log/Log.h"

namespace plat {
namespace {

struct Family {
  std::once_flag once;
  void* handle = nullptr;
  ModuleEntryFn entry = nullptr;
  std::string error;  // why there is no entry
};

std::mutex g_lock;  // the map and the seams
std::map<std::string, std::unique_ptr<Family>>& Families() {
  static auto* families = new std::map<std::string, std::unique_ptr<Family>>();  // kept until exit
  return *families;
}
std::string& TestFolder() {
  static auto* folder = new std::string();  // kept until exit; set before main by test executables
  return *folder;
}
std::atomic<void (*)(const char*)> g_openHook{nullptr};

const LogHandle& ModuleLog() {
  static const LogHandle log = LogCreate("com.pellora.engine", "modules");
  return log;
}

// Family names are short words of the build ("heif", "freeimage"), never paths.
bool IsFamilyName(const char* family) {
  if (!family || !*family) return false;
  for (const char* p = family; *p; ++p)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' || *p == '-')) return false;
  return true;
}

// Opens the module file of one folder. False with error empty when the folder has none.
bool OpenFrom(const std::string& folder, const std::string& file, Family& f) {
  const std::string path = folder + "/" + file;
  bool absent = false;
  void* handle = OpenTrustedLibrary(path, &f.error, &absent, g_openHook.load());
  if (!handle) {
    if (absent) f.error.clear();
    return false;
  }
  auto entry = reinterpret_cast<ModuleEntryFn>(dlsym(handle, kModuleEntryName));
  if (!entry) {
    dlclose(handle);
    f.error = path + ": no entry \"" + kModuleEntryName + "\"";
    return false;
  }
  f.handle = handle;
  f.entry = entry;
  return true;
}

void Load(const std::string& family, Family& f) {
  const std::string file = "pellcore-" + family + ".so";
  const std::vector<std::string> folders = ModuleFolders();
  for (const std::string& folder : folders) {
    // Only absolute folders: a relative one would be looked for in the working directory.
    if (folder.empty() || folder[0] != '/') continue;
    if (OpenFrom(folder, file, f)) {
      LogDebug(ModuleLog(), "%s loaded from %s", file.c_str(), folder.c_str());
      return;
    }
    if (!f.error.empty()) break;  // a module that is there but unusable is not skipped over
  }
  if (f.error.empty()) {
    f.error = "not found in";
    for (const std::string& folder : folders) f.error += " " + folder;
    if (folders.empty()) f.error += " (no module folder: the executable's path is unknown)";
  }
  f.error = file + ": " + f.error;
  LogInfo(ModuleLog(), "module %s not loaded: %s", file.c_str(), f.error.c_str());
}

Family& FamilyOf(const std::string& family) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto& slot = Families()[family];
  if (!slot) slot = std::make_unique<Family>();
  return *slot;
}

}  // namespace

const void* ModuleHostAnchor() {
  static const char anchor = 0;
  return &anchor;
}

std::vector<std::string> ModuleFolders() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!TestFolder().empty()) return {TestFolder()};
  }
  const std::string exe = ExecutablePath();
  if (exe.empty()) return {};
  const std::string real = CanonicalPath(exe);
  const size_t slash = real.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string dir = real.substr(0, slash);
  return {CanonicalPath(dir + "/../lib/pellora")};
}

const ModuleTableHead* FindModuleTable(const char* family, const char* table, std::string* error) {
  if (!IsFamilyName(family) || !table) {
    if (error) *error = "not a module family name";
    return nullptr;
  }
  Family& f = FamilyOf(family);
  std::call_once(f.once, [&] { Load(family, f); });
  if (!f.entry) {
    if (error) *error = f.error;
    return nullptr;
  }
  const ModuleTableHead* head = f.entry(table, ModuleHostAnchor());
  if (!head) {
    const std::string why = std::string("pellcore-") + family + ".so gives no table \"" + table +
                            "\" to this executable (it lacks the table, or the executable does not export the engine)";
    LogInfo(ModuleLog(), "module %s", why.c_str());
    if (error) *error = why;
  }
  return head;
}

bool ModuleLoaded(const char* family) {
  if (!IsFamilyName(family)) return false;
  {
    // Only this loader maps modules: a family it was never asked for is not mapped, and the
    // common case (a process that needed no module) skips reading the maps at exit.
    std::lock_guard<std::mutex> hold(g_lock);
    if (Families().find(family) == Families().end()) return false;
  }
  const std::string file = std::string("pellcore-") + family + ".so";
  // The maps name the file itself, whichever path it was opened by.
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, maps)) {
    const char* name = std::strrchr(line, '/');
    found = name && std::strncmp(name + 1, file.c_str(), file.size()) == 0 && name[1 + file.size()] == '\n';
  }
  fclose(maps);
  return found;
}

void SetModuleFolderForTest(std::string folder) {
  std::lock_guard<std::mutex> hold(g_lock);
  TestFolder() = std::move(folder);
}

void SetModuleOpenHookForTest(void (*hook)(const char* path)) { g_openHook.store(hook); }

}  // namespace plat
