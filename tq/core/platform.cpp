/*
 * Turns the archiver's host needs into calls on the plat layer, the kernel and the dynamic loader,
 * and reshapes the answers into errno codes, false, -1 or empty values. Most functions are thin
 * and stateless. The exceptions are the test seams: an atomic flag for open_beneath, a per-thread
 * failing step that the crypto wrappers consult before touching the library, and two overrides
 * under one mutex for the plug-in search. Plug-in loading runs in order: open_sevenzip_library
 * yields a handle and a path, sevenzip_codecs_folder derives the folder from that path, and
 * open_sevenzip_codec_modules loads what lies there.
 */
#include "tq/core/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/crypto/Crypto.h"
#include "platform/dispatch/QualityOfService.h"
#include "platform/fs/Acl.h"
#include "platform/fs/ExecutablePath.h"
#include "platform/fs/FileSystemType.h"
#include "platform/fs/Rename.h"
#include "platform/fs/TrustedFile.h"
#include "platform/fs/Xattr.h"
#include "platform/time/SystemFacts.h"
#include "platform/unicode/Charset.h"
#include "platform/unicode/Languages.h"
#include "platform/unicode/Normalize.h"
#include "tq/core/names.h"

namespace tq::platform {

namespace {
constexpr size_t kDownloadMarkMax = 512;

// errno is looked at only when rc reports failure, since a successful call may leave an old value
// in it. Linux gives both names the same number, so the mapping matters only on a host that tells
// them apart.
int NotSupportedAsEnotsup(int rc) {
  if (rc != 0 && errno == EOPNOTSUPP) errno = ENOTSUP;
  return rc;
}
}  // namespace

int rename_exclusive(const char* from, const char* to) {
  return NotSupportedAsEnotsup(plat::RenameNoReplace(from, to));
}

int rename_exclusive_at(int from_dir, const char* from, int to_dir, const char* to) {
  return NotSupportedAsEnotsup(plat::RenameNoReplaceAt(from_dir, from, to_dir, to));
}

namespace {
std::atomic<bool> g_openat2_missing{false};
}  // namespace

void set_openat2_missing_for_testing(bool missing) { g_openat2_missing.store(missing); }

int open_beneath(int dir, const char* path, int flags) {
  if (g_openat2_missing.load()) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how;
  // The zeroed mode matters: openat2 answers EINVAL for a nonzero mode unless the flags create a
  // file.
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere on the file system raced the walk; it is safe to retry.
  for (int attempt = 0;; ++attempt) {
    long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Attempts count from 0 to 16, so a walk that keeps being raced or interrupted is tried 17
    // times before the caller sees -1 with EAGAIN or EINTR. Any other error ends the loop at once.
    if ((errno != EAGAIN && errno != EINTR) || attempt >= 16) return -1;
  }
}

int rename_swap(const char* from, const char* to) {
  // The kernel says EINVAL when the file system cannot exchange; callers fall back on it.
  return NotSupportedAsEnotsup(plat::RenameExchange(from, to));
}

std::string read_download_mark(const std::string& path) {
  int64_t size = plat::XattrSize(path.c_str(), true, plat::kDownloadMarkXattr);
  if (size <= 0 || static_cast<uint64_t>(size) > kDownloadMarkMax) return {};
  std::vector<uint8_t> value;
  // The attribute can change between the size query and this read, so the limit is tested again on
  // the bytes that arrived: 512 pass, 513 give an empty mark.
  if (plat::GetXattr(path.c_str(), true, plat::kDownloadMarkXattr, value) != 0 ||
      value.size() > kDownloadMarkMax)
    return {};
  return std::string(value.begin(), value.end());
}

int put_download_mark(int fd, const std::string& mark) {
  // SetXattr answers with the error number itself; it is moved into errno to keep the 0 or -1
  // convention.
  int err = plat::SetXattr(fd, plat::kDownloadMarkXattr, mark.data(), mark.size());
  if (err == 0) return 0;
  errno = err;
  return -1;
}

// The outcome is dropped here. A caller that has to know whether the mark was stored needs the
// descriptor form.
void put_download_mark(const std::string& path, const std::string& mark) {
  (void)plat::SetXattr(path.c_str(), true, plat::kDownloadMarkXattr, mark.data(), mark.size());
}

bool names_in_utf16(const std::string& path) {
  std::optional<std::string> type = plat::FileSystemTypeOfPath(path);
  // An unknown file system counts as UTF-16 here, while names_decomposed takes the same case as
  // false.
  if (!type) return true;
  static const char* const kUtf16[] = {"apfs", "hfs", "exfat", "msdos", "smbfs", "ntfs"};
  for (const char* t : kUtf16)
    if (*type == t) return true;
  return false;
}

bool names_decomposed(const std::string& path) {
  std::optional<std::string> type = plat::FileSystemTypeOfPath(path);
  if (!type) return false;
  return *type == "hfs" || *type == "msdos" || *type == "exfat";
}

bool size_fits_volume(int fd, uint64_t size) {
  // Sizes below 4 GiB are accepted without asking the file system. From 4294967296 on, the bit
  // count decides: it includes the sign, so 33 bits reach only 4294967295 and the answer is false,
  // while 64 bits give true. A count below 1 means unknown and is accepted.
  if (size < (uint64_t(1) << 32)) return true;
  int bits = plat::FileSizeBits(fd);
  return bits < 1 || bits > 33;
}

void copy_extra_metadata(const char* from, const char* to, const struct stat& fromStatus) {
  (void)fromStatus;  // the creation time cannot be set on Linux
  // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO. Failures are
  // swallowed throughout, so the caller cannot learn that some metadata was not copied.
  int in = open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return;
  int out = open(to, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (out >= 0) {
    (void)plat::CopyXattrs(in, out);
    plat::Acl acl;
    // An empty list is not written, so the target then keeps whatever access it already has.
    if (plat::ReadAcl(in, acl) == 0 && !acl.empty()) (void)plat::WriteAcl(out, acl);
    close(out);
  }
  close(in);
}

int cpu_count() {
  unsigned n = plat::ActiveCpuCount();
  // Clamped before the cast, which could otherwise turn a huge count negative. A 0 passes through,
  // and tq::cpu_count replaces it with 4.
  return n > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

void raise_fd_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    // The soft limit is only raised, up to 10240 or the hard limit if that is lower. Soft 1024
    // with hard 4096 becomes 4096, with an unlimited hard limit 10240; a soft limit of 65536
    // stays.
    rlim_t target = lim.rlim_max < 10240 ? lim.rlim_max : 10240;
    if (lim.rlim_cur < target) {
      lim.rlim_cur = target;
      (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

int thread_class() { return static_cast<int>(plat::CurrentQosClass()); }

void enter_thread_class(int threadClass) {
  if (threadClass == kThreadClassUtility || threadClass == kThreadClassBackground)
    (void)plat::SetCurrentQosClass(static_cast<plat::QosClass>(threadClass));
}

void random_bytes(void* out, size_t length) { plat::RandomBytes(out, length); }

std::string nfc(const std::string& utf8) { return plat::NormalizeNfc(utf8); }
std::string nfc_casefold(const std::string& utf8) { return plat::NfcCaseFold(utf8); }
size_t decomposed_units(const std::string& utf8) { return plat::DecomposedUtf16Length(utf8); }
bool is_lower_letter(uint32_t codePoint) { return plat::IsLowercaseLetter(codePoint); }
bool is_upper_letter(uint32_t codePoint) { return plat::IsUppercaseLetter(codePoint); }

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  for (std::string& tag : plat::PreferredLanguages())
    if (tag.size() < 128) out.push_back(std::move(tag));  // what a 128-byte buffer holds
  return out;
}

std::string preferred_language() {
  std::vector<std::string> all = plat::PreferredLanguages();
  // An overlong first tag gives an empty string rather than the second tag, so the answer can
  // differ from the front of preferred_languages().
  if (all.empty() || all.front().size() >= 128) return {};
  return all.front();
}

struct CodepageDecoder::Impl {
  explicit Impl(int codepage) : decoder("CP" + std::to_string(codepage)) {}
  plat::CharsetDecoder decoder;
};

CodepageDecoder::CodepageDecoder(int codepage) : impl_(new Impl(codepage)) {}
CodepageDecoder::~CodepageDecoder() { delete impl_; }
bool CodepageDecoder::valid() const { return impl_->decoder.valid(); }

int32_t CodepageDecoder::decode(const uint8_t* bytes, size_t count) {
  if (!valid() || !bytes || count < 1 || count > 2) return -1;
  // Room for four 4-byte code points, so input that yields more than one character shows up in the
  // produced count and can be refused.
  uint8_t out[16];
  size_t consumed = 0, produced = 0;
  size_t r = impl_->decoder.Convert(bytes, count, out, sizeof out, consumed, produced);
  if (r == 0 && consumed == count) {
    // CP1255 and CP1258 hold a base letter back while waiting for a combining mark:
    // flush so a lone byte yields its own character and nothing carries into the next call.
    size_t flushedIn = 0, flushed = 0;
    if (impl_->decoder.Convert(nullptr, 0, out + produced, sizeof out - produced, flushedIn,
                               flushed) == static_cast<size_t>(-1)) {
      impl_->decoder.Reset();
      return -1;
    }
    produced += flushed;
    // Exactly one code point is accepted. Two bytes that are two separate characters, such as "AB"
    // in CP1252, produce 8 bytes and give -1.
    if (produced != 4) return -1;
    // The four bytes are put together lowest first: E9 00 00 00 becomes 0xE9.
    return static_cast<int32_t>(uint32_t(out[0]) | uint32_t(out[1]) << 8 |
                                uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24);
  }
  // Reached when the bytes are invalid or incomplete, for instance a lead byte alone. The reset
  // drops any half-read state that would otherwise distort the next call.
  impl_->decoder.Reset();
  return -1;
}

namespace {
// Per thread and in force until set again: crypto work that a test hands to another thread does
// not fail.
thread_local CryptoStep t_failing_step = CryptoStep::None;
bool refused(CryptoStep step) { return t_failing_step == step; }
}  // namespace

void fail_crypto_step_for_testing(CryptoStep step) { t_failing_step = step; }

bool pbkdf2_sha1(const void* password, size_t passwordLength, const uint8_t* salt,
                 size_t saltLength, uint32_t rounds, uint8_t* out, size_t outLength) {
  if (!refused(CryptoStep::Pbkdf2) &&
      plat::Pbkdf2HmacSha1(password, passwordLength, salt, saltLength, rounds, out, outLength))
    return true;
  // The output is wiped whether the seam or the library refused, so a caller that overlooks the
  // false finds no partly derived key.
  plat::WipeMemory(out, outLength);
  return false;
}

// The time taken must not tell how many leading bytes agree, which an ordinary memcmp could
// reveal.
bool same_code(const uint8_t* a, const uint8_t* b, size_t length) {
  return plat::EqualInConstantTime(a, b, length);
}

struct AesEncryptor::Impl {
  plat::AesEcbEncryptor aes;
};

AesEncryptor::AesEncryptor() : impl_(new Impl) {}
AesEncryptor::~AesEncryptor() { delete impl_; }

bool AesEncryptor::set_key(const uint8_t* key, size_t keyLength) {
  if (refused(CryptoStep::AesKey)) return false;
  return impl_->aes.SetKey(key, keyLength);
}

bool AesEncryptor::encrypt_blocks(const uint8_t* in, uint8_t* out, size_t length) {
  if (!refused(CryptoStep::AesBlock) && impl_->aes.EncryptBlocks(in, out, length)) return true;
  // The wipe covers the whole length, so after a failed in-place call the input is gone too.
  plat::WipeMemory(out, length);
  return false;
}

struct HmacSha1::Impl {
  plat::HmacSha1 mac;
};

HmacSha1::HmacSha1() : impl_(new Impl) {}
HmacSha1::~HmacSha1() { delete impl_; }
bool HmacSha1::init(const uint8_t* key, size_t keyLength) {
  // The seam is asked first, so a refused step never reaches the library and leaves the running
  // code as it was; update and finish do the same.
  return !refused(CryptoStep::HmacInit) && impl_->mac.Init(key, keyLength);
}

bool HmacSha1::update(const uint8_t* data, size_t length) {
  return !refused(CryptoStep::HmacUpdate) && impl_->mac.Update(data, length);
}

bool HmacSha1::finish(uint8_t out[20]) {
  if (!refused(CryptoStep::HmacFinal) && impl_->mac.Finish(out)) return true;
  std::memset(out, 0, 20);
  return false;
}

namespace {

// Loads one candidate: true with the handle; an existing file that fails is noted. Who may
// have written the library decides whether its code may run in this process (owned by root
// or by us, writable by nobody else), and the checks and the loader see one open file, so
// the name cannot be swapped in between.
bool TryLoad(const std::string& candidate, void*& handle, std::string& libraryPath,
             std::string& error) {
  std::string why;
  bool absent = false;
  void* h = plat::OpenTrustedLibrary(candidate, &why, &absent);
  if (!h) {
    if (!absent) error += why + "; ";
    return false;
  }
  // A library without the module query cannot say which object layout it uses.
  if (!dlsym(h, "GetModuleProp")) {
    dlclose(h);
    error += candidate + ": not a 7-Zip library of the expected version (no GetModuleProp); ";
    return false;
  }
  // The outputs are set only on success, so a failed candidate leaves nothing behind but its error
  // text.
  handle = h;
  // Links are resolved so that the codecs folder is looked for beside the real library file, not
  // beside a link to it.
  libraryPath = plat::CanonicalPath(candidate);
  return true;
}

// Guards both test overrides, the candidate list and the codecs folder declared further down.
std::mutex gCandidatesLock;
std::optional<std::vector<std::string>> gCandidatesForTest;

}  // namespace

void set_sevenzip_candidates_for_test(std::optional<std::vector<std::string>> candidates) {
  std::lock_guard<std::mutex> guard(gCandidatesLock);
  gCandidatesForTest = std::move(candidates);
}

namespace {
std::optional<std::string> gCodecsFolderForTest;
}  // namespace

void set_sevenzip_codecs_folder_for_test(std::optional<std::string> folder) {
  std::lock_guard<std::mutex> guard(gCandidatesLock);
  gCodecsFolderForTest = std::move(folder);
}

std::string sevenzip_codecs_folder(const std::string& libraryPath) {
  {
    std::lock_guard<std::mutex> guard(gCandidatesLock);
    if (gCodecsFolderForTest) return *gCodecsFolderForTest;
  }
  const std::string dir = tq::dir_name(libraryPath);
  // A directory of "/usr/lib/p7zip" gives "/usr/lib/p7zip/Codecs". The empty string is what
  // open_sevenzip_codec_modules reports as absent.
  return dir.empty() ? std::string() : dir + "/Codecs";
}

std::vector<CodecModule> open_sevenzip_codec_modules(const std::string& folder, std::string& error,
                                                     bool& absent) {
  std::vector<CodecModule> out;
  absent = false;
  if (folder.empty() || folder[0] != '/') {
    absent = true;
    return out;
  }
  // The ownership test and the listing both use this descriptor, so they concern the same folder
  // even if its name is moved meanwhile.
  const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    // A missing folder is normal and stays silent; anything else, such as EACCES, is reported.
    absent = errno == ENOENT || errno == ENOTDIR;
    if (!absent) error += folder + ": " + std::strerror(errno) + "; ";
    return out;
  }
  // A module dropped in by someone else would run as us: the folder must be as closed as
  // the modules themselves.
  struct stat st;
  // Root or the effective user must own the folder. Mode 0755 passes and 0775 is refused for its
  // group write bit; a failed fstat is refused too.
  if (fstat(dfd, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    close(dfd);
    error += folder + ": folder owned by another user or writable by group or others; ";
    return out;
  }
  // From here a successful stream owns dfd and closedir closes it. Only the failure branch may
  // close dfd itself, or it would be closed twice.
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    error += folder + ": " + std::strerror(errno) + "; ";
    return out;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // "a.so" is taken; ".so", ".a.so" and "a.so.1" are not.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 && name[0] != '.')
      names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, so sorting by bytes makes the load order the same on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    std::string why;
    bool gone = false;
    // One refused module does not stop the others, and a file that vanished since the listing is
    // skipped without an error.
    void* h = plat::OpenTrustedLibrary(path, &why, &gone);
    if (!h) {
      if (!gone) error += why + "; ";
      continue;
    }
    out.push_back({path, h});
  }
  return out;
}

void* open_sevenzip_library(std::string& libraryPath, std::string& error) {
  std::vector<std::string> candidates;
  {
    // The list is copied under the lock, so the slow loading below runs without holding it.
    std::lock_guard<std::mutex> guard(gCandidatesLock);
    if (gCandidatesForTest) candidates = *gCandidatesForTest;
  }
  if (candidates.empty()) {
    std::string exe = plat::ExecutablePath();
    if (!exe.empty()) {
      std::string dir = tq::dir_name(plat::CanonicalPath(exe));
      if (!dir.empty()) {
        // Tried in this order, and the first that loads wins. The last entry climbs four folders:
        // from /a/b/c/d/e it reaches /a/Frameworks/7z.so.
        for (const char* rel : {"/7z.so", "/../Frameworks/7z.so", "/../Resources/7z.so",
                                "/../../../../Frameworks/7z.so"})
          candidates.push_back(dir + rel);
      }
    }
    candidates.push_back("/usr/lib/p7zip/7z.so");
  }
  void* handle = nullptr;
  for (const std::string& c : candidates) {
    // Only absolute candidates: a relative one would be looked for in the working directory.
    if (c.empty() || c[0] != '/') continue;
    // Refusals gathered before a success stay in error, so only a nullptr result means that
    // nothing was loaded.
    if (TryLoad(c, handle, libraryPath, error)) return handle;
  }
  return nullptr;
}

}  // namespace tq::platform
