// Every call of the archiver into the host beyond plain POSIX goes through here.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq::platform {

// 0 or -1 with errno; EEXIST leaves both files. ENOTSUP or EINVAL: not supported here.
int rename_exclusive(const char* from, const char* to);
// rename_exclusive between names relative to two folder descriptors.
int rename_exclusive_at(int from_dir, const char* from, int to_dir, const char* to);
// Opens a path relative to the folder descriptor `dir` so that every step of it, links
// included, stays beneath `dir` and no magic link of /proc is followed (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). -1 with errno: EXDEV for a step that would
// leave, ENOSYS where the kernel has no openat2 (before Linux 5.6).
int open_beneath(int dir, const char* path, int flags);
// Test seam: while set, open_beneath answers ENOSYS as an old kernel would.
void set_openat2_missing_for_testing(bool missing);
// Atomic exchange of two names; 0 or -1 with errno (ENOTSUP or EINVAL: not supported).
int rename_swap(const char* from, const char* to);

// The download mark of a file, empty when it has none (or one over 512 bytes).
std::string read_download_mark(const std::string& path);
int put_download_mark(int fd, const std::string& mark);
void put_download_mark(const std::string& path, const std::string& mark);

// What the file system holding the path does to names.
bool names_in_utf16(const std::string& path);
bool names_decomposed(const std::string& path);
// A file of that size can live on the descriptor's file system.
bool size_fits_volume(int fd, uint64_t size);
// Extended attributes and the access-control list of `from`, onto `to`.
void copy_extra_metadata(const char* from, const char* to, const struct stat& fromStatus);

// Active processors, 0 when unknown.
int cpu_count();
void raise_fd_limit();

// Quality-of-service classes of worker threads.
constexpr int kThreadClassUserInteractive = 0x21;
constexpr int kThreadClassUserInitiated = 0x19;
constexpr int kThreadClassDefault = 0x15;
constexpr int kThreadClassUtility = 0x11;
constexpr int kThreadClassBackground = 0x09;
constexpr int kThreadClassUnspecified = 0x00;
int thread_class();
// Only the utility and background classes are entered.
void enter_thread_class(int threadClass);

void random_bytes(void* out, size_t length);

// Unicode through the host.
std::string nfc(const std::string& utf8);
std::string nfc_casefold(const std::string& utf8);
// UTF-16 length of the NFD form.
size_t decomposed_units(const std::string& utf8);
bool is_lower_letter(uint32_t codePoint);
bool is_upper_letter(uint32_t codePoint);
std::string preferred_language();
std::vector<std::string> preferred_languages();

// One legacy code page ("CP<n>") to code points. Not copyable.
class CodepageDecoder {
 public:
  explicit CodepageDecoder(int codepage);
  ~CodepageDecoder();
  CodepageDecoder(const CodepageDecoder&) = delete;
  CodepageDecoder& operator=(const CodepageDecoder&) = delete;
  // False when the host has no converter for the page (skip it).
  bool valid() const;
  // 1 or 2 bytes to one code point, or -1.
  int32_t decode(const uint8_t* bytes, size_t count);

 private:
  struct Impl;
  Impl* impl_;
};

// Every step below answers false when the crypto library refuses; nothing is ever
// passed on as if it had worked.
bool pbkdf2_sha1(const void* password, size_t passwordLength, const uint8_t* salt,
                 size_t saltLength, uint32_t rounds, uint8_t* out, size_t outLength);

// Authentication codes compared in constant time.
bool same_code(const uint8_t* a, const uint8_t* b, size_t length);

// Test seam: from now on one step fails on this thread, as a refusing library would
// (None: nothing fails).
enum class CryptoStep : int { None = 0, Pbkdf2, AesKey, AesBlock, HmacInit, HmacUpdate, HmacFinal };
void fail_crypto_step_for_testing(CryptoStep step);

// AES in ECB mode, the block function of the counter-mode ciphers.
class AesEncryptor {
 public:
  AesEncryptor();
  ~AesEncryptor();
  AesEncryptor(const AesEncryptor&) = delete;
  AesEncryptor& operator=(const AesEncryptor&) = delete;
  bool set_key(const uint8_t* key, size_t keyLength);
  // Length is a whole number of 16-byte blocks. On failure out is wiped.
  bool encrypt_blocks(const uint8_t* in, uint8_t* out, size_t length);

 private:
  struct Impl;
  Impl* impl_;
};

class HmacSha1 {
 public:
  HmacSha1();
  ~HmacSha1();
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;
  bool init(const uint8_t* key, size_t keyLength);
  bool update(const uint8_t* data, size_t length);
  // On failure out is zeroed; false then, never a code that could pass for one.
  bool finish(uint8_t out[20]);

 private:
  struct Impl;
  Impl* impl_;
};

// Loads the 7-Zip plug-in library from beside the executable (and the fixed system
// location); never from the working directory or the library search path. Failures of
// existing candidates are appended to `error` as "path: reason; ". nullptr when none loads.
// A candidate not owned by root or the user, or writable by group or others, is passed over.
void* open_sevenzip_library(std::string& libraryPath, std::string& error);
// Test seam: while set, these candidates replace the search list.
void set_sevenzip_candidates_for_test(std::optional<std::vector<std::string>> candidates);

// One codec module of the plug-in library, mapped until exit.
struct CodecModule {
  std::string path;
  void* handle = nullptr;
};
// The "Codecs" folder beside the loaded library (or the test folder while one is set).
std::string sevenzip_codecs_folder(const std::string& libraryPath);
// Every "*.so" of the folder in name order, each loaded as the library is (owner, mode, the
// checked descriptor mapped). A folder that someone else could add files to yields none.
// Refusals are appended to `error` as "path: reason; "; `absent` tells that there is no folder.
std::vector<CodecModule> open_sevenzip_codec_modules(const std::string& folder, std::string& error,
                                                     bool& absent);
// Test seam: while set, this folder replaces the "Codecs" folder beside the library.
void set_sevenzip_codecs_folder_for_test(std::optional<std::string> folder);

}  // namespace tq::platform
