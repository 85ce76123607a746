// Cryptographic primitives the archive ciphers build on: PBKDF2 with HMAC-SHA1,
// AES block encryption in ECB mode (the counter-mode keystream is built on top), HMAC-SHA1
// and strong random bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

// PBKDF2 (RFC 8018) with HMAC-SHA1; false when the library refuses (e.g. 0 rounds).
bool Pbkdf2HmacSha1(const void* password, size_t passwordLength, const uint8_t* salt,
                    size_t saltLength, uint32_t rounds, uint8_t* out, size_t outLength);

// One AES key in ECB mode without padding. Empty until SetKey succeeds.
class AesEcbEncryptor {
 public:
  AesEcbEncryptor() = default;
  ~AesEcbEncryptor();
  AesEcbEncryptor(const AesEcbEncryptor&) = delete;
  AesEcbEncryptor& operator=(const AesEcbEncryptor&) = delete;

  // Releases any earlier key first; key length 16, 24 or 32. False leaves it empty.
  bool SetKey(const uint8_t* key, size_t keyLength);
  bool HasKey() const { return ctx_ != nullptr; }
  // Encrypts whole 16-byte blocks; false when no key is set or the length is not whole blocks.
  bool EncryptBlocks(const uint8_t* in, uint8_t* out, size_t length);

 private:
  void Release();
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX, a fresh one per key
};

// HMAC-SHA1 in three steps. Init may be called again to start over with another key.
class HmacSha1 {
 public:
  static constexpr size_t kDigestSize = 20;
  HmacSha1() = default;
  ~HmacSha1();
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  bool Init(const uint8_t* key, size_t keyLength);
  bool Update(const void* data, size_t length);
  // Writes 20 bytes; the context must be Init-ed again before the next use.
  bool Finish(uint8_t* out);

 private:
  void Release();
  void* mac_ = nullptr;  // EVP_MAC
  void* ctx_ = nullptr;  // EVP_MAC_CTX
};

// Cryptographically strong random bytes; cannot fail.
void RandomBytes(void* out, size_t length);

// Equality of two secrets (authentication codes) in time that does not depend on where
// they first differ.
bool EqualInConstantTime(const void* a, const void* b, size_t length);

// Overwrites memory so that the compiler cannot drop the store (secrets being freed).
void WipeMemory(void* data, size_t length);

// Test seam: the library name opened on the first cipher call (null: the system's). Takes
// effect only before that call.
void SetCipherLibraryForTest(const char* soname);

}  // namespace plat
