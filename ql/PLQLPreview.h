// The preview road and the pieces both extensions share: whether the system draws a file
// itself, the render queues, the preview render and its TIFF encoding.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/OperationQueue.h"
#include "platform/graphics/Geometry.h"
#include "platform/quicklook/QuickLook.h"
#include "ql/PLQLRender.h"

inline constexpr size_t kPLQLPreviewBox = 4096;

using PLQLData = std::shared_ptr<const std::vector<uint8_t>>;
// Encodes the preview afresh at each call.
using PLQLDataBlock = std::function<PLQLData(plat::ErrorRef* error)>;
// Called once: with a data block and the image, or with neither and the error.
using PLQLPreviewReplyBlock =
    std::function<void(plat::Size contentSize, PLQLDataBlock data, PLQLImageRef image, plat::ErrorRef error)>;

// Whether the system's image I/O reads the file's type itself.
bool PLQLSystemDrawsFile(const plat::URL& url);
// For a file the system's type says it draws: empty when its bytes carry a signature the
// platform codec reads, as the system reads a file by its content; else the extension of the
// type its bytes sniff as for the engine's road ("webp", "tga", ...), or empty when nothing
// recognises them, which leaves the file to the system's own answer.
std::wstring PLQLContentExtension(const plat::URL& url);
// A render queue: at most 2 operations at once, user-initiated.
std::unique_ptr<plat::OperationQueue> PLQLMakeQueue(const std::string& name);
plat::OperationQueue& PLQLPreviewQueue();
// Queues one preview render; reply runs once, on the queue's thread. A non-empty asExt renders
// the file as that type (PLQLRenderAs).
void PLQLMakePreview(const plat::URL& url, PLQLPreviewReplyBlock reply, const std::wstring& asExt = {});
// A new uncompressed TIFF at 72 dpi of the image; null with *error set on failure.
PLQLData PLQLPreviewData(const PLQLImage& image, plat::ErrorRef* error);
