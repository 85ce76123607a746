// Installs the loader as the nested decoder before main. The loader's CMakeLists.txt keeps
// this object in every binary that links the loader, though nothing names it.
#include "core/NestedDecode.h"
#include "core/loader/ImageLoader.h"

extern "C" const bool pellcore_loader_hooks_installed =
    (pellcore::SetNestedDecoder(&pellcore::LoadImageFromMemory), true);
