/*
 * Keeps typed settings per domain, each domain in one JSON file under the user's configuration
 * folder. Setters only record changes in memory as pending; getters lay these over the values last
 * read from disk. Synchronize writes pending changes by merging them into a fresh read of the file
 * under a folder lock and renaming a temporary over it, or just rereads when nothing is pending.
 * One process-wide mutex guards all of this state and is held during the file work too.
 */
#include "platform/prefs/Preferences.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace plat::prefs {
namespace {

using Json = nlohmann::json;
using ValueMap = std::map<std::string, Value, std::less<>>;

// A preferences file larger than this is not ours to read.
constexpr off_t kMaxFileBytes = 64 << 20;
// Leaves room for the endings: 200 bytes plus ".json" and ".tmp-XXXXXX" make 216, under the usual
// file name limit of 255.
constexpr size_t kMaxDomainBytes = 200;

// What a caller sees is stored with pending laid over it. Pending entries stay until a write
// succeeds.
struct DomainState {
  bool loaded = false;
  ValueMap stored;                                                  // as last read from disk
  std::map<std::string, std::optional<Value>, std::less<>> pending;  // nullopt = remove
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, DomainState, std::less<>> domains;
  void (*beforeReplace)() = nullptr;
};

// Never destroyed: a late call during process exit still finds it.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// Strict check: besides malformed sequences it refuses overlong forms, surrogates and values above
// 0x10FFFF. C0 80 decodes to 0, below the two-byte minimum 0x80, and ED A0 80 decodes to 0xD800, a
// surrogate; both fail.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t v, minimum;
    if ((b & 0xE0) == 0xC0) len = 2, v = b & 0x1F, minimum = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, v = b & 0x0F, minimum = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, v = b & 0x07, minimum = 0x10000;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      v = (v << 6) | (c & 0x3F);
    }
    if (v < minimum || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// JSON has no infinity or NaN, and the strict dump in WriteDomain throws on bad UTF-8, so such
// values are refused before they become pending.
bool ValidValue(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return ValidUtf8(*s);
  return true;
}

bool ValidKey(std::string_view key) { return !key.empty() && ValidUtf8(key); }

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return {};
}

// A relative XDG_CONFIG_HOME is ignored, since it would depend on the working directory. Empty
// when no home folder is known either.
std::filesystem::path PrefsFolder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
    return std::filesystem::path(x) / "Pellora";
  std::string home = HomeFolder();
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config" / "Pellora";
}

// Creates every missing folder of the path, private to the owner.
bool MakeFolders(const std::filesystem::path& folder) {
  std::string partial;
  for (const auto& part : folder) {
    if (part == "/") {
      partial = "/";
      continue;
    }
    if (!partial.empty() && partial.back() != '/') partial += '/';
    partial += part.string();
    // EEXIST also covers a plain file of that name, so the stat at the end decides whether the
    // path really is a folder. Folders already there keep their mode.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Value> FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<int64_t>());
    // The parser gives non-negative integers this type. Up to INT64_MAX they become int64_t;
    // 9223372036854775808, one more, becomes a double.
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    default: return std::nullopt;  // not a type of this store
  }
}

enum class ReadOutcome { Missing, Read, Unreadable };

// Fills out only when the answer is Read and leaves it empty otherwise. Missing is kept apart from
// Unreadable so that WriteDomain knows when there is old content to set aside.
ReadOutcome ReadDomainFile(const std::filesystem::path& file, ValueMap& out) {
  out.clear();
  // Non-blocking, so opening a FIFO of this name does not hang; the type is then checked on the
  // open descriptor.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    close(fd);
    return ReadOutcome::Unreadable;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return ReadOutcome::Unreadable;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may grow after fstat.
    if (text.size() > static_cast<size_t>(kMaxFileBytes)) {
      close(fd);
      return ReadOutcome::Unreadable;
    }
  }
  close(fd);
  // With exceptions off, bad text yields a discarded value, which is not an object. An empty file
  // therefore counts as Unreadable.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return ReadOutcome::Unreadable;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (auto v = FromJson(it.value())) out.emplace(it.key(), std::move(*v));
  }
  return ReadOutcome::Read;
}

