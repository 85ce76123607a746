// The read-only EGG archive: single files, memory images and .volN.egg sets, solid or not,
// with ZipCrypto, WinZip AES or LEA encrypted entries.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tq/alzegg/span_archive.h"
#include "tq/codec/block_decoder.h"
#include "tq/crypto/lea.h"
#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"

namespace tq {

// Record marks.
constexpr uint32_t kEggHead = 0x41474745;  // "EGGA"
constexpr uint32_t kEggFile = 0x0A8590E3;
constexpr uint32_t kEggBlock = 0x02B50C13;
constexpr uint32_t kEggEnd = 0x08E28222;
constexpr uint32_t kEggName = 0x0A8591AC;
constexpr uint32_t kEggComment = 0x04C63672;
constexpr uint32_t kEggWindows = 0x2C86950B;
constexpr uint32_t kEggPosix = 0x1EE922E5;
constexpr uint32_t kEggEncrypt = 0x08D1470F;
constexpr uint32_t kEggEncrypt2 = 0x08D144A8;  // encryption only in the archive header
constexpr uint32_t kEggSolid = 0x24E5A060;
constexpr uint32_t kEggSplit = 0x24F5A262;
constexpr uint32_t kEggDummy = 0x07463307;
constexpr uint32_t kEggFiller = 0xFFFF0000;

bool egg_extra_mark(uint32_t mark);

struct EggBlock {
  uint64_t data_pos = 0;
  uint32_t packed = 0;
  uint32_t unpacked = 0;
  uint32_t crc = 0;
  uint8_t method = 0;
  uint64_t stream_offset = 0;  // solid archives
};

struct EggCrypt {
  uint32_t method = 0xFFFFFFFF;  // until the method byte is read
  uint8_t zip_header[12] = {};
  uint32_t zip_crc = 0;
  uint8_t salt[16] = {};
  uint16_t verifier = 0;
  bool complete = false;
  // AES and LEA: the first 10 bytes of HMAC-SHA1 over the entry's ciphertext, when stored.
  uint8_t code[10] = {};
  bool has_code = false;
};

struct EggEntry {
  uint32_t id = 0;
  uint64_t length = 0;
  std::string raw_name;
  uint8_t name_flags = 0;
  uint16_t locale = 0;
  bool has_parent = false;
  uint32_t parent_id = 0;
  bool has_windows = false;
  uint64_t filetime = 0;
  uint8_t attributes = 0;
  bool has_posix = false;
  uint32_t mode = 0;
  uint64_t mtime = 0;
  int32_t crypt = -1;
  std::vector<EggBlock> blocks;
  uint64_t stream_offset = 0;
  uint64_t size = 0;
  bool folder = false;
  bool link = false;
};

// The decryption state of one item (or of a solid archive's whole stream).
struct EggCipher {
  int kind = 0;  // 0 none, 1 ZipCrypto, 2 WinZip AES, 3 LEA
  ZipCrypto zip;
  WinZipAes aes;
  LeaCtr lea;
  platform::HmacSha1 lea_mac;  // LEA's code, over the ciphertext as for AES
  bool lea_mac_ok = false;

  // False when the password does not fit the stored check.
  bool init(const EggCrypt& crypt, const std::string& password);
  bool decrypt(uint8_t* data, size_t n);
  // Whether an authentication code is kept for this cipher (AES, LEA).
  bool authenticates() const { return kind == 2 || kind == 3; }
  // After every byte of the entry went through decrypt: the code matches the stored one.
  bool code_matches(const EggCrypt& crypt);
};

// Key length in bytes of an LEA method (0 for other methods), and its salt length.
size_t egg_lea_key(uint32_t method);
size_t egg_salt_size(uint32_t method);

// Decodes one block of `avail` packed bytes, counting in `fed` those the decoder took: the
// authentication code also covers the packed bytes it leaves after its stream's end.
DecodeResult run_counted(Decompressor& d, const EggBlock& b, uint64_t avail, const Decompressor::Read& source,
                         const Decompressor::Write& write, uint64_t& fed);
// Reads the packed bytes of a block from `fed` up to `avail` through the cipher, so its
// authentication code covers them too; false at the first failed read.
bool read_rest(const Decompressor::Read& source, uint64_t fed, uint64_t avail);

class EggArchive : public SpanArchive {
 public:
  tq_format format() const override { return TQ_FORMAT_EGG; }
  std::string format_name() const override { return "EGG"; }
  tq_result extract(const std::vector<uint32_t>& indices, ExtractSink& sink, OpEnv& env) override;
  tq_result read_item(uint64_t index, uint64_t limit, OpEnv& env, ItemBytes& bytes,
                      bool& truncated) override;

