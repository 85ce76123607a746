/*
 * Computes a stream's new position from an origin, refusing unknown origins.
 */
#include "tq/sevenzip/sz_com.h"

namespace tq::sz {

HRESULT seek_position(uint64_t& pos, uint64_t end, int64_t offset, uint32_t origin,
                      uint64_t* newPosition) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(pos); break;
    case 2: base = static_cast<int64_t>(end); break;
    default: return STG_E_INVALIDFUNCTION;
  }
  int64_t target;
  // Checked before pos is written: position 10 with offset -11 gives -1 and leaves pos at 10.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return E_NEGATIVE_SEEK;
  pos = static_cast<uint64_t>(target);
  if (newPosition) *newPosition = pos;
  return S_OK;
}

}  // namespace tq::sz
