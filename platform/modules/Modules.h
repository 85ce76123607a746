// Modules: shared objects of this project that carry one heavy library family each
// ("pellcore-<family>.so") and are opened on the first call that needs them, so a process
// that never needs the library never maps it. Every thumbnail is a fresh process, so what
// it loads before decoding is paid per file.
//
// A module exports one C entry, kModuleEntryName, answering its tables by name. Modules
// link the engine code they use, and the host executables export the engine's symbols
// (cmake: pellora_module_host), so a module's engine calls reach the host's one copy of the
// engine state (settings, logs, colour caches) rather than a second one. The entry checks
// that with the host's anchor and refuses to hand out tables when they differ.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr uint32_t kModuleAbi = 1;
inline constexpr const char* kModuleEntryName = "pellcore_module";

// The head every module table starts with.
struct ModuleTableHead {
  uint32_t abi;   // kModuleAbi of the module's build
  uint32_t size;  // sizeof the whole table
};

// Signature of the entry: the named table, or null when the module has none of that name
// or does not share the host's engine.
using ModuleEntryFn = const ModuleTableHead* (*)(const char* table, const void* hostAnchor);

// An address unique to the engine copy that answers it. The host passes its own to the
// entry; a module compares it with what its own call answers.
const void* ModuleHostAnchor();

// Opens "pellcore-<family>.so" once per process (thread-safe; later calls answer the first
// outcome) and keeps it until exit, then asks its entry for the named table. Null when the
// module is missing, refused, fails to load or lacks the table; error (may be null) then
// says why, naming the module. The first failure of a family is logged once.
const ModuleTableHead* FindModuleTable(const char* family, const char* table, std::string* error = nullptr);

// The table as T (which starts with a ModuleTableHead), checked for this build's layout.
template <class T>
const T* ModuleTable(const char* family, const char* table, std::string* error = nullptr) {
  const ModuleTableHead* head = FindModuleTable(family, table, error);
  if (!head) return nullptr;
  if (head->abi != kModuleAbi || head->size < sizeof(T)) {
    if (error) *error = std::string("pellcore-") + family + ".so: table \"" + table + "\" has another layout";
    return nullptr;
  }
  return reinterpret_cast<const T*>(head);
}

// Whether the family's module has been mapped into this process (tests and diagnostics).
bool ModuleLoaded(const char* family);

// The folders searched for modules, in order: "../lib/pellora" beside the folder of the
// running executable (resolved through /proc/self/exe), which is where both the build
// tree (bin/ and lib/pellora/) and an installed tree (<prefix>/bin, <prefix>/lib/pellora)
// keep them. Never the working directory or the library path.
std::vector<std::string> ModuleFolders();

// Test seams. While the folder is not empty, modules are looked for there only. The hook
// runs with the path of each module file just before it is opened as code.
void SetModuleFolderForTest(std::string folder);
void SetModuleOpenHookForTest(void (*hook)(const char* path));

}  // namespace plat

// Inside a module: the entry's first step. True when the host's anchor is the one this
// module's engine calls reach.
inline bool ModuleSharesHost(const void* hostAnchor) { return hostAnchor && hostAnchor == plat::ModuleHostAnchor(); }

#define PELLORA_MODULE_ENTRY extern "C" __attribute__((visibility("default"))) const plat::ModuleTableHead* pellcore_module
