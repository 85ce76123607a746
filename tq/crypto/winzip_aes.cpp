/*
 * Derives an entry's cipher key, MAC key and verifier from a password in one PBKDF2 run, then
 * pushes data through AES counter mode while HMAC-SHA1 covers the ciphertext. A successful derive
 * comes first, then decrypt or encrypt calls in stream order, then one finish call, which ends the
 * keyed state. counter_, keystream_ and left_ carry the stream position between calls, so pieces
 * may have any size. failed_ latches a failure after keying until the next derive.
 */
#include "tq/crypto/winzip_aes.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/Crypto.h"

namespace tq {
namespace {

constexpr uint32_t kIterations = 1000;
constexpr size_t kBlock = 16;
constexpr size_t kBatchBlocks = 256;  // 4096 bytes of counters per call into AES

size_t key_length(int strength) {
  switch (strength) {
    case 1:
      return 16;
    case 2:
      return 24;
    case 3:
      return 32;
    default:
      return 0;
  }
}

// 8, 12 or 16 bytes: half the key.
size_t salt_length(int strength) { return key_length(strength) / 2; }

}  // namespace

WinZipAes::WinZipAes() = default;

WinZipAes::~WinZipAes() {
  plat::WipeMemory(counter_, sizeof(counter_));
  plat::WipeMemory(keystream_, sizeof(keystream_));
  left_ = 0;
}

bool WinZipAes::derive(const std::string& password, int strength, const uint8_t* salt,
                       uint8_t* verifier) {
  // Resetting before the strength is checked means a refused derive leaves the object unkeyed, not
  // running on the previous entry's key.
  keyed_ = false;
  failed_ = false;
  std::memset(counter_, 0, sizeof(counter_));
  plat::WipeMemory(keystream_, sizeof(keystream_));
  left_ = 0;
  const size_t k = key_length(strength);
  if (k == 0) return false;
  uint8_t derived[2 * 32 + 2];
  // The output is laid out as k bytes of AES key, k bytes of MAC key and the verifier: strength 1
  // gives k = 16 and n = 34, with the verifier at 32 and 33.
  const size_t n = 2 * k + 2;
  bool ok = platform::pbkdf2_sha1(password.data(), password.size(), salt, salt_length(strength),
                                  kIterations, derived, n);
  if (ok) {
    verifier[0] = derived[2 * k];
    verifier[1] = derived[2 * k + 1];
    ok = encryptor_.set_key(derived, k) && mac_.init(derived + k, k);
  }
  if (ok) {
    counter_[0] = 1;
    keyed_ = true;
  }
  plat::WipeMemory(derived, sizeof(derived));
  return ok;
}

bool WinZipAes::init_decrypt(const std::string& password, int strength, const uint8_t* salt,
                             const uint8_t* verifier) {
  uint8_t got[kVerifierSize];
  // A wrong password passes by chance about once in 65536, so finish_check still has to confirm
  // the entry.
  if (!derive(password, strength, salt, got)) return false;
  // The verifier is public: it only saves a full decode of a wrong password.
  return got[0] == verifier[0] && got[1] == verifier[1];
}

bool WinZipAes::init_encrypt(const std::string& password, int strength, uint8_t* salt,
                             uint8_t* verifier) {
  // A strength outside 1..3 still fills 16 bytes before derive refuses it.
  const size_t saltLength = strength == 1 ? 8 : strength == 2 ? 12 : 16;
  platform::random_bytes(salt, saltLength);
  return derive(password, strength, salt, verifier);
}

bool WinZipAes::crypt(uint8_t* buf, size_t len) {
  uint8_t* const start = buf;
  const size_t total = len;
  // Nothing of the call stays readable: neither plaintext about to be written out nor
  // data XORed with whatever a failed block call left behind.
  auto fail = [&] {
    failed_ = true;
    plat::WipeMemory(start, total);
    plat::WipeMemory(keystream_, sizeof(keystream_));
    left_ = 0;
    return false;
  };
  if (!keyed_ || failed_) return fail();
  // Use up the block a former call left unfinished: left_ = 6 resumes at keystream_[10]. Fresh
  // counters are then taken only on a block boundary.
  while (left_ > 0 && len > 0) {
    *buf++ ^= keystream_[kBlock - left_];
    --left_;
    --len;
  }
  if (len >= kBlock) {
    uint8_t counters[kBatchBlocks * kBlock];
    uint8_t stream[kBatchBlocks * kBlock];
    size_t used = 0;
    while (len >= kBlock) {
      // A len of 5000 goes as 256 blocks (4096 bytes), then 56 (896), and leaves 8 bytes for the
      // tail below.
      const size_t blocks = std::min(len / kBlock, kBatchBlocks);
      for (size_t b = 0; b < blocks; ++b) {
        std::memcpy(counters + b * kBlock, counter_, kBlock);
        ctr_inc(counter_);
      }
      const size_t bytes = blocks * kBlock;
      used = std::max(used, bytes);
      if (!encryptor_.encrypt_blocks(counters, stream, bytes)) {
        plat::WipeMemory(stream, used);
        return fail();
      }
      for (size_t i = 0; i < bytes; ++i) buf[i] ^= stream[i];
      buf += bytes;
      len -= bytes;
    }
    plat::WipeMemory(stream, used);
  }
  if (len > 0) {
    uint8_t block[kBlock];
    std::memcpy(block, counter_, kBlock);
    ctr_inc(counter_);
    if (!encryptor_.encrypt_blocks(block, keystream_, kBlock)) return fail();
    for (size_t i = 0; i < len; ++i) buf[i] ^= keystream_[i];
    left_ = kBlock - len;
  }
  return true;
}

bool WinZipAes::decrypt(uint8_t* buf, size_t len) {
  // The MAC must read the ciphertext before crypt overwrites it in place; a failed update sets
  // failed_, which makes crypt wipe buf and answer false.
  if (keyed_ && !failed_ && !mac_.update(buf, len)) failed_ = true;
  return crypt(buf, len);
}

bool WinZipAes::encrypt(uint8_t* buf, size_t len) {
  if (!crypt(buf, len)) return false;
  if (mac_.update(buf, len)) return true;
  failed_ = true;
  plat::WipeMemory(buf, len);
  return false;
}

bool WinZipAes::finish_check(const uint8_t* code) {
  uint8_t full[20];
  const bool finished = keyed_ && !failed_ && mac_.finish(full);
  // full holds a MAC only when finish succeeded, so the comparison is skipped otherwise.
  const bool same = finished && platform::same_code(full, code, kCodeSize);
  plat::WipeMemory(full, sizeof(full));
  if (!finished) failed_ = true;
  keyed_ = false;  // the MAC is spent; a new entry derives again
  return same;
}

bool WinZipAes::finish_mac(uint8_t* code) {
  uint8_t full[20];
  const bool finished = keyed_ && !failed_ && mac_.finish(full);
  if (finished)
    std::memcpy(code, full, kCodeSize);
  else
    std::memset(code, 0, kCodeSize);
  plat::WipeMemory(full, sizeof(full));
  if (!finished) failed_ = true;
  keyed_ = false;
  return finished;
}

void ctr_inc(uint8_t* counter) {
  for (size_t i = 0; i < kBlock; ++i) {
    // Only a byte that wraps to 0 carries on: FF 00 becomes 00 01.
    if (++counter[i] != 0) break;
  }
}

bool aes_password_ok(const std::string& password, int strength, const uint8_t* salt,
                     const uint8_t* verifier) {
  WinZipAes probe;
  return probe.init_decrypt(password, strength, salt, verifier);
}

}  // namespace tq
