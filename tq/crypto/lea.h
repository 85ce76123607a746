// The LEA block cipher (128-bit blocks; 128-, 192- and 256-bit keys) and the counter
// mode EGG archives encrypt entries with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// The expanded key: six round keys per round, round after round.
struct LeaKey {
  uint32_t rk[192];
  uint32_t rounds;  // 24, 28 or 32
};

// Nothing happens for a null pointer or a length other than 16, 24 or 32.
void lea_set_key(LeaKey* key, const uint8_t* mk, uint32_t length);
void lea_encrypt(uint8_t* out, const uint8_t* in, const LeaKey* key);
void lea_decrypt(uint8_t* out, const uint8_t* in, const LeaKey* key);

namespace tq {

// Adds 1 to a 16-byte big-endian counter (wraps at 2^128).
void ctr_inc_be(uint8_t* counter);

// Encrypts one block with a key expanded on the spot; false (out untouched) for a key
// length other than 16, 24 or 32.
bool lea_encrypt_block(const uint8_t* key, size_t keyLength, const uint8_t* in, uint8_t* out);

// LEA in counter mode, the counter starting at zero and counting big-endian. The state
// lives on the heap and is wiped before it is freed.
class LeaCtr {
 public:
  LeaCtr();
  ~LeaCtr();
  LeaCtr(const LeaCtr&) = delete;
  LeaCtr& operator=(const LeaCtr&) = delete;

  // False, with the state untouched, unless length is 16, 24 or 32; a second init restarts
  // the stream.
  bool init(const uint8_t* key, size_t length);
  // XORs with the keystream (both directions); does nothing before a successful init.
  void crypt(uint8_t* buf, size_t length);

 private:
  struct State;
  struct Wipe {
    void operator()(State* s) const;
  };
  std::unique_ptr<State, Wipe> state_;
};

}  // namespace tq
