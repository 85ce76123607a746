/*
 * Writes a ZIP archive front to back through a VolumeWriter and keeps one CdRec per entry for the
 * central directory. A streamed entry runs through begin_stream, then stream_input or
 * stream_input_piece for the plain bytes and stream_output for the packed ones, then end_stream
 * and append_record. Folders use fill_record and write_folder_header, while copy_entry moves an
 * entry of another archive and adds its record itself. The current entry lives in record_, zip64_
 * and stream_, so streamed entries cannot overlap. The finish method comes last, as it turns the
 * collected records into the directory and end records.
 */
#include "tq/zip/zip_writer.h"

#include <algorithm>

#include "tq/core/checksum.h"
#include "tq/core/time_convert.h"
#include "tq/core/unicode.h"
#include "tq/core/volume_writer.h"
#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/zip/zip_archive.h"

namespace tq {
namespace {

constexpr uint16_t kMadeBy = 0x033F;  // Unix, version 6.3
constexpr size_t kLimit16 = 0xFFFF;
constexpr size_t kDirBuffer = 1048576;
constexpr size_t kCopyBuffer = 4194304;

// FILETIME bounds in Unix seconds: 0 and 9,223,372,036,850,000,000 ticks.
constexpr int64_t kFiletimeMinSec = -11644473600;
constexpr int64_t kFiletimeMaxSec = 910692730085;
// The Unix epoch as a FILETIME, in 100 ns ticks since 1601.
constexpr uint64_t kFiletimeEpoch = 116444736000000000ULL;

// Caps the value instead of cutting off high bits: 5 GiB becomes 0xFFFFFFFF, the mark that sends a
// reader to the ZIP64 field.
uint32_t low32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFF)); }

void append(std::vector<uint8_t>& out, const std::string& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Builds the extra field that holds the modification time. Seconds from 1 to 0x7FFFFFFF fit the
// short Unix field; zero, negative and later times take the NTFS one.
std::string time_field(int64_t mtime) {
  std::vector<uint8_t> f;
  f.reserve(36);
  if (mtime >= 1 && mtime <= 0x7FFFFFFF) {
    put16(f, kZipExtraTime);
    // Five bytes follow: a flag byte saying that only the modification time is present, and the
    // seconds.
    put16(f, 5);
    f.push_back(1);
    put32(f, static_cast<uint32_t>(mtime));
  } else {
    // Clamping keeps the tick arithmetic within int64_t. The lower bound gives exactly 0 ticks.
    const int64_t t = std::clamp(mtime, kFiletimeMinSec, kFiletimeMaxSec);
    const uint64_t ft = static_cast<uint64_t>(t * 10000000 + static_cast<int64_t>(kFiletimeEpoch));
    put16(f, kZipExtraNtfs);
    // 32 is 4 reserved bytes, 4 for the attribute's tag and size, and 24 for three times.
    put16(f, 32);
    put32(f, 0);
    put16(f, 1);
    put16(f, 24);
    // Modification, access and creation time all get the same value, as only one is known here.
    for (int i = 0; i < 3; ++i) put64(f, ft);
  }
  return std::string(f.begin(), f.end());
}

}  // namespace

// Stores the low byte first whatever the host's byte order, as ZIP requires; put32 and put64 build
// on this.
void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value));
  put16(out, static_cast<uint16_t>(value >> 16));
}

void put64(std::vector<uint8_t>& out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}

// State of the entry being streamed. The size and crc members describe the plain input, while
// packed counts the stored bytes, including salt, verifier, encryption header and authentication
// code.
struct ZipWriter::Stream {
  WinZipAes aes;
  ZipCrypto zip_crypto;
  uint64_t packed = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
};

ZipWriter::ZipWriter(VolumeWriter& writer, const ZipWriteOptions& options, OpEnv& env)
    : writer_(writer),
      level_(options.level),
      password_(options.password),
      encryption_(options.encryption),
      threads_(options.threads),
      comment_(options.comment),
      env_(env) {
  // Without a password the encryption option selects no cipher.
  if (encryption_ != 0 && !password_.empty()) {
    // 2 ZipCrypto, 3 AES-128, 4 AES-192, anything else AES-256.
    cipher_ = encryption_ == 2 ? ZipCipher::ZipCrypto : ZipCipher::Aes;
    strength_ = encryption_ == 2 ? 0 : encryption_ == 3 ? 1 : encryption_ == 4 ? 2 : 3;
  }
}

