// The guard every call that crosses into the caller's world runs its body in.
#pragma once
#include <new>

#include "tq/core/result.h"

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
