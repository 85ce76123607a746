/*
 * Hands HDR steps from a decoder to the owner of a per-thread slot. The owner arms a slot,
 * ScopedDeferEntry makes it active for one load, DeferStore takes the first wanted step and
 * DeferChain adds a fallback. Slots are held as raw pointers, so an owner must disarm its slot
 * before destroying it.
 */
#include "core/color/HdrDefer.h"

#include "core/color/HdrSideChannel.h"

namespace pellcore::hdr {
namespace {

thread_local DeferSlot* t_deferArmed = nullptr;
thread_local DeferSlot* t_deferActive = nullptr;

void Discard(DeferSlot* slot) {
  slot->owedKind = 0;
  slot->owedName = nullptr;
  slot->primary = nullptr;
  slot->fallback = nullptr;
  slot->chainName = nullptr;
}

}  // namespace

void ArmDefer(DeferSlot* slot) { t_deferArmed = slot; }

void DisarmDefer(DeferSlot* slot) {
  if (t_deferArmed == slot) t_deferArmed = nullptr;
  if (t_deferActive == slot) t_deferActive = nullptr;
}

ScopedDeferEntry::ScopedDeferEntry() : saved_{t_deferArmed, t_deferActive} {
  t_deferActive = t_deferArmed;
  t_deferArmed = nullptr;
}

ScopedDeferEntry::~ScopedDeferEntry() {
  t_deferArmed = saved_.armed;
  t_deferActive = saved_.active;
}

bool DeferActive(uint8_t kind) {
  const DeferSlot* s = t_deferActive;
  return s && (s->wantedKinds & kind) != 0 && s->owedKind == 0 && GateEnabled();
}

bool DeferPending() { return t_deferActive && t_deferActive->owedKind != 0; }

void DeferDiscard() {
  if (t_deferActive) Discard(t_deferActive);
}

DeferTls CaptureDeferTls() { return {t_deferArmed, t_deferActive}; }

void RestoreDeferTls(const DeferTls& tls) {
  t_deferArmed = tls.armed;
  t_deferActive = tls.active;
}

// tls must be captured before ScopedDeferEntry opens, while the slot is still the armed one.
void DeferDiscardAfterFault(const DeferTls& tls) {
  if (tls.armed) Discard(tls.armed);
}

namespace detail {

bool DeferStore(uint8_t kind, const char* name, DeferFn& fn) {
  DeferSlot* s = t_deferActive;
  if (!s || (s->wantedKinds & kind) == 0 || s->owedKind != 0 || !fn) return false;
  // Swapped only after the checks, so a refused fn stays intact for the caller.
  std::swap(s->primary, fn);
  s->owedKind = kind;
  s->owedName = name;
  return true;
}

bool DeferChain(const char* name, DeferFn& fn) {
  DeferSlot* s = t_deferActive;
  if (!s || s->owedKind == 0 || !fn) return false;
  std::swap(s->fallback, fn);
  s->chainName = name;
  return true;
}

}  // namespace detail

}  // namespace pellcore::hdr