ZipWriteOptions::~ZipWriteOptions() { wipe_string(password); }

ZipWriter::~ZipWriter() { wipe_string(password_); }

// Starts a fresh record for one entry. It must run right before the local header is written,
// because the current position is kept as the header's offset.
void ZipWriter::fill_record(const InputEntry& input, int64_t mtime, uint32_t mode) {
  record_ = CdRec();
  record_is_dir_ = input.is_dir;
  zip64_ = false;
  record_.name = input.archive_name;
  if (input.is_dir) record_.name += '/';
  // The flag is set only for names that need it; a name that is not valid UTF-8 is stored as it
  // is, without the flag.
  if (!is_ascii(record_.name) && is_valid_utf8(record_.name)) record_.flags = kZipFlagUtf8;
  record_.dos_time = unix_to_dos(mtime);
  // The Unix mode fills the high half and DOS attributes the low one: 0x10 for a folder, 0x01 when
  // the owner may not write. A folder with mode 040755 gives 0x41ED0010.
  record_.external_attrs = (mode << 16) | (input.is_dir ? 0x10 : 0) | ((mode & 0200) ? 0 : 0x01);
  record_.extra = time_field(mtime);
  record_.header_offset = writer_.position();
}

// Folders are stored without data and are never encrypted, even when the writer has a password.
bool ZipWriter::write_folder_header() {
  record_.needed = 20;
  record_.method = 0;
  std::vector<uint8_t> h;
  h.reserve(30 + record_.name.size() + record_.extra.size());
  put32(h, kZipLocalSig);
  put16(h, 20);
  put16(h, record_.flags);
  put16(h, 0);
  put32(h, record_.dos_time);
  // Zeros for the CRC and both sizes.
  h.resize(h.size() + 12, 0);
  put16(h, static_cast<uint16_t>(record_.name.size()));
  put16(h, static_cast<uint16_t>(record_.extra.size()));
  append(h, record_.name);
  append(h, record_.extra);
  return writer_.write(h.data(), h.size());
}

// When known is false, the CRC and sizes are written as placeholders for end_stream to settle.
bool ZipWriter::write_local_header(uint16_t method, uint32_t crc, uint64_t packed, uint64_t size,
                                   bool known) {
  const bool aes = encrypted() && cipher_ == ZipCipher::Aes;
  // AES takes over the method slot, so the real compression method goes into the AES extra field.
  record_.method = aes ? kZipAes : method;
  if (encrypted()) record_.flags |= kZipFlagEncrypted;
  // With sizes still open, ZipCrypto entries announce a descriptor after the data. Other entries
  // get their header patched instead.
  if (encrypted() && cipher_ == ZipCipher::ZipCrypto && !known) record_.flags |= kZipFlagDescriptor;
  record_.needed = aes ? 51 : zip64_ ? 45 : method == 8 ? 20 : 10;
  std::string aes_field;
  if (aes) {
    std::vector<uint8_t> f;
    put16(f, kZipExtraAes);
    put16(f, 7);
    put16(f, 2);  // AE-2: no CRC stored
    f.push_back('A');
    f.push_back('E');
    f.push_back(static_cast<uint8_t>(strength_));
    put16(f, method);
    aes_field.assign(f.begin(), f.end());
  }
  if (known) {
    record_.crc = aes ? 0 : crc;
    record_.packed_size = packed;
    record_.size = size;
  }
  std::vector<uint8_t> zip64_field;
  // This field leads the extra area so that end_stream can find it from the name length alone. Its
  // order is plain size, then packed size.
  if (zip64_) {
    put16(zip64_field, kZipExtraZip64);
    put16(zip64_field, 16);
    put64(zip64_field, known ? size : 0);
    put64(zip64_field, known ? packed : 0);
  }
  const size_t extra_length = zip64_field.size() + record_.extra.size() + aes_field.size();

  std::vector<uint8_t> h;
  h.reserve(30 + record_.name.size() + extra_length);
  put32(h, kZipLocalSig);
  put16(h, record_.needed);
  put16(h, record_.flags);
  put16(h, record_.method);
  put32(h, record_.dos_time);
  put32(h, known && !aes ? crc : 0);
  put32(h, zip64_ ? kMax32 : known ? static_cast<uint32_t>(packed) : 0);
  put32(h, zip64_ ? kMax32 : known ? static_cast<uint32_t>(size) : 0);
  put16(h, static_cast<uint16_t>(record_.name.size()));
  put16(h, static_cast<uint16_t>(extra_length));
  append(h, record_.name);
  h.insert(h.end(), zip64_field.begin(), zip64_field.end());
  append(h, record_.extra);
  append(h, aes_field);
  // Added only after the header is built, or the field would appear in it twice. The ZIP64 field
  // stays out of the record because write_cd_record makes its own.
  record_.extra += aes_field;
  return writer_.write(h.data(), h.size());
}