void EnsureLoaded(std::string_view domain, DomainState& d) {
  if (d.loaded) return;
  std::filesystem::path file = DomainFile(domain);
  // The outcome is not kept: a missing or unreadable file both start the domain with no stored
  // values, and loaded stops further attempts from here.
  if (!file.empty()) ReadDomainFile(file, d.stored);
  d.loaded = true;
}

// The caller holds the registry mutex. Map nodes do not move, so the pointer stays good when other
// domains are added, until ForgetAllForTesting clears the map.
DomainState* StateFor(std::string_view domain) {
  auto& domains = Reg().domains;
  auto it = domains.find(domain);
  if (it == domains.end()) it = domains.emplace(std::string(domain), DomainState{}).first;
  EnsureLoaded(domain, it->second);
  return &it->second;
}

// A write may take only part of the text, so it continues from what was accepted.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Temporary files of a writer that died; only ever seen under the folder lock.
void SweepStaleTemporaries(const std::filesystem::path& folder, const std::string& prefix) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
      unlink((folder / e->d_name).c_str());
  }
  closedir(dir);
}

// Writes merged over the file through a temporary beside it. Holds the folder lock so that
// processes writing the same domain take turns.
bool WriteDomain(std::string_view domain, DomainState& d, void (*beforeReplace)()) {
  std::filesystem::path file = DomainFile(domain);
  if (file.empty()) return false;
  std::filesystem::path folder = file.parent_path();
  if (!MakeFolders(folder)) return false;
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  // The folder is locked rather than the file, because each save replaces the file by rename and a
  // lock on the old one would not hold off a writer that opens the new one.
  while (flock(dirFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(dirFd);
      return false;
    }
  }

  ValueMap merged;
  // Read again under the lock, so that changes saved by other processes survive. If the file now
  // holds b = 2 and a = 1 is pending, the result has both; for the same key the pending change
  // wins.
  ReadOutcome outcome = ReadDomainFile(file, merged);
  // Kept without the pending changes, to become the stored values if the write fails.
  ValueMap current = merged;
  std::string tempPrefix = file.filename().string() + ".tmp-";
  SweepStaleTemporaries(folder, tempPrefix);
  for (const auto& [key, change] : d.pending) {
    if (change) merged.insert_or_assign(key, *change);
    else merged.erase(key);
  }

  Json j = Json::object();
  // clang 14 cannot capture a structured binding, and the fuzz tree builds with it.
  for (const auto& kv : merged) std::visit([&](const auto& v) { j[kv.first] = v; }, kv.second);
  std::string text;
  try {
    text = j.dump(1, '\t', false, Json::error_handler_t::strict) + "\n";
  } catch (...) {
    close(dirFd);
    return false;
  }

  std::string temp = (folder / tempPrefix).string() + "XXXXXX";
  // Fills in the X's of temp, which is the name renamed or unlinked later. It lies in the same
  // folder because rename cannot cross file systems.
  int fd = mkstemp(temp.data());  // created 0600
  bool ok = fd >= 0;
  if (ok) {
    // Synced before the rename, so that a crash cannot leave the final name on a file whose
    // contents never reached the disk.
    ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
  }
  if (ok && beforeReplace) beforeReplace();
  if (ok && outcome == ReadOutcome::Unreadable) {
    // Whatever the unreadable file holds is kept aside rather than lost.
    std::filesystem::path aside = file;
    aside += ".bad";
    // link does not replace an existing name, so an older .bad file goes first. The link keeps the
    // old contents reachable once the rename takes over the original name.
    unlink(aside.c_str());
    if (link(file.c_str(), aside.c_str()) != 0) { /* nothing to keep */ }
  }
  if (ok) ok = rename(temp.c_str(), file.c_str()) == 0;
  // Makes the rename itself durable. Its result does not change the answer, as the new file is
  // already in place.
  if (ok) fsync(dirFd);
  else if (fd >= 0) unlink(temp.c_str());
  close(dirFd);  // releases the lock

  if (ok) {
    d.stored = std::move(merged);
    d.pending.clear();
  } else {
    // Pending changes are left alone here, so getters still show them and the next Synchronize
    // tries again.
    d.stored = std::move(current);
  }
  return ok;
}

}  // namespace