  tq_result open(const OpenParams& params);
  int32_t solid_crypt() const;
  bool unsupported(const EggEntry& e, std::string& text) const;
  // 0 ready, 3 wrong or missing password, 4 incomplete record.
  int prepare_cipher(uint64_t probe_item, int32_t crypt, const EggBlock* first, const std::string& name,
                     OpEnv& env, EggCipher& cipher, PasswordPick& pick);
  bool verify_block(int32_t crypt, const EggBlock& block, const std::string& password, OpEnv& env);
  uint64_t available(const EggBlock& b) const;
  // A block's packed bytes from its data position on, deciphered when `cipher` is given.
  Decompressor::Read block_source(const EggBlock& b, EggCipher* cipher);
  int64_t scan_file_header(uint64_t from) const;

  std::vector<EggEntry> entries;
  std::vector<EggCrypt> crypts;
  int32_t archive_crypt = -1;
  std::vector<EggBlock> solid_blocks;
  bool solid = false;
  bool multi_volume = false;
  bool damaged = false;
  bool volume_missing = false;
  std::string raw_comment;
  uint8_t comment_flags = 0;

  // Called with the index of every solid block that is decoded (tests count them).
  std::function<void(size_t block)> on_solid_decode;

 private:
  struct VolHead {
    bool valid = false;
    uint32_t header_id = 0, prev_id = 0, next_id = 0;
    bool split = false, solid = false;
    uint64_t data_offset = 0;
  };
  VolHead read_vol_head(int file) const;
  tq_result open_memory();
  tq_result open_volumes(const std::string& path);
  struct Parser;
  tq_result parse();
  void parse_encrypt(HeaderCursor& c, uint64_t p, uint64_t s, EggCrypt& out) const;
  void finish_entries();
  void decode_names(int32_t codepage) override;
  tq_result extract_solid(const std::vector<uint32_t>& files, ExtractSink& sink, OpEnv& env);
  tq_result read_block(Decompressor& d, const EggBlock& b, EggCipher* cipher, OpEnv& env,
                       const ItemBytes& out, const bool& done, bool& crc_failed,
                       const Decompressor::Write& write);
  // What a read into memory walks: an item's own blocks, or a solid stream from the item's
  // first byte on.
  struct BlockRead {
    const std::vector<EggBlock>& blocks;
    uint64_t from;         // the item's first byte in the decoded stream
    uint64_t limit;        // bytes wanted
    bool stop_when_full;   // a decode stops as soon as `limit` bytes are in
    bool solid;            // blocks ending before `from` only move the cipher; decodes are counted
  };
  // The blocks of `plan` into `out`; `stopped` when a decode stopped at the limit.
  tq_result read_blocks(const BlockRead& plan, EggCipher* cipher, OpEnv& env, ItemBytes& out, bool& crc_failed,
                        bool& stopped);
  // Moves `cipher` over `n` packed bytes of a block that is not decoded; with `progress`,
  // a cancel ends it.
  tq_result pass_cipher(const EggBlock& b, uint64_t n, EggCipher& cipher, std::vector<uint8_t>& buffer,
                        const tq_progress* progress);
};

}  // namespace tq
