#include "ql/PLQLPreview.h"

#include <cstring>
#include <mutex>
#include <set>

#include "core/loader/ImageFormats.h"
#include "core/decoders/FileHead.h"
#include "platform/formats/PictureHeaders.h"
#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"

namespace {

// Enough of a file for every signature the engine sniffs (an SVG's element may stand 4 KiB
// after its first '<').
constexpr size_t kSniffBytes = 8192;

// Whether the platform codec (plat::ImageSource) takes the file: bytes with one of its
// signatures are the system's to draw, as before, and only other bytes are sniffed for the
// engine. The icon and cursor signatures are four bytes a TGA header can begin with too, so
// for those the codec itself is asked.
bool PlatformTakes(const std::string& path, const uint8_t* d, size_t n) {
  const plat::SourceSignature signature = plat::SignatureOf(d, n);
  if (signature == plat::SourceSignature::kNone) return false;
  if (signature != plat::SourceSignature::kIco && signature != plat::SourceSignature::kCur) return true;
  const std::shared_ptr<plat::ImageSource> source = plat::ImageSource::CreateWithPath(path);
  return source && !source->Type().empty();
}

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

std::wstring PLQLContentExtension(const plat::URL& url) {
  const std::optional<std::string> path = url.fileSystemRepresentation();
  if (!path) return {};
  uint8_t head[kSniffBytes];
  size_t got = 0;
  if (!pellcore::ReadRegularFileHead(*path, head, sizeof head, got) || PlatformTakes(*path, head, got)) return {};
  switch (pellcore::loader::Sniff(head, got)) {
    case pellcore::kFormatJpeg: return L"jpg";
    case pellcore::kFormatPng: return L"png";
    case pellcore::kFormatWebP: return L"webp";
    case pellcore::kFormatHeif: return L"heic";
    case pellcore::kFormatAvif: return L"avif";
    case pellcore::kFormatJpegXl: return L"jxl";
    case pellcore::kFormatExr: return L"exr";
    case pellcore::kFormatJpeg2000: return L"jp2";
    case pellcore::kFormatBpg: return L"bpg";
    case pellcore::kFormatPsd: return L"psd";
    case pellcore::kFormatQoi: return L"qoi";
    case pellcore::kFormatDds: return L"dds";
    case pellcore::kFormatPnm: return L"ppm";
    case pellcore::kFormatRadiance: return L"hdr";
    case pellcore::kFormatPcx: return L"pcx";
    case pellcore::kFormatSvg: return L"svg";
    case pellcore::kFormatTiff: return L"tif";
    default: break;
  }
  // TGA has no signature: a header of a known image type and pixel depth is taken as one.
  plat::formats::PictureClaim claim;
  if (plat::formats::ReadTgaClaim(head, got, claim)) {
    switch (claim.bitsPerSample) {
      case 8: case 15: case 16: case 24: case 32: return L"tga";
      default: break;
    }
  }
  return {};
}

std::unique_ptr<plat::OperationQueue> PLQLMakeQueue(const std::string& name) {
  return std::make_unique<plat::OperationQueue>(name, 2, plat::QosClass::UserInitiated);
}

plat::OperationQueue& PLQLPreviewQueue() {
  static const std::unique_ptr<plat::OperationQueue> queue = PLQLMakeQueue(std::string(kPLQLErrorDomain) + ".preview");
  return *queue;
}

void PLQLMakePreview(const plat::URL& url, PLQLPreviewReplyBlock reply, const std::wstring& asExt) {
  PLQLPreviewQueue().AddOperation([url, reply = std::move(reply), asExt] {
    plat::ErrorRef error;
    PLQLImageRef image = PLQLRenderOrFail(url, kPLQLPreviewBox, PLQLPurposePreview, &error, asExt);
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
