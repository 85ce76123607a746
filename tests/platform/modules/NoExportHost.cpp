// A host executable built without exporting the engine: modules must refuse it their tables,
// since their engine calls would reach a second copy of the engine state.
#include <cstdio>
#include <string>

#include "platform/modules/Modules.h"

int main() {
  plat::SetModuleFolderForTest(PELLORA_BINARY_DIR "/lib/pellora");
  std::string error;
  const plat::ModuleTableHead* table = plat::FindModuleTable("freeimage", "bmpico", &error);
  std::printf("%s\n", table ? "table" : error.c_str());
  return table ? 0 : 1;
}