// The domain becomes a file name, so slashes, NUL bytes and the dot names are refused; it cannot
// lead out of the preferences folder.
bool ValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxDomainBytes) return false;
  if (domain == "." || domain == "..") return false;
  if (domain.find('/') != std::string_view::npos) return false;
  if (domain.find('\0') != std::string_view::npos) return false;
  return ValidUtf8(domain);
}

std::filesystem::path DomainFile(std::string_view domain) {
  if (!ValidDomain(domain)) return {};
  std::filesystem::path folder = PrefsFolder();
  if (folder.empty()) return {};
  return folder / (std::string(domain) + ".json");
}

std::optional<Value> CopyValue(std::string_view domain, std::string_view key) {
  if (!ValidDomain(domain) || !ValidKey(key)) return std::nullopt;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  DomainState* d = StateFor(domain);
  // A pending removal is found here as an empty optional and returned as such, which hides the
  // stored value.
  if (auto p = d->pending.find(key); p != d->pending.end()) return p->second;
  if (auto s = d->stored.find(key); s != d->stored.end()) return s->second;
  return std::nullopt;
}

// An empty value records a removal. True means the change was accepted in memory; it reaches the
// disk with Synchronize.
bool SetValue(std::string_view domain, std::string_view key, const std::optional<Value>& value) {
  if (!ValidDomain(domain) || !ValidKey(key)) return false;
  if (value && !ValidValue(*value)) return false;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  DomainState* d = StateFor(domain);
  d->pending.insert_or_assign(std::string(key), value);
  return true;
}

bool SetMultiple(std::string_view domain, const std::vector<std::pair<std::string, Value>>& set,
                 const std::vector<std::string>& remove) {
  if (!ValidDomain(domain)) return false;
  // Everything is checked before anything is recorded, so one bad key or value leaves the domain
  // unchanged.
  for (const auto& [key, value] : set)
    if (!ValidKey(key) || !ValidValue(value)) return false;
  for (const auto& key : remove)
    if (!ValidKey(key)) return false;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  DomainState* d = StateFor(domain);
  for (const auto& [key, value] : set) d->pending.insert_or_assign(key, value);
  // Removals come after the sets, so a key given in both lists ends up removed.
  for (const auto& key : remove) d->pending.insert_or_assign(key, std::nullopt);
  return true;
}

// Stored a and b with b pending removal and c pending set give a, c. Stored keys come before newly
// added ones, so the whole list need not be sorted. A domain without keys answers nullopt, not an
// empty list.
std::optional<std::vector<std::string>> CopyKeyList(std::string_view domain) {
  if (!ValidDomain(domain)) return std::nullopt;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  DomainState* d = StateFor(domain);
  std::vector<std::string> keys;
  for (const auto& [key, value] : d->stored) {
    auto p = d->pending.find(key);
    if (p == d->pending.end() || p->second) keys.push_back(key);
  }
  for (const auto& [key, change] : d->pending)
    if (change && !d->stored.count(key)) keys.push_back(key);
  if (keys.empty()) return std::nullopt;
  return keys;
}

bool Synchronize(std::string_view domain) {
  if (!ValidDomain(domain)) return false;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  DomainState* d = StateFor(domain);
  if (d->pending.empty()) {
    std::filesystem::path file = DomainFile(domain);
    if (file.empty()) return false;
    ValueMap fresh;
    // A missing file empties the stored values; an unreadable one leaves the last known values in
    // place, and the answer is true either way.
    if (ReadDomainFile(file, fresh) != ReadOutcome::Unreadable) d->stored = std::move(fresh);
    return true;
  }
  return WriteDomain(domain, *d, r.beforeReplace);
}

void SetBeforeReplaceHookForTesting(void (*hook)()) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().beforeReplace = hook;
}

// Unsaved changes are dropped, and the next use of a domain reads its file again. The replace hook
// stays set.
void ForgetAllForTesting() {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().domains.clear();
}

}  // namespace plat::prefs