bool ZipWriter::write_data(const void* data, size_t length) { return writer_.write(data, length); }

bool ZipWriter::begin_stream(const InputEntry& input, const struct stat& status, uint64_t expected,
                             uint16_t method, bool force_zip64) {
  fill_record(input, status.st_mtim.tv_sec, status.st_mode);
  // The choice has to fall now, since a header already followed by data cannot grow to take a
  // ZIP64 field.
  zip64_ = force_zip64 || expected > kStreamZip64Above;
  stream_ = std::make_unique<Stream>();
  if (!write_local_header(method, 0, 0, 0, false)) return false;
  if (!encrypted()) return true;
  if (cipher_ == ZipCipher::Aes) {
    uint8_t header[16 + WinZipAes::kVerifierSize];
    // Strengths 1, 2 and 3 give salts of 8, 12 and 16 bytes.
    const size_t salt = 4 + 4 * static_cast<size_t>(strength_);
    if (!stream_->aes.init_encrypt(password_, strength_, header, header + salt)) return false;
    // Salt and verifier count towards the packed size, so counting starts with them.
    stream_->packed = salt + WinZipAes::kVerifierSize;
    return writer_.write(header, stream_->packed);
  }
  uint8_t header[12];
  stream_->zip_crypto.init(password_);
  // With a data descriptor the check byte comes from the time, as the CRC is not known yet.
  stream_->zip_crypto.make_header(header, static_cast<uint8_t>(record_.dos_time >> 8));
  stream_->packed = sizeof header;
  return writer_.write(header, sizeof header);
}

// Only updates CRC and size and writes nothing. It needs the plain bytes, so it must see them
// before any in-place encryption.
void ZipWriter::stream_input(const uint8_t* data, size_t length) {
  stream_->crc = crc32_update(stream_->crc, data, length);
  stream_->size += length;
}

// Takes a piece whose CRC was computed elsewhere. Pieces must arrive in input order, because
// combining CRCs appends one to the other; the first is taken over unchanged.
void ZipWriter::stream_input_piece(uint32_t crc, uint64_t length) {
  stream_->crc = stream_->size == 0 ? crc : crc32_combine(stream_->crc, crc, length);
  stream_->size += length;
}

// Encrypts in place, so the caller's buffer holds ciphertext afterwards. Calls must follow the
// order of the data, as both ciphers carry state from block to block.
bool ZipWriter::stream_output(uint8_t* data, size_t length) {
  if (encrypted()) {
    // A failed cipher has wiped the block: nothing of it may reach the archive.
    if (cipher_ == ZipCipher::Aes) {
      if (!stream_->aes.encrypt(data, length)) return false;
    } else {
      stream_->zip_crypto.encrypt(data, length);
    }
  }
  stream_->packed += length;
  return writer_.write(data, length);
}

