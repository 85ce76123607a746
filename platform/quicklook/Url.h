// A URL as the Quick Look requests carry it: a file URL with its path, or any other URL.
#pragma once
#include <optional>
#include <string>

#include "platform/imageio/ImageSource.h"

namespace plat {

class URL {
 public:
  URL() = default;
  // A file URL for a path; a relative path is taken from the current folder.
  static URL FileURLWithPath(const std::string& path);
  // "file://" URIs (percent-escapes decoded, host empty or "localhost") become file URLs;
  // other URIs ("scheme:...") stay as they are; anything else is a path.
  static URL WithArgument(const std::string& text);

  bool isFileURL() const { return file_; }
  const std::string& absoluteString() const { return text_; }
  // The file-system path of a file URL; none for other URLs or an empty path.
  std::optional<std::string> fileSystemRepresentation() const;
  // Extension of the last path component without the dot; empty when it has none.
  std::string pathExtension() const;
  // The content type of the item the URL names, by what it is and its extension (folders
  // "public.folder", other non-regular items "public.item"); none when the item cannot be
  // examined.
  std::optional<TypeInfo> contentType() const;

 private:
  bool file_ = false;
  std::string text_;
  std::string path_;     // empty unless the URL names a local file
  std::string urlPath_;  // the decoded path part, whatever the host
};

}  // namespace plat
