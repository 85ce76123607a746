// The engine's pixel-buffer rules as the codec applies them before every allocation.
#pragma once
#include "platform/limits/ImageBudget.h"

namespace plat::imageio {

using plat::limits::BytesWithinBudget;
using plat::limits::WithinBudget;
using plat::limits::WithinBufferRule;

}  // namespace plat::imageio
