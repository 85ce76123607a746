// Test and benchmark executables sit below tests/ or bench/ of the build tree, not in bin/:
// they open the build tree's modules from its module folder.
#include "platform/modules/Modules.h"

namespace {
const bool kModuleFolderSet = [] {
  plat::SetModuleFolderForTest(PELLORA_BINARY_DIR "/lib/pellora");
  return true;
}();
}  // namespace
