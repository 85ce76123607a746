#include "core/anim/Ugoira.h"

namespace pellcore {

// The container reader comes with the animation code; until then a Ugoira is not shown.
bool DecodeUgoiraFirstFrame(const uint8_t*, size_t, uint32_t, uint32_t, ScaleMode, ImageData&,
                            const CancelToken*) {
  return false;
}

}  // namespace pellcore
