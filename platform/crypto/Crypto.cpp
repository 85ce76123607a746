#include "platform/crypto/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdlib.h>

#include <climits>

namespace plat {

bool Pbkdf2HmacSha1(const void* password, size_t passwordLength, const uint8_t* salt,
                    size_t saltLength, uint32_t rounds, uint8_t* out, size_t outLength) {
  if (rounds == 0 || rounds > INT_MAX || passwordLength > INT_MAX || saltLength > INT_MAX ||
      outLength > INT_MAX || (outLength != 0 && out == nullptr))
    return false;
  static const char kEmpty = 0;
  const char* pw = password ? static_cast<const char*>(password) : &kEmpty;
  const unsigned char* s = salt ? salt : reinterpret_cast<const unsigned char*>(&kEmpty);
  return PKCS5_PBKDF2_HMAC(pw, static_cast<int>(passwordLength), s, static_cast<int>(saltLength),
                           static_cast<int>(rounds), EVP_sha1(), static_cast<int>(outLength),
                           out) == 1;
}

AesEcbEncryptor::~AesEcbEncryptor() { Release(); }

void AesEcbEncryptor::Release() {
  if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  ctx_ = nullptr;
}

bool AesEcbEncryptor::SetKey(const uint8_t* key, size_t keyLength) {
  Release();
  const EVP_CIPHER* cipher = nullptr;
  switch (keyLength) {
    case 16: cipher = EVP_aes_128_ecb(); break;
    case 24: cipher = EVP_aes_192_ecb(); break;
    case 32: cipher = EVP_aes_256_ecb(); break;
    default: return false;
  }
  if (!key) return false;
  // A fresh context per key: OpenSSL 3 carries padding settings across re-initialisation.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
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
    if (EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(chunk)) != 1 ||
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
  if (ctx_) EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
  if (mac_) EVP_MAC_free(static_cast<EVP_MAC*>(mac_));
  ctx_ = nullptr;
  mac_ = nullptr;
}

bool HmacSha1::Init(const uint8_t* key, size_t keyLength) {
  Release();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) {
    EVP_MAC_free(mac);
    return false;
  }
  mac_ = mac;
  ctx_ = ctx;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  if (EVP_MAC_init(ctx, key && keyLength ? key : &kNoKey, keyLength, params) != 1) {
    Release();
    return false;
  }
  return true;
}

bool HmacSha1::Update(const void* data, size_t length) {
  if (!ctx_) return false;
  if (length == 0) return true;
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), static_cast<const unsigned char*>(data),
                        length) == 1;
}

bool HmacSha1::Finish(uint8_t* out) {
  if (!ctx_) return false;
  size_t written = 0;
  bool ok = EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out, &written, kDigestSize) == 1 &&
            written == kDigestSize;
  Release();
  return ok;
}

void RandomBytes(void* out, size_t length) {
  if (length) arc4random_buf(out, length);
}

bool EqualInConstantTime(const void* a, const void* b, size_t length) {
  return length == 0 || CRYPTO_memcmp(a, b, length) == 0;
}

void WipeMemory(void* data, size_t length) {
  if (data && length) OPENSSL_cleanse(data, length);
}

}  // namespace plat
