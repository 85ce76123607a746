// The archive handle behind the C interface, and the guard every exported call runs in.
#pragma once
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tq/ops/archive.h"

struct tq_archive {
  std::unique_ptr<tq::Archive> archive;
  std::string format_name;
  std::vector<std::string> volumes;  // filled by tq_archive_volume_count
};

namespace tq {

// No exception leaves the C interface: allocation failure gives 8, anything else 10.
template <typename F>
tq_result guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TQ_NO_MEMORY;
  } catch (...) {
    return TQ_INTERNAL_ERROR;
  }
}

}  // namespace tq
