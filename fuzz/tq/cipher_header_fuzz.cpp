// The password checks on entry headers read from an archive: ZipCrypto's 12-byte header,
// WinZip AES's salt and verifier, and LEA counter mode over the header bytes.
// Input: a selector (low two bits: the cipher; the rest: strength or key length), a password length, the password, then the header bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tq/crypto/lea.h"
#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0];
  const size_t plen = data[1] % 33;
  if (size < 2 + plen) return 0;
  const std::string password(reinterpret_cast<const char*>(data + 2), plen);
  std::vector<uint8_t> header(data + 2 + plen, data + size);
  switch (which & 3) {
    case 0: {
      if (header.size() < 13) return 0;
      (void)tq::zipcrypto_password_ok(password, header.data(), header[12]);
      tq::ZipCrypto keys;
      keys.init(password);
      (void)keys.check_header(header.data(), header[12]);
      keys.decrypt(header.data() + 13, header.size() - 13);
      break;
    }
    case 1: {
      // Strength from the file; only 1..3 are valid. Salt 8/12/16 bytes, then the verifier.
      const int strength = (which >> 2) % 5;
      if (header.size() < 18) return 0;
      (void)tq::aes_password_ok(password, strength, header.data(), header.data() + 16);
      tq::WinZipAes aes;
      if (aes.init_decrypt(password, strength, header.data(), header.data() + 16)) {
        (void)aes.decrypt(header.data() + 18, header.size() - 18);
        if (header.size() >= 28) (void)aes.finish_check(header.data() + header.size() - 10);
      }
      break;
    }
    default: {
      tq::LeaCtr ctr;
      const size_t keyLen = (which >> 2) % 40;
      if (header.size() < keyLen) return 0;
      if (ctr.init(header.data(), keyLen)) ctr.crypt(header.data() + keyLen, header.size() - keyLen);
      uint8_t out[16];
      uint8_t block[16] = {};
      if (!header.empty()) std::memcpy(block, header.data(), std::min<size_t>(16, header.size()));
      (void)tq::lea_encrypt_block(header.data(), keyLen, block, out);
      break;
    }
  }
  return 0;
}
