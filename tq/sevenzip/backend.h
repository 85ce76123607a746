// What the rest of the archiver calls of the 7-Zip backend: opening an archive through the
// plug-in, and extracting chosen items of an archive one of the library's own readers
// listed (whether the plug-in is there: sz_lib.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tq/ops/archive.h"
#include "tq/sevenzip/sz_lib.h"

namespace tq {

class ExtractSink;
struct OpEnv;

// 0 with the archive in `out`; 3, 4, 8, 11 (no plug-in) or 1 (cancelled) otherwise.
tq_result open_sevenzip(const OpenParams& params, std::unique_ptr<Archive>& out);
// Extracts or tests the listed items into the sink with the given format's handler: 11
// without the plug-in, 3 when its listing disagrees with `items`, 9 for an index past it,
// else 0, 1 or 5.
tq_result sevenzip_extract_indices(const std::string& path, const uint8_t* memory,
                                   uint64_t memory_size, const std::string& format,
                                   const std::vector<uint32_t>& indices,
                                   const std::vector<Item>& items, ExtractSink& sink, OpEnv& env,
                                   PasswordBook& book);

// Creates an archive of options.format through the plug-in (tar.gz and gzip through the
// library's gzip writer): 11 without the plug-in, 7 for kinds it cannot write, 9 when there
// is nothing to add, 1 cancelled, else the result of writing.
tq_result create_sevenzip(const std::string& output, const std::vector<std::string>& inputs,
                          const tq_create_options& options, OpEnv& env);

}  // namespace tq
