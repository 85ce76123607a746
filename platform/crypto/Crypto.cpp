#include "platform/crypto/Crypto.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdlib.h>

#include <climits>
#include <mutex>

#include "platform/log/Log.h"

namespace plat {
namespace {

// libcrypto is opened on the first cipher call, not linked: only encrypted archives need it,
// and binding its thousands of symbols would be paid by every process that maps the archiver.
// The name is the library's own soname, found as the loader finds a linked one.
constexpr const char kLibrary[] = "libcrypto.so.3";
const char* g_library = kLibrary;

#define PLAT_CRYPTO_FUNCTIONS(X)                                                                 \
  X(PKCS5_PBKDF2_HMAC) X(EVP_sha1) X(EVP_aes_128_ecb) X(EVP_aes_192_ecb) X(EVP_aes_256_ecb)       \
  X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_EncryptInit_ex) X(EVP_CIPHER_CTX_set_padding) \
  X(EVP_EncryptUpdate) X(EVP_MAC_fetch) X(EVP_MAC_free) X(EVP_MAC_CTX_new) X(EVP_MAC_CTX_free)     \
  X(EVP_MAC_init) X(EVP_MAC_update) X(EVP_MAC_final) X(OSSL_PARAM_construct_utf8_string)          \
  X(OSSL_PARAM_construct_end)

struct Functions {
#define PLAT_CRYPTO_MEMBER(f) decltype(&::f) f = nullptr;
  PLAT_CRYPTO_FUNCTIONS(PLAT_CRYPTO_MEMBER)
#undef PLAT_CRYPTO_MEMBER
};

// Null when the library or one of its functions is missing; every cipher call then fails.
const Functions* Lib() {
  static std::once_flag once;
  static Functions functions;
  static bool usable = false;
  std::call_once(once, [] {
    // Without it every cipher call fails safely; the one line says why, since to the archive
    // that looks like a wrong password.
    static const LogHandle log = LogCreate("com.pellora.engine", "crypto");
    void* handle = dlopen(g_library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      LogInfo(log, "cipher library %s not loaded: %s; encrypted entries cannot be read or written", g_library,
              why ? why : "unknown error");
      return;
    }
    const char* missing = nullptr;
#define PLAT_CRYPTO_RESOLVE(f)                                                 \
  functions.f = reinterpret_cast<decltype(&::f)>(dlsym(handle, #f));            \
  if (!functions.f && !missing) missing = #f;
    PLAT_CRYPTO_FUNCTIONS(PLAT_CRYPTO_RESOLVE)
#undef PLAT_CRYPTO_RESOLVE
    if (missing)
      LogInfo(log, "cipher library %s lacks %s; encrypted entries cannot be read or written", g_library, missing);
    usable = !missing;  // the library stays mapped until exit
  });
  return usable ? &functions : nullptr;
}

}  // namespace

void SetCipherLibraryForTest(const char* soname) { g_library = soname ? soname : kLibrary; }

bool Pbkdf2HmacSha1(const void* password, size_t passwordLength, const uint8_t* salt,
                    size_t saltLength, uint32_t rounds, uint8_t* out, size_t outLength) {
  if (rounds == 0 || rounds > INT_MAX || passwordLength > INT_MAX || saltLength > INT_MAX ||
      outLength > INT_MAX || (outLength != 0 && out == nullptr))
    return false;
  const Functions* lib = Lib();
  if (!lib) return false;
  static const char kEmpty = 0;
  const char* pw = password ? static_cast<const char*>(password) : &kEmpty;
  const unsigned char* s = salt ? salt : reinterpret_cast<const unsigned char*>(&kEmpty);
  return lib->PKCS5_PBKDF2_HMAC(pw, static_cast<int>(passwordLength), s, static_cast<int>(saltLength),
                                static_cast<int>(rounds), lib->EVP_sha1(), static_cast<int>(outLength),
                                out) == 1;
}

AesEcbEncryptor::~AesEcbEncryptor() { Release(); }

void AesEcbEncryptor::Release() {
  if (ctx_) Lib()->EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  ctx_ = nullptr;
}

bool AesEcbEncryptor::SetKey(const uint8_t* key, size_t keyLength) {
  Release();
  if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return false;
  const Functions* lib = Lib();
  if (!lib) return false;
  const EVP_CIPHER* cipher = keyLength == 16   ? lib->EVP_aes_128_ecb()
                             : keyLength == 24 ? lib->EVP_aes_192_ecb()
                                               : lib->EVP_aes_256_ecb();
  // A fresh context per key: OpenSSL 3 carries padding settings across re-initialisation.
  EVP_CIPHER_CTX* ctx = lib->EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  if (lib->EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) != 1 ||
      lib->EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    lib->EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  ctx_ = ctx;
  return true;
}

bool AesEcbEncryptor::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t length) {
  if (!ctx_ || length % 16 != 0) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  while (length > 0) {
    size_t chunk = length > (1u << 30) ? (1u << 30) : length;
    int written = 0;
    if (Lib()->EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(chunk)) != 1 ||
        static_cast<size_t>(written) != chunk)
      return false;
    in += chunk;
    out += chunk;
    length -= chunk;
  }
  return true;
}

HmacSha1::~HmacSha1() { Release(); }

void HmacSha1::Release() {
  // Set only after the library was loaded.
  if (ctx_) Lib()->EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
  if (mac_) Lib()->EVP_MAC_free(static_cast<EVP_MAC*>(mac_));
  ctx_ = nullptr;
  mac_ = nullptr;
}

bool HmacSha1::Init(const uint8_t* key, size_t keyLength) {
  Release();
  const Functions* lib = Lib();
  if (!lib) return false;
  EVP_MAC* mac = lib->EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return false;
  EVP_MAC_CTX* ctx = lib->EVP_MAC_CTX_new(mac);
  if (!ctx) {
    lib->EVP_MAC_free(mac);
    return false;
  }
  mac_ = mac;
  ctx_ = ctx;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {lib->OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         lib->OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  if (lib->EVP_MAC_init(ctx, key && keyLength ? key : &kNoKey, keyLength, params) != 1) {
    Release();
    return false;
  }
  return true;
}

bool HmacSha1::Update(const void* data, size_t length) {
  if (!ctx_) return false;
  if (length == 0) return true;
  return Lib()->EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), static_cast<const unsigned char*>(data),
                        length) == 1;
}

bool HmacSha1::Finish(uint8_t* out) {
  if (!ctx_) return false;
  size_t written = 0;
  bool ok = Lib()->EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out, &written, kDigestSize) == 1 &&
            written == kDigestSize;
  Release();
  return ok;
}

void RandomBytes(void* out, size_t length) {
  if (length) arc4random_buf(out, length);
}

// These two need no library: wiping runs on every archive close, encrypted or not.
bool EqualInConstantTime(const void* a, const void* b, size_t length) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

void WipeMemory(void* data, size_t length) {
  if (!data || !length) return;
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
  // Keeps the stores from being treated as dead even across inlining.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace plat
