// Test-side EGG writer (no tool here writes EGG): archive, file and block headers, extra
// fields, solid streams, ZipCrypto, WinZip AES and LEA records and volume sets, built from
// the format's tables on their own, apart from the reader.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace eggtest {

using Bytes = std::vector<uint8_t>;

// Marks.
constexpr uint32_t kHead = 0x41474745, kFile = 0x0A8590E3, kBlock = 0x02B50C13, kEnd = 0x08E28222,
                   kName = 0x0A8591AC, kComment = 0x04C63672, kWindows = 0x2C86950B, kPosix = 0x1EE922E5,
                   kEncrypt = 0x08D1470F, kSolid = 0x24E5A060, kSplit = 0x24F5A262;

struct Crypt {
  int method = -1;  // -1 none; 0 ZipCrypto, 1 AES-128, 2 AES-256, 5/16 LEA-128, 6/32 LEA-256; others as given
  std::string password;
  bool size_counts_head = false;  // the frame's size also counts its own 7-byte head
  bool cut = false;               // the record stops after its method byte
  bool wrong_code = false;        // AES, LEA: the authentication code does not fit the data
};

struct File {
  uint32_t id = 0;
  std::string name;
  std::optional<uint16_t> locale;  // name frame flag 0x08 (legacy code page)
  std::optional<uint32_t> parent;  // name frame flag 0x10
  Bytes content;
  uint8_t method = 1;   // 0 store, 1 Deflate, 2 bzip2; others store the content as it is
  size_t block = 0;     // content bytes per block; 0 one block (none for empty content)
  bool no_blocks = false;
  std::optional<uint8_t> windows_attributes;
  uint64_t filetime = 0;
  std::optional<uint32_t> posix_mode;
  uint64_t mtime = 1700000000;
  std::optional<uint64_t> length;  // the file header's length field
  std::optional<uint32_t> crc;     // every block's CRC field
  std::optional<uint32_t> packed_field;
  Crypt crypt;
  Bytes garbage_after;  // raw bytes after the file's blocks
};

struct Archive {
  std::vector<File> files;
  bool solid = false;
  size_t solid_block = 0;  // stream bytes per solid block; 0 one block
  uint8_t solid_method = 1;
  Crypt crypt;  // the archive header's record (solid archives encrypt the stream with it)
  Bytes comment;
  uint8_t comment_flags = 0;
  bool end = true;  // the final end mark
  Bytes trailing;   // after the final end mark
};

// The archive header (with its extra fields and end mark), and the rest of the stream.
Bytes Head(const Archive& a, std::optional<std::pair<uint32_t, uint32_t>> split = std::nullopt, uint32_t id = 1);
Bytes Body(const Archive& a);
Bytes Build(const Archive& a);

// The stream after the first archive header in pieces, each behind an archive header whose
// split field names the previous and next volume (0 for the last).
std::vector<Bytes> Split(const Archive& a, size_t piece);

// The payload of an encryption record and the cipher state it leaves for the data.
struct Encryptor {
  explicit Encryptor(const Crypt& c, uint32_t check = 0);
  ~Encryptor();
  Bytes record;  // the frame payload
  void Encrypt(uint8_t* data, size_t n);
  // AES and LEA: the record's 10-byte authentication code, HMAC-SHA1 with the derived MAC
  // key over all the ciphertext Encrypt made, and where it sits in `record` (0: none).
  Bytes Code() const;
  size_t code_at = 0;

 private:
  struct State;
  State* s;
};

void WriteFile(const std::string& path, const Bytes& data);

}  // namespace eggtest
