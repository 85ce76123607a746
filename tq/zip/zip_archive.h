// The archiver's own ZIP reader: the on-disk records, one central-directory entry as the
// reader keeps it, and the archive object over a file, its split volumes or a memory image.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tq/core/volume_reader.h"
#include "tq/ops/archive.h"

namespace tq {

// Record signatures.
constexpr uint32_t kZipLocalSig = 0x04034B50;
constexpr uint32_t kZipCentralSig = 0x02014B50;
constexpr uint32_t kZipEndSig = 0x06054B50;
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kZipDescriptorSig = 0x08074B50;  // also a split mark at offset 0
constexpr uint32_t kZipSplitMarkPk00 = 0x30304B50;  // "PK00"

constexpr size_t kZipLocalSize = 30;
constexpr size_t kZipCentralSize = 46;
constexpr size_t kZipEndSize = 22;
constexpr size_t kZip64EndReadSize = 56;
constexpr size_t kZip64LocatorSize = 20;

// Extra field ids.
constexpr uint16_t kZipExtraZip64 = 0x0001;
constexpr uint16_t kZipExtraNtfs = 0x000A;
constexpr uint16_t kZipExtraUnixPk = 0x000D;
constexpr uint16_t kZipExtraUnixOld = 0x5855;
constexpr uint16_t kZipExtraTime = 0x5455;
constexpr uint16_t kZipExtraAes = 0x9901;
constexpr uint16_t kZipExtraUnicodePath = 0x7075;

// Methods and general-purpose flags.
constexpr uint16_t kZipStore = 0;
constexpr uint16_t kZipDeflate = 8;
constexpr uint16_t kZipAes = 99;
constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagDescriptor = 0x0008;
constexpr uint16_t kZipFlagStrong = 0x0040;
constexpr uint16_t kZipFlagUtf8 = 0x0800;

// Entries above this (packed or unpacked) are big: streamed, and tried on their start only.
constexpr uint64_t kZipSmallLimit = 0x400000;

struct ZipEntry {
  std::string name;     // raw name bytes
  std::string extra;    // every extra field but ZIP64, with its header, in stored order
  std::string comment;  // raw entry comment
  uint16_t made_by = 0;
  uint16_t needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dos_time = 0;  // time in the low 16 bits, date in the high 16 bits
  uint32_t crc = 0;
  uint64_t packed_size = 0;
  uint64_t size = 0;
  uint64_t header_offset = 0;  // absolute, in the volume reader's address space
  uint32_t external_attrs = 0;
  uint16_t internal_attrs = 0;
  int64_t mtime = INT64_MIN;
  uint16_t aes_version = 0;
  uint8_t aes_strength = 0;
  uint16_t aes_method = 0;
  bool is_dir = false;
  bool size32 = true;
  bool packed32 = true;
  bool offset32 = true;
  bool overlaps = false;

  bool unix_host() const { return (made_by & 0xEF00) == 0x0300; }
  bool encrypted() const { return (flags & kZipFlagEncrypted) != 0; }
  bool is_aes() const { return method == kZipAes; }
  // AE-2 entries carry no CRC; their authentication code stands for it.
  bool crc_known() const { return !(method == kZipAes && aes_version == 2); }
  uint16_t real_method() const { return method == kZipAes ? aes_method : method; }
  // WinZip AES salt length by strength.
  size_t aes_salt_size() const { return aes_strength == 1 ? 8 : aes_strength == 2 ? 12 : 16; }
  // The byte the last byte of a traditional encryption header must decrypt to.
  uint8_t check_byte() const {
    return (flags & kZipFlagDescriptor) ? static_cast<uint8_t>(dos_time >> 8)
                                        : static_cast<uint8_t>(crc >> 24);
  }
};

// Whether this reader decodes the entry itself (Store or Deflate, plain or encrypted).
bool zip_method_supported(const ZipEntry& entry);
const char* zip_method_name(uint16_t method);

class ZipArchive : public Archive {
 public:
  ZipArchive() = default;
  ~ZipArchive() override = default;

  tq_result open(const OpenParams& params);
  // Rebuilds the reader, flags, entries and items from the file as it now is.
  tq_result reopen();

  tq_format format() const override { return TQ_FORMAT_ZIP; }
  std::string format_name() const override { return "ZIP"; }
  std::vector<std::string> volume_paths() const override;
  tq_result set_codepage(int32_t cp) override;
  tq_result extract(const std::vector<uint32_t>& indices, ExtractSink& sink,
                    OpEnv& env) override;
  tq_result read_item(uint64_t index, uint64_t limit, OpEnv& env, ItemBytes& bytes,
                      bool& truncated) override;
  // An entry of a method the own inflater lacks (LZMA, BZip2, Deflate64, ...), decoded by
  // the 7-Zip plug-in into memory, as extraction does.
  tq_result read_with_sevenzip(uint64_t index, uint64_t limit, OpEnv& env, ItemBytes& bytes,
                               bool& truncated);

  // The bytes of one entry from its local header through its data descriptor.
  bool entry_span(size_t index, uint64_t& start, uint64_t& length) const;
  // Where an entry's data begins (after the local header's name and extra fields); false
  // when the local header is unreadable or has no signature.
  bool data_start(size_t index, uint64_t& start) const;
  // Whether the local header carries the central record's name. Only the central name is
  // used, but another tool reading the local one would see a different file.
  bool local_name_matches(size_t index) const;

  // Names, comment and items from the raw directory in the given code page.
  void decode_names(int32_t cp);

  // Passwords. Answers of the trials: 1 right, 0 wrong, -1 cannot tell.
  std::vector<std::string> password_forms(const std::string& password) const;
  bool password_matches(size_t index, const std::string& bytes) const;
  int password_decodes(size_t index, const std::string& bytes) const;
  int password_evidence(const std::string& bytes) const;
  // The 7-Zip backend tests the item with this password: 0 clean, else 3.
  tq_result check_with_7zip(size_t index, const std::string& bytes, OpEnv& env, bool& cancelled);
  // Whether a known password is right for the entry, by the cheapest test that can tell.
  bool password_confirmed(size_t index, const std::string& bytes, OpEnv& env);
  // The password bytes that unlock the entry: 0, 1 cancelled, 4 none, 12 cannot read.
  tq_result find_password(size_t index, OpEnv& env, std::string& out);

  // Rewriting: the whole archive is written anew and replaces the file when all went well.
  tq_result add(const std::vector<std::string>& inputs, const std::string& folder,
                const tq_create_options& options, OpEnv& env) override;
  tq_result remove(const std::vector<uint32_t>& indices, OpEnv& env) override;
  // The cheapest encrypted entry a password can be proven on, or -1.
  int64_t smallest_locked() const;
  // The password and tq_encryption of the existing encrypted entries: 0, 7 none to test, or
  // what the password search gave.
  tq_result archive_password(OpEnv& env, std::string& password, uint32_t& encryption);
  // The byte form of a non-ASCII password the existing entries were encrypted with; empty
  // when none applies.
  std::string known_password_bytes(const std::string& password, OpEnv& env);

  std::unique_ptr<VolumeReader> reader;
  std::vector<ZipEntry> entries;
  std::string raw_comment;
  int32_t requested_codepage = 0;
  bool offsets_repaired = false;

 private:
  tq_result parse();
  void repair_wrapped(uint64_t dir_start);
  void mark_overlaps();
};

// Opens a ZIP archive; on 0 the new archive replaces what `out` held, else `out` stays.
tq_result open_zip(const OpenParams& params, std::unique_ptr<Archive>& out);

}  // namespace tq
