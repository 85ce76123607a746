/*
 * Keeps a rating and a label in an .xmp text that shares the image's base name. Reading loads the
 * whole text and picks the values out by substring search. Writing takes a lock for that sidecar
 * path, loads the text, lets RecoverBeforeEdit swap in content left over from a failed write,
 * edits the string and hands it to WriteAllAtomic. The lock has to span load to rename, and a
 * recovered copy is unlinked only once the new text is in place. A sidecar that exists but can't
 * be read ends the write, so it is not replaced by the bare template.
 */
#include "core/meta/RatingSidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <map>
#include <memory>
#include <mutex>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/meta/SidecarReplace.h"

namespace pellcore::rating {

namespace {

const char kXmpNs[] = "http://ns.adobe.com/xap/1.0/";

// Parsing stops at the first character that is not a digit, so "3.5" gives 3, " 4" gives 4 and
// "-2" gives -2, which ParseValues then rejects.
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
    // Clamping after each digit keeps v at 10009 or less before the clamp, so no run of digits can
    // overflow; 1000 is still far outside 0..5.
    if (v > 1000) v = 1000;
  }
  return static_cast<int>(neg ? -v : v);
}

// The attribute form wins over the element form when both occur. UpsertValue searches in the same
// order, so a read finds the value that the last write changed. The value comes back still
// escaped.
bool FindValue(const std::string& text, const std::string& name, std::string& value) {
  size_t b = 0, e = 0;
  if (!detail::FindAttr(text, name, b, e) && !detail::FindElem(text, name, b, e)) return false;
  value = text.substr(b, e - b);
  return true;
}

}  // namespace

// Images that differ only in extension share one sidecar: a.jpg and a.png both give a.xmp. For
// "dir.v2/photo" the dot lies before the slash, so the result is "dir.v2/photo.xmp".
std::wstring SidecarPath(const std::wstring& imagePath) {
  const size_t dot = imagePath.rfind(L'.');
  const size_t slash = imagePath.rfind(L'/');
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
    return imagePath.substr(0, dot) + L".xmp";
  return imagePath + L".xmp";
}

namespace detail {

bool ReadExact(int fd, std::string& out, size_t n) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 means the file is now shorter than the requested size; the loop ends and the
    // caller gets false instead of a text padded with zero bytes.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

const std::string& Template() {
  static const std::string text = std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n") +
                                  "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Pellora\">\n"
                                  " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                                  "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"" + kXmpNs + "\"/>\n"
                                  " </rdf:RDF>\n"
                                  "</x:xmpmeta>\n"
                                  "<?xpacket end=\"w\"?>\n";
  return text;
}

// Only a missing file or path component counts as absent, because WriteLocked then starts from the
// template. Any other failure must stay kUnreadable, or an existing sidecar would lose its
// content.
int ReadAll(const std::wstring& path, std::string& out) {
  out.clear();
  const std::string u8 = WideToUtf8(path);
  const int fd = ::open(u8.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? kAbsent : kUnreadable;
  struct stat st;
  // The size is checked before ReadExact allocates that many bytes; the limit is 4 MiB.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) {
    ::close(fd);
    return kUnreadable;
  }
  const bool ok = ReadExact(fd, out, static_cast<size_t>(st.st_size));
  ::close(fd);
  return ok ? kReadInFull : kUnreadable;
}

// The range excludes the quotes: for xmp:Rating="3" at offset 0, begin is 12 and end is 13. Only
// double quotes directly after the equals sign match. The outs mean something only when the result
// is true.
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
  // The 2 covers the angle brackets. A start tag that carries attributes does not match.
  begin = at + name.size() + 2;
  end = text.find("</" + name + ">", begin);
  return end != std::string::npos;
}

