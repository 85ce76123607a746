#include "ql/PLQLPreview.h"

#include <mutex>
#include <set>

#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"

namespace {

const std::set<std::string>& SystemReadableTypes() {
  static const std::set<std::string> types = [] {
    const std::vector<std::string> ids = plat::CopyTypeIdentifiers();
    return std::set<std::string>(ids.begin(), ids.end());
  }();
  return types;
}

}  // namespace

bool PLQLSystemDrawsFile(const plat::URL& url) {
  if (!url.isFileURL()) return false;
  const std::set<std::string>& readable = SystemReadableTypes();
  std::optional<plat::TypeInfo> type = url.contentType();
  if (!type) type = plat::TypeWithFilenameExtension(url.pathExtension());
  if (type->isDynamic) return false;
  return readable.count(type->identifier) != 0;
}

std::unique_ptr<plat::OperationQueue> PLQLMakeQueue(const std::string& name) {
  return std::make_unique<plat::OperationQueue>(name, 2, plat::QosClass::UserInitiated);
}

plat::OperationQueue& PLQLPreviewQueue() {
  static const std::unique_ptr<plat::OperationQueue> queue = PLQLMakeQueue(std::string(kPLQLErrorDomain) + ".preview");
  return *queue;
}

void PLQLMakePreview(const plat::URL& url, PLQLPreviewReplyBlock reply) {
  PLQLPreviewQueue().AddOperation([url, reply = std::move(reply)] {
    plat::ErrorRef error;
    PLQLImageRef image = PLQLRenderOrFail(url, kPLQLPreviewBox, PLQLPurposePreview, &error);
    if (image) {
      const plat::Size contentSize{double(image->pixelWidth()), double(image->pixelHeight())};
      PLQLDataBlock data = [image](plat::ErrorRef* e) { return PLQLPreviewData(*image, e); };
      reply(contentSize, std::move(data), image, nullptr);
    } else {
      reply(plat::Size{}, nullptr, nullptr, error ? error : PLQLMakeError(PLQLErrorDecode, "no image"));
    }
  });
}

PLQLData PLQLPreviewData(const PLQLImage& image, plat::ErrorRef* error) {
  auto data = std::make_shared<std::vector<uint8_t>>();
  auto destination = plat::ImageDestination::CreateWithData(data.get(), plat::kTypeTIFF, 1);
  if (!destination) {
    PLQLSetError(error, PLQLErrorTiff, "TIFF destination");
    return nullptr;
  }
  plat::DestinationProperties props;
  props.tiffCompression = 1;
  props.dpiWidth = 72;
  props.dpiHeight = 72;
  const bool ok = destination->AddImage(image.image(), props) && destination->Finalize();
  destination.reset();
  if (ok && !data->empty()) return data;
  PLQLSetError(error, PLQLErrorTiff, "TIFF finalize");
  return nullptr;
}
