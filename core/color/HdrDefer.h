// Per-thread deferral slots for HDR steps: a decoder that reaches a step of a kind the
// active slot wants stores it as a closure instead of running it, and the slot's owner runs
// it later on the image already shown, possibly on another thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/Pellcore.h"

namespace pellcore::hdr {

// HDR kinds, used as bits.
inline constexpr uint8_t kDeferGainMap = 1;
inline constexpr uint8_t kDeferCicp = 2;

// Gets the source bytes again, the image to attach to and a token; true when it attached.
using DeferFn = std::function<bool(const uint8_t* data, size_t size, ImageData& image,
                                   const CancelToken* token)>;

struct DeferSlot {
  uint8_t wantedKinds = 0;
  uint8_t owedKind = 0;  // 0 = nothing owed
  const char* owedName = nullptr;
  DeferFn primary;
  const char* chainName = nullptr;
  DeferFn fallback;
  bool armed = false;
};

// The thread's armed slot (waiting for the next load) and active slot (of the running load).
struct DeferTls {
  DeferSlot* armed = nullptr;
  DeferSlot* active = nullptr;
};

void ArmDefer(DeferSlot* slot);
void DisarmDefer(DeferSlot* slot);

// Opened by the loader around one load: the armed slot becomes active, and a load nested
// inside finds none armed.
class ScopedDeferEntry {
 public:
  ScopedDeferEntry();
  ~ScopedDeferEntry();
  ScopedDeferEntry(const ScopedDeferEntry&) = delete;
  ScopedDeferEntry& operator=(const ScopedDeferEntry&) = delete;

 private:
  DeferTls saved_;
};

bool DeferActive(uint8_t kind);
bool DeferPending();
void DeferDiscard();
DeferTls CaptureDeferTls();
void RestoreDeferTls(const DeferTls& tls);
void DeferDiscardAfterFault(const DeferTls& tls);

namespace detail {
bool DeferStore(uint8_t kind, const char* name, DeferFn& fn);
bool DeferChain(const char* name, DeferFn& fn);
}  // namespace detail

// Stores step as the active slot's owed closure when the slot wants this kind; false means
// the caller runs the step now.
template <class Step>
bool Defer(uint8_t kind, const char* name, Step&& step) {
  if (!DeferActive(kind)) return false;
  DeferFn fn;
  try {
    fn = DeferFn(std::forward<Step>(step));
  } catch (...) {
    return false;
  }
  return detail::DeferStore(kind, name, fn);
}

// Chains step as the fallback of the closure the active slot owes.
template <class Step>
bool DeferFallback(const char* name, Step&& step) {
  if (!DeferPending()) return false;
  DeferFn fn;
  try {
    fn = DeferFn(std::forward<Step>(step));
  } catch (...) {
    return false;
  }
  return detail::DeferChain(name, fn);
}

}  // namespace pellcore::hdr
