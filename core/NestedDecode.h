// Pictures held inside other containers (a CLIP painting's PNG preview, an Ugoira's frames)
// decode through the image loader, which sits floors above their readers. The loader installs
// itself here before main in every binary that links it (core/loader/LoaderHooks.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore {

// As LoadImageFromMemory (core/loader/ImageLoader.h).
using NestedDecodeFn = bool (*)(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                                ImageData& out, DecodeStats* stats, const CancelToken* token,
                                const wchar_t* extensionHint);

void SetNestedDecoder(NestedDecodeFn decode);

// The installed decoder's answer; false when none is installed.
bool DecodeNestedPicture(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                         ImageData& out, DecodeStats* stats, const CancelToken* token,
                         const wchar_t* extensionHint);

}  // namespace pellcore
