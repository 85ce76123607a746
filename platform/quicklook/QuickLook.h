// Quick Look's side of an extension: errors, the file requests, the replies an extension
// gives back, the provider base classes, and the registry of principal classes from which
// the extension host instantiates the one its bundle names.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Geometry.h"
#include "platform/quicklook/Url.h"

namespace plat {

// An error with a domain, a code and an English description.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
};
using ErrorRef = std::shared_ptr<const Error>;
ErrorRef MakeError(const std::string& domain, long code, const std::string& description);

struct FilePreviewRequest {
  URL fileURL;
};

struct FileThumbnailRequest {
  URL fileURL;
  Size maximumSize;  // points
  Size minimumSize;  // points
  double scale = 1;  // pixels per point
};

class PreviewReply;
using PreviewReplyRef = std::shared_ptr<PreviewReply>;

class PreviewReply {
 public:
  // Called whenever Quick Look needs the bytes; may fail through its error argument.
  using DataCreationBlock = std::function<std::shared_ptr<const std::vector<uint8_t>>(PreviewReply&, ErrorRef*)>;

  // Quick Look shows the file itself.
  static PreviewReplyRef WithFileURL(const URL& url);
  static PreviewReplyRef WithData(const std::string& contentType, Size contentSize, DataCreationBlock block);

  bool isFileReply() const { return isFile_; }
  const URL& fileURL() const { return url_; }
  const std::string& contentType() const { return contentType_; }
  Size contentSize() const { return contentSize_; }
  std::shared_ptr<const std::vector<uint8_t>> CreateData(ErrorRef* error);

 private:
  bool isFile_ = false;
  URL url_;
  std::string contentType_;
  Size contentSize_;
  DataCreationBlock block_;
};

class ThumbnailReply;
using ThumbnailReplyRef = std::shared_ptr<ThumbnailReply>;

class ThumbnailReply {
 public:
  // Draws into a context of the reply's context size (user space in points).
  using DrawingBlock = std::function<bool(BitmapContext&)>;

  static ThumbnailReplyRef WithImageFileURL(const URL& url);
  static ThumbnailReplyRef WithContextSize(Size contextSize, DrawingBlock block);

  bool isFileReply() const { return isFile_; }
  const URL& fileURL() const { return url_; }
  Size contextSize() const { return contextSize_; }
  bool Draw(BitmapContext& context) const { return block_ && block_(context); }

 private:
  bool isFile_ = false;
  URL url_;
  Size contextSize_;
  DrawingBlock block_;
};

// Base of every principal class of an extension.
class ExtensionPrincipal {
 public:
  virtual ~ExtensionPrincipal() = default;
};

class PreviewProvider : public ExtensionPrincipal {
 public:
  using Handler = std::function<void(PreviewReplyRef, ErrorRef)>;
  // Calls the handler exactly once, on any thread, possibly before returning.
  virtual void ProvidePreview(const FilePreviewRequest& request, Handler handler) = 0;
};

class ThumbnailProvider : public ExtensionPrincipal {
 public:
  using Handler = std::function<void(ThumbnailReplyRef, ErrorRef)>;
  virtual void ProvideThumbnail(const FileThumbnailRequest& request, Handler handler) = 0;
};

// Principal classes by name; registered by static objects of the files that define them.
using PrincipalFactory = std::unique_ptr<ExtensionPrincipal> (*)();
bool RegisterPrincipalClass(const char* name, PrincipalFactory factory);
std::unique_ptr<ExtensionPrincipal> InstantiatePrincipalClass(const std::string& name);

}  // namespace plat
