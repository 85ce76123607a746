// WinZip AE-1/AE-2 entry encryption: PBKDF2-HMAC-SHA1 keys, AES in counter mode with a
// little-endian counter starting at 1, HMAC-SHA1 over the ciphertext (10-byte code).
// Shared by the ZIP reader and writer and the EGG reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tq/core/platform.h"

namespace tq {

// One entry's cipher state. Key material is wiped when the object is destroyed.
// It fails closed: once a step of the crypto library has failed (or before a successful
// derive) every call answers false, data passed in is wiped rather than left as
// plaintext or XORed with bytes that are not keystream, and no code authenticates.
class WinZipAes {
 public:
  static constexpr size_t kVerifierSize = 2;
  static constexpr size_t kCodeSize = 10;

  WinZipAes();
  ~WinZipAes();
  WinZipAes(const WinZipAes&) = delete;
  WinZipAes& operator=(const WinZipAes&) = delete;

  // Derives the AES key, the HMAC key and the 2-byte verifier from the password and the
  // salt (length by strength); false for a strength other than 1..3, a failed key
  // derivation, a refused key or a MAC that cannot be keyed.
  bool derive(const std::string& password, int strength, const uint8_t* salt, uint8_t* verifier);
  // derive, and true only when the verifier matches the stored one.
  bool init_decrypt(const std::string& password, int strength, const uint8_t* salt,
                    const uint8_t* verifier);
  // Fills salt with fresh random bytes (8, 12 or 16), then derive.
  bool init_encrypt(const std::string& password, int strength, uint8_t* salt, uint8_t* verifier);

  // XORs with the keystream; the result does not depend on how the data is cut. False
  // (and buf wiped) when the object failed or is not keyed.
  bool crypt(uint8_t* buf, size_t len);
  // The MAC sees the ciphertext: before crypt when reading, after it when writing.
  bool decrypt(uint8_t* buf, size_t len);
  bool encrypt(uint8_t* buf, size_t len);
  // Compares the first 10 bytes of the HMAC-SHA1 value with `code` in constant time; false
  // too when anything failed on the way.
  bool finish_check(const uint8_t* code);
  // False (and code zeroed) when anything failed: the entry must not be written then.
  bool finish_mac(uint8_t* code);
  // A step of the crypto library failed since the last successful derive.
  bool failed() const { return failed_; }

 private:
  platform::AesEncryptor encryptor_;
  platform::HmacSha1 mac_;
  uint8_t counter_[16] = {};
  uint8_t keystream_[16] = {};
  uint64_t left_ = 0;
  bool keyed_ = false;
  bool failed_ = false;
};

// Adds 1 to a 16-byte little-endian counter (wraps at 2^128).
void ctr_inc(uint8_t* counter);

// Derives with a temporary state and compares the two verifier bytes; keeps nothing.
bool aes_password_ok(const std::string& password, int strength, const uint8_t* salt,
                     const uint8_t* verifier);

}  // namespace tq