bool ZipWriter::end_stream() {
  Stream& s = *stream_;
  const bool aes = encrypted() && cipher_ == ZipCipher::Aes;
  if (aes) {
    // The authentication code follows the last data byte and belongs to the packed size.
    uint8_t code[WinZipAes::kCodeSize];
    if (!s.aes.finish_mac(code) || !writer_.write(code, sizeof code)) return false;
    s.packed += sizeof code;
  }
  // AE-2 entries store 0 here, as the authentication code does the checking.
  record_.crc = aes ? 0 : s.crc;
  record_.size = s.size;
  record_.packed_size = s.packed;
  // A header without ZIP64 room cannot describe 4 GiB or more: the caller rewrites the
  // entry in ZIP64 form instead of leaving truncated sizes behind.
  if (!zip64_ && (s.size >= kMax32 || s.packed >= kMax32)) return false;
  std::vector<uint8_t> b;
  // The header announced a descriptor, so the values go behind the data, with 8-byte sizes in
  // ZIP64 form. Its own bytes are not part of the packed size.
  if (encrypted() && cipher_ == ZipCipher::ZipCrypto) {
    put32(b, kZipDescriptorSig);
    put32(b, record_.crc);
    if (zip64_) {
      put64(b, s.packed);
      put64(b, s.size);
    } else {
      put32(b, static_cast<uint32_t>(s.packed));
      put32(b, static_cast<uint32_t>(s.size));
    }
    return writer_.write(b.data(), b.size());
  }
  put32(b, record_.crc);
  put32(b, zip64_ ? kMax32 : static_cast<uint32_t>(s.packed));
  put32(b, zip64_ ? kMax32 : static_cast<uint32_t>(s.size));
  // CRC and sizes start at 14, after signature, version, flags, method and time (4 + 2 + 2 + 2 +
  // 4).
  if (!writer_.pwrite(b.data(), b.size(), record_.header_offset + 14)) return false;
  if (!zip64_) return true;
  b.clear();
  put64(b, s.size);
  put64(b, s.packed);
  // Skips the fixed header, the name and the field's 4-byte ID and length. With an 8-byte name the
  // sizes start at 42.
  return writer_.pwrite(b.data(), b.size(), record_.header_offset + 30 + record_.name.size() + 4);
}

// Call this after end_stream has filled in CRC and sizes. Being a separate step, it lets a failed
// entry stay out of the directory.
void ZipWriter::append_record() { records_.push_back(record_); }

// Copies the stored bytes without decoding them, so an encrypted entry needs no password. The
// record is added only once the whole span is written.
bool ZipWriter::copy_entry(const ZipArchive& archive, size_t index) {
  uint64_t start = 0, length = 0;
  if (!archive.entry_span(index, start, length)) return false;
  const ZipEntry& e = archive.entries[index];
  CdRec r;
  r.name = e.name;
  r.extra = e.extra;
  r.comment = e.comment;
  r.made_by = e.made_by;
  r.needed = e.needed;
  r.flags = e.flags;
  r.method = e.method;
  r.dos_time = e.dos_time;
  r.crc = e.crc;
  r.packed_size = e.packed_size;
  r.size = e.size;
  r.internal_attrs = e.internal_attrs;
  r.external_attrs = e.external_attrs;
  r.header_offset = writer_.position();
  // Local header, data and descriptor hold no offsets: they move as they are.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyBuffer)));
  // Progress counts packed data only, though the span is longer: with 1000 packed bytes in a span
  // of 1060, bytes_done grows by 1000.
  uint64_t packed_left = e.packed_size;
  tq_progress& progress = *env_.progress;
  for (uint64_t copied = 0; copied < length;) {
    if (progress.wait_if_paused()) return false;
    const uint64_t n = std::min<uint64_t>(buffer.size(), length - copied);
    if (!archive.reader->pread(buffer.data(), n, start + copied)) return false;
    if (!writer_.write(buffer.data(), static_cast<size_t>(n))) return false;
    const uint64_t counted = std::min(packed_left, n);
    packed_left -= counted;
    progress.bytes_done.fetch_add(counted);
    copied += n;
  }
  records_.push_back(std::move(r));
  return true;
}

