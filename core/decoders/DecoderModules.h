// Decoder modules as the roster opens them. A decoder whose library the executables do not
// link lives in "pellcore-<family>.so" (core/decoders/modules/<family>/, built with
// pellora_module), whose entry answers the table named kDecoderTableName: a struct that
// starts with a plat::ModuleTableHead and holds the decoder's factory and the free
// functions the roster declares for it. The roster asks for it on the first request that
// needs the decoder; a module that is missing or fails to load gives no table (the loader
// logs one line naming the module and why), and the roster answers "no decoder".
#pragma once
#include "platform/modules/Modules.h"

namespace pellcore {

inline constexpr const char* kDecoderTableName = "decoder";

// The decoder table of the family's module, opened on the first call; null when the module
// cannot be used.
template <class Table>
const Table* DecoderModule(const char* family) {
  return plat::ModuleTable<Table>(family, kDecoderTableName);
}

}  // namespace pellcore
