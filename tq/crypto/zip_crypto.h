// The traditional PKWARE stream cipher of ZIP entries, shared by the ZIP, ALZ and EGG
// readers and the ZIP writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tq {

// Three 32-bit keys; a plain value that is wiped when it goes away.
struct ZipCrypto {
  uint32_t key0 = 0;  // CRC-32 register over the plaintext
  uint32_t key1 = 0;  // linear congruential state
  uint32_t key2 = 0;  // CRC-32 register over key1's top byte; source of the keystream

  ZipCrypto() = default;
  ZipCrypto(const ZipCrypto&) = default;
  ZipCrypto& operator=(const ZipCrypto&) = default;
  ~ZipCrypto();

  // Start values, then every byte of the password as the caller encoded it.
  void init(const std::string& password);
  void update(uint8_t plain);
  uint8_t stream_byte() const;
  void decrypt(uint8_t* buf, size_t len);
  void encrypt(uint8_t* buf, size_t len);
  // Decrypts the 12-byte encryption header in place; the keys advance over it whatever
  // the outcome. True when decrypted byte 11 equals `check`.
  bool check_header(uint8_t* header, uint8_t check);
  // Random bytes 0-10, `check` as byte 11, then encrypted in place (the keys advance).
  void make_header(uint8_t* header, uint8_t check);
};

// The check-byte test of `check_header` on a private copy: changes neither the header nor
// any key state.
bool zipcrypto_password_ok(const std::string& password, const uint8_t* header, uint8_t check);

}  // namespace tq
