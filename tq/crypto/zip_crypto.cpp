/*
 * Expands a password into three chained 32-bit registers, XORs each data byte with a byte drawn
 * from them and feeds the plaintext back in. init comes first, then the 12-byte header, then the
 * data in order, because the registers depend on all plaintext so far. The bulk loops run on a
 * local Keys copy, which is stored back and then wiped.
 */
#include "tq/crypto/zip_crypto.h"

#include <zlib.h>

#include <cstring>

#include "platform/crypto/Crypto.h"
#include "tq/core/platform.h"

namespace tq {
namespace {

constexpr uint32_t kKey0Start = 0x12345678u;
constexpr uint32_t kKey1Start = 0x23456789u;
constexpr uint32_t kKey2Start = 0x34567890u;
constexpr size_t kHeaderSize = 12;

// zlib's reflected CRC-32 table; the cipher's CRC step has no pre- or post-inversion.
const z_crc_t* crc_table() {
  static const z_crc_t* table = get_crc_table();
  return table;
}

struct Keys {
  uint32_t k0, k1, k2;
  const z_crc_t* t;

  // Order matters: k1 takes the low byte of the new k0, and k2 the top byte of the new k1.
  void update(uint8_t plain) {
    k0 = (k0 >> 8) ^ t[(k0 ^ plain) & 0xFF];
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1u;
    k2 = (k2 >> 8) ^ t[(k2 ^ (k1 >> 24)) & 0xFF];
  }
  uint8_t stream_byte() const {
    // k2 = 0x1234 gives t16 = 0x1236, and 0x1236 * 0x1237 = 0x14BB59A yields 0xB5.
    uint32_t t16 = (k2 | 2u) & 0xFFFFu;
    return static_cast<uint8_t>(((t16 * (t16 ^ 1u)) >> 8) & 0xFF);
  }
};

Keys load(const ZipCrypto& c) { return Keys{c.key0, c.key1, c.key2, crc_table()}; }
void store(ZipCrypto& c, const Keys& k) {
  c.key0 = k.k0;
  c.key1 = k.k1;
  c.key2 = k.k2;
}
void wipe(Keys& k) { plat::WipeMemory(&k, sizeof(k)); }

}  // namespace

ZipCrypto::~ZipCrypto() { plat::WipeMemory(this, sizeof(*this)); }

void ZipCrypto::init(const std::string& password) {
  Keys k{kKey0Start, kKey1Start, kKey2Start, crc_table()};
  for (unsigned char ch : password) k.update(ch);
  store(*this, k);
  wipe(k);
}

void ZipCrypto::update(uint8_t plain) {
  Keys k = load(*this);
  k.update(plain);
  store(*this, k);
}

uint8_t ZipCrypto::stream_byte() const { return load(*this).stream_byte(); }

void ZipCrypto::decrypt(uint8_t* buf, size_t len) {
  Keys k = load(*this);
  for (size_t i = 0; i < len; ++i) {
    uint8_t plain = buf[i] ^ k.stream_byte();
    buf[i] = plain;
    k.update(plain);
  }
  store(*this, k);
  wipe(k);
}

void ZipCrypto::encrypt(uint8_t* buf, size_t len) {
  Keys k = load(*this);
  for (size_t i = 0; i < len; ++i) {
    // Kept before the XOR overwrites it, since the registers advance on plaintext in both
    // directions.
    uint8_t plain = buf[i];
    buf[i] = plain ^ k.stream_byte();
    k.update(plain);
  }
  store(*this, k);
  wipe(k);
}

bool ZipCrypto::check_header(uint8_t* header, uint8_t check) {
  decrypt(header, kHeaderSize);
  // One byte is compared, so about 1 wrong password in 256 passes.
  return header[kHeaderSize - 1] == check;
}

void ZipCrypto::make_header(uint8_t* header, uint8_t check) {
  platform::random_bytes(header, kHeaderSize - 1);
  header[kHeaderSize - 1] = check;
  encrypt(header, kHeaderSize);
}

bool zipcrypto_password_ok(const std::string& password, const uint8_t* header, uint8_t check) {
  uint8_t copy[kHeaderSize];
  std::memcpy(copy, header, kHeaderSize);
  ZipCrypto c;
  c.init(password);
  bool ok = c.check_header(copy, check);
  plat::WipeMemory(copy, sizeof(copy));
  return ok;
}

}  // namespace tq