bool ZipWriter::write_cd_record(const CdRec& r, std::vector<uint8_t>& out) {
  std::vector<uint8_t> zip64;
  // The ZIP64 field holds only values that do not fit, in this fixed order. A 5 GiB entry packed
  // to 1 GiB near the start of the archive stores just its size, in 8 bytes.
  if (r.size >= kMax32) put64(zip64, r.size);
  if (r.packed_size >= kMax32) put64(zip64, r.packed_size);
  if (r.header_offset >= kMax32) put64(zip64, r.header_offset);
  std::vector<uint8_t> extra;
  if (!zip64.empty()) {
    put16(extra, kZipExtraZip64);
    put16(extra, static_cast<uint16_t>(zip64.size()));
    extra.insert(extra.end(), zip64.begin(), zip64.end());
  }
  append(extra, r.extra);
  // Checked before out is touched, so a refused record leaves no partial bytes in the buffer.
  if (extra.size() > kLimit16 || r.name.size() > kLimit16 || r.comment.size() > kLimit16)
    return false;
  // A record with a ZIP64 field must ask for at least version 4.5; a higher need, such as 51 for
  // AES, stays.
  const uint16_t needed = !zip64.empty() && r.needed < 45 ? 45 : r.needed;
  put32(out, kZipCentralSig);
  put16(out, r.made_by);
  put16(out, needed);
  put16(out, r.flags);
  put16(out, r.method);
  put32(out, r.dos_time);
  put32(out, r.crc);
  put32(out, low32(r.packed_size));
  put32(out, low32(r.size));
  put16(out, static_cast<uint16_t>(r.name.size()));
  put16(out, static_cast<uint16_t>(extra.size()));
  put16(out, static_cast<uint16_t>(r.comment.size()));
  put16(out, 0);
  put16(out, r.internal_attrs);
  put32(out, r.external_attrs);
  put32(out, low32(r.header_offset));
  append(out, r.name);
  out.insert(out.end(), extra.begin(), extra.end());
  append(out, r.comment);
  return true;
}

// Call once, after the last entry: the directory starts at the current position.
bool ZipWriter::finish() {
  env_.progress->state.store(TQ_STATE_FINISHING);
  const uint64_t cd_start = writer_.position();
  std::vector<uint8_t> buffer;
  buffer.reserve(kDirBuffer + 2 * kLimit16);
  for (const CdRec& r : records_) {
    if (!write_cd_record(r, buffer)) return false;
    // Flushing in pieces keeps memory bounded for archives with very many entries.
    if (buffer.size() >= kDirBuffer) {
      if (!writer_.write(buffer.data(), buffer.size())) return false;
      buffer.clear();
    }
  }
  if (!buffer.empty() && !writer_.write(buffer.data(), buffer.size())) return false;
  const uint64_t cd_end = writer_.position();
  const uint64_t n = records_.size();
  const uint64_t cd_size = cd_end - cd_start;
  // The limits themselves already count as too large, because 0xFFFF and 0xFFFFFFFF mark a value
  // held in the ZIP64 record.
  const bool zip64 = cd_start >= kMax32 || n >= 0xFFFF || cd_size >= kMax32;

  std::vector<uint8_t> end;
  if (zip64) {
    put32(end, kZip64EndSig);
    // The size of the ZIP64 end record without its signature and this field: 56 - 12.
    put64(end, 44);
    put16(end, kMadeBy);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, n);
    put64(end, n);
    put64(end, cd_size);
    put64(end, cd_start);
    put32(end, kZip64LocatorSig);
    put32(end, 0);
    // The locator points to the ZIP64 end record, which starts right where the directory ends.
    put64(end, cd_end);
    put32(end, 1);
  }
  // The length field has 16 bits, so a longer comment is cut to 65535 bytes.
  const std::string comment = comment_.substr(0, kLimit16);
  put32(end, kZipEndSig);
  put16(end, 0);
  put16(end, 0);
  // Once a ZIP64 record exists, both counts carry the mark even if they would fit, while directory
  // size and offset keep their real values as long as they fit.
  put16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(n));
  put16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(n));
  put32(end, low32(cd_size));
  put32(end, low32(cd_start));
  put16(end, static_cast<uint16_t>(comment.size()));
  append(end, comment);
  if (!writer_.write(end.data(), end.size())) return false;
  return writer_.flush();
}

}  // namespace tq
