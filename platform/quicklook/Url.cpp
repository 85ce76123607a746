/*
 * Turns a command-line argument into a URL and answers questions about the file behind it. A file
 * URL keeps its text, its decoded path and, separately, the path given to the system, which stays
 * empty when the URL names no local file. The extension is read from the decoded path, while the
 * file's type also needs the system path.
 */
#include "platform/quicklook/Url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace plat {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed or cut-off escape is kept as it stands, so "%zz" and a final "%4" survive. Decoded
// output is not scanned again: "%2541" becomes "%41", not "A".
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string PercentEncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned so that those from 0x80 up index kHex correctly; a space becomes
  // "%20", and each byte of a UTF-8 character gets its own escape.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A URL is "file:" in any form, or a scheme (a letter, then letters, digits, '+', '-', '.')
// followed by "://". Any other colon ("x:y.jpg", "a::b.jpg") is part of a file name.
bool HasScheme(const std::string& s) {
  if (s.rfind("file:", 0) == 0) return true;
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || s.compare(colon, 3, "://") != 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

URL URL::FileURLWithPath(const std::string& path) {
  URL u;
  u.file_ = true;
  u.path_ = path;
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) u.path_ = std::string(cwd) + "/" + path;
  }
  u.urlPath_ = u.path_;
  u.text_ = "file://" + PercentEncodePath(u.path_);
  return u;
}

URL URL::WithArgument(const std::string& text) {
  if (text.rfind("file://", 0) == 0) {
    // The query and the fragment are not part of the path; a '?' or '#' in a file name
    // comes escaped.
    std::string rest = text.substr(7);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
    URL u;
    u.file_ = true;
    u.text_ = text;
    u.urlPath_ = slash == std::string::npos ? "" : PercentDecode(rest.substr(slash));
    // An escaped NUL would cut the path short where the system reads it: no such file.
    const bool cut = u.urlPath_.find('\0') != std::string::npos;
    if ((host.empty() || host == "localhost") && !cut) u.path_ = u.urlPath_;
    return u;
  }
  if (HasScheme(text)) {
    URL u;
    u.text_ = text;
    return u;
  }
  return FileURLWithPath(text);
}

std::optional<std::string> URL::fileSystemRepresentation() const {
  if (!file_ || path_.empty()) return std::nullopt;
  return path_;
}

std::string URL::pathExtension() const {
  std::string p = file_ ? urlPath_ : text_;
  if (!file_) p = p.substr(0, p.find_first_of("?#"));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Only the last component counts, after trailing slashes are dropped: "a.tar.gz" gives "gz",
  // while ".profile" and "name." give nothing.
  const size_t slash = p.rfind('/');
  const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot + 1);
}

std::optional<TypeInfo> URL::contentType() const {
  if (!file_ || path_.empty()) return std::nullopt;
  struct stat st;
  // stat follows symbolic links, so a link takes the kind of its target, though the extension
  // still comes from the link's own name. A directory called "x.jpg" is a folder, because the
  // extension is consulted only for regular files.
  if (stat(path_.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return TypeInfo{"public.folder", false};
  if (!S_ISREG(st.st_mode)) return TypeInfo{"public.item", false};
  return TypeWithFilenameExtension(pathExtension());
}

}  // namespace plat