// The value must already be escaped, as it goes into the text unchanged. On false the text is
// unmodified.
bool UpsertValue(std::string& text, const std::string& name, const std::string& value) {
  size_t b = 0, e = 0;
  if (FindAttr(text, name, b, e) || FindElem(text, name, b, e)) {
    text.replace(b, e - b, value);
    return true;
  }
  if (text.size() < 16) return false;
  const size_t tag = text.find("<rdf:Description");
  if (tag == std::string::npos) return false;
  // A '>' inside a quoted attribute value does not end the tag, so quotes are tracked from the
  // tag's start.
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
  // In a self-closing tag the attribute has to go before the slash: <rdf:Description/> becomes
  // <rdf:Description xmp:Rating="3"/>, plus the namespace if it is needed.
  const size_t at = (close > tag && text[close - 1] == '/') ? close - 1 : close;
  std::string ins;
  // An xmp: name needs its prefix declared; a declaration found anywhere in the text is accepted.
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

// One pass that does not rescan its output, so "&amp;lt;" gives "&lt;" and not "<". This makes it
// the exact inverse of EscapeValue; other entities stay as they are.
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
    // A number outside 0..5 is dropped, not clamped: a stored 7 reads as -1, no rating.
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

namespace {

// Read-modify-write of one sidecar is serialised within the process, so that two writers
// cannot both read the old text and the later rename drop the other's change.
class PathLocks {
 public:
  void Lock(const std::string& key) {
    Entry* e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = map_[key];
      if (!slot) slot = std::make_unique<Entry>();
      e = slot.get();
      // Counted under mu_ before waiting, so the current holder's Unlock cannot erase an entry
      // that another thread is about to lock.
      ++e->users;
    }
    // Waits with mu_ released; otherwise the holder could not enter Unlock and both threads would
    // hang.
    e->m.lock();
  }
  // Call only while holding the key's lock: the lookup result is used without a check. The last
  // user erases the entry, so the map holds only paths in use.
  void Unlock(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    it->second->m.unlock();
    if (--it->second->users == 0) map_.erase(it);
  }

 private:
  struct Entry {
    std::mutex m;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> map_;
};

PathLocks& Locks() {
  // Not destroyed at exit, so a write still running then keeps its locks.
  static PathLocks* locks = new PathLocks;
  return *locks;
}

struct PathLockGuard {
  explicit PathLockGuard(const std::string& k) : key(k) { Locks().Lock(key); }
  ~PathLockGuard() { Locks().Unlock(key); }
  std::string key;
};

// The caller holds the lock for this sidecar. All edits happen in memory, so an early return
// leaves the sidecar as it was.
bool WriteLocked(const std::wstring& imagePath, const std::wstring& sidecar, const std::string& sidecarU8, int rating,
                 const std::wstring* label) {
  std::string base;
  int status = detail::ReadAll(sidecar, base);
  if (status == detail::kUnreadable) {
    perf::Log("meta", "rating write REFUSED (sidecar unreadable)");
    return false;
  }
  detail::Recovery rec;
  if (!detail::RecoverBeforeEdit(imagePath, sidecarU8, base, status, rec)) {
    perf::Log("meta", "rating write REFUSED (sidecar unreadable)");
    return false;
  }
  if (status != detail::kReadInFull) base = detail::Template();
  if (rating >= 0 && !detail::UpsertValue(base, "xmp:Rating", std::to_string(rating < 5 ? rating : 5))) {
    perf::Log("meta", "rating upsert FAIL (no rdf:Description)");
    return false;
  }
  if (label && !detail::UpsertValue(base, "xmp:Label", detail::EscapeValue(WideToUtf8(*label)))) return false;
  // The recovered copy's attributes are passed only when its content was merged; otherwise the
  // writer takes those of the current target.
  const bool ok = detail::WriteAllAtomic(sidecar, base, rec.merge ? &rec.rec : nullptr);
  if (ok && rec.noted) {
    struct stat st;
    // The name may have been given to another file since the copy was read, so it is removed only
    // when device and inode still match.
    if (::lstat(rec.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == rec.dev &&
        static_cast<uint64_t>(st.st_ino) == rec.ino) {
      if (::unlink(rec.path.c_str()) == 0) perf::Log("meta", "sidecar: recovered copy removed");
      else perf::Log("meta", "sidecar: recovered copy unlink FAIL errno=%d", errno);
    }
  }
  perf::Log("meta", "rating write r=%d label=%d existed=%d ok=%d", rating, label ? 1 : 0,
            status == detail::kReadInFull ? 1 : 0, ok ? 1 : 0);
  return ok;
}

}  // namespace

bool Write(const std::wstring& imagePath, int rating, const std::wstring* label) {
  // Nothing to change counts as success, and no sidecar is created for it.
  if (rating < 0 && !label) return true;
  const std::wstring sidecar = SidecarPath(imagePath);
  const std::string key = WideToUtf8(sidecar);
  PathLockGuard guard(key);
  return WriteLocked(imagePath, sidecar, key, rating, label);
}

}  // namespace pellcore::rating
