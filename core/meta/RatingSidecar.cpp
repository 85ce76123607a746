#include "core/meta/RatingSidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/PlatformUtil.h"

namespace pellcore::rating {

namespace {

const char kXmpNs[] = "http://ns.adobe.com/xap/1.0/";

bool ReadExact(int fd, std::string& out, size_t n) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

int Atoi(const std::string& s) {
  // atoi's rules without its overflow behaviour (the value only matters when 0..5), except
  // that text without digits is no rating rather than 0.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > 1000) v = 1000;
  }
  return static_cast<int>(neg ? -v : v);
}

bool FindValue(const std::string& text, const std::string& name, std::string& value) {
  size_t b = 0, e = 0;
  if (!detail::FindAttr(text, name, b, e) && !detail::FindElem(text, name, b, e)) return false;
  value = text.substr(b, e - b);
  return true;
}

}  // namespace

std::wstring SidecarPath(const std::wstring& imagePath) {
  const size_t dot = imagePath.rfind(L'.');
  const size_t slash = imagePath.rfind(L'/');
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
    return imagePath.substr(0, dot) + L".xmp";
  return imagePath + L".xmp";
}

namespace detail {

int ReadAll(const std::wstring& path, std::string& out) {
  out.clear();
  const std::string u8 = WideToUtf8(path);
  const int fd = ::open(u8.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? kAbsent : kUnreadable;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) {
    ::close(fd);
    return kUnreadable;
  }
  const bool ok = ReadExact(fd, out, static_cast<size_t>(st.st_size));
  ::close(fd);
  return ok ? kReadInFull : kUnreadable;
}

bool FindAttr(const std::string& text, const std::string& name, size_t& begin, size_t& end) {
  const std::string pat = name + "=\"";
  const size_t at = text.find(pat);
  if (at == std::string::npos) return false;
  begin = at + pat.size();
  end = text.find('"', begin);
  return end != std::string::npos;
}

bool FindElem(const std::string& text, const std::string& name, size_t& begin, size_t& end) {
  const size_t at = text.find("<" + name + ">");
  if (at == std::string::npos) return false;
  begin = at + name.size() + 2;
  end = text.find("</" + name + ">", begin);
  return end != std::string::npos;
}

bool UpsertValue(std::string& text, const std::string& name, const std::string& value) {
  size_t b = 0, e = 0;
  if (FindAttr(text, name, b, e) || FindElem(text, name, b, e)) {
    text.replace(b, e - b, value);
    return true;
  }
  if (text.size() < 16) return false;
  const size_t tag = text.find("<rdf:Description");
  if (tag == std::string::npos) return false;
  bool inQuotes = false;
  size_t close = std::string::npos;
  for (size_t i = tag; i < text.size(); ++i) {
    if (text[i] == '"') inQuotes = !inQuotes;
    else if (text[i] == '>' && !inQuotes) {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) return false;
  const size_t at = (close > tag && text[close - 1] == '/') ? close - 1 : close;
  std::string ins;
  if (name.rfind("xmp:", 0) == 0 && text.find("xmlns:xmp=") == std::string::npos)
    ins += std::string(" xmlns:xmp=\"") + kXmpNs + "\"";
  ins += " " + name + "=\"" + value + "\"";
  text.insert(at, ins);
  return true;
}

std::string EscapeValue(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string UnescapeValue(const std::string& stored) {
  static const struct {
    const char* entity;
    char c;
  } kMap[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&quot;", '"'}};
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size();) {
    bool hit = false;
    if (stored[i] == '&') {
      for (const auto& m : kMap) {
        if (stored.compare(i, std::char_traits<char>::length(m.entity), m.entity) == 0) {
          out += m.c;
          i += std::char_traits<char>::length(m.entity);
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += stored[i++];
  }
  return out;
}

void ParseValues(const std::string& text, int& rating, std::wstring& label) {
  rating = -1;
  label.clear();
  std::string v;
  if (FindValue(text, "xmp:Rating", v)) {
    const int r = Atoi(v);
    if (r >= 0 && r <= 5) rating = r;
  }
  if (FindValue(text, "xmp:Label", v)) label = Utf8ToWide(UnescapeValue(v));
}

}  // namespace detail

bool Read(const std::wstring& imagePath, int& rating, std::wstring& label) {
  rating = -1;
  label.clear();
  std::string text;
  if (detail::ReadAll(SidecarPath(imagePath), text) != detail::kReadInFull) return false;
  detail::ParseValues(text, rating, label);
  return true;
}

}  // namespace pellcore::rating
