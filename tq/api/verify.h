// Verification through the 7-Zip plug-in (the C calls are in tq/tq.h).
#pragma once
#include <string>
#include <vector>

#include "tq/tq.h"

namespace tq {

// Tests every item of the archive at `path` as the plug-in opened it: 9 for an empty path,
// 11 without the plug-in, an open error unchanged, else the test's result. *format (when
// given) is the format the plug-in saw, 0 when it did not open.
tq_result verify_by_7zip(const std::string& path, const char* password,
                         const std::vector<std::string>& passwords,
                         const tq_callbacks* callbacks, tq_progress* progress, tq_report* report,
                         tq_format* format);

}  // namespace tq
