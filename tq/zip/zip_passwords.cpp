// Password knowledge of the ZIP reader: the byte forms of a typed password, the cheap
// header tests, trial decodes of an entry's start, evidence over several entries and the
// 7-Zip backend's test for methods this reader does not decode.
#include <algorithm>
#include <vector>

#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/core/checksum.h"
#include "tq/core/codepage.h"
#include "tq/core/unicode.h"
#include "tq/ops/plugin_decoders.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_inflate.h"

namespace tq {
namespace {

constexpr uint64_t kTrialHead = 0x40000;        // a big entry is tried on its start
constexpr size_t kTrialOut = 0x100000;          // inflate output buffer of a trial
constexpr uint64_t kTrialEnough = 0x4000000;    // clean output after which a trial says yes
constexpr size_t kEvidenceEntries = 16;

// The inflate test of a trial decode over already decrypted bytes.
int inflate_test(const ZipEntry& e, const uint8_t* in, size_t n, bool big, bool traditional) {
  // The result is 1 for a right password, 0 for a wrong one and -1 when the trial settles nothing,
  // as when inflate cannot be set up.
  Inflater inf;
  if (!inf.ok()) return -1;
  z_stream& z = inf.stream();
  std::vector<uint8_t> out(kTrialOut);
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(n);
  uint32_t crc = 0;
  uint64_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&z, Z_NO_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    crc = crc32_update(crc, out.data(), produced);
    total += produced;
    // Output beyond the declared size can only come from wrong bytes, so the trial ends here
    // without inflating the rest.
    if (total > e.size) return 0;
    if (ret == Z_STREAM_END) {
      // AE-2 entries carry no CRC, so for them the exact size has to do.
      const bool ok = total == e.size && (crc == e.crc || (e.is_aes() && e.aes_version == 2));
      if (!ok) return 0;
      return traditional && e.size < 3 ? -1 : 1;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) return 0;
    // For a big entry only its start was passed in, so using it up after some output and no error
    // counts as a yes.
    if (z.avail_in == 0) return big && total > 0 ? 1 : 0;
    if (produced == 0) return 0;
    if (total >= kTrialEnough) return 1;
  }
}

}  // namespace

// Forms come back in the order to try them: NFC first, then the code pages from the archive's own
// onwards, then the lossy 949 form and last the bytes as typed. An ASCII password has just one
// form.
std::vector<std::string> ZipArchive::password_forms(const std::string& password) const {
  if (is_ascii(password)) return {password};
  std::vector<std::string> forms;
  // Empty and repeated forms are dropped while the first place is kept, so pages that encode the
  // text alike cost one try.
  auto add = [&](const std::string& f) {
    if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(f);
  };
  const std::string nfc = to_nfc(password);
  add(nfc);
  std::vector<int> pages = {codepage, system_codepage(), system_oem_codepage(), 949};
  for (int cp : codepages_for_text(nfc)) pages.push_back(cp);
  for (int cp : pages) {
    // 65001 is UTF-8, which the NFC form already covers, and 0 names no page to encode with.
    if (cp == 0 || cp == 65001) continue;
    std::string encoded;
    if (encode_codepage(nfc, cp, encoded)) add(encoded);
  }
  add(encode_cp949_lossy(nfc));
  add(password);
  return forms;
}

// Reads only the bytes ahead of the data. A true result is a hint, not proof: the AES verifier has
// two bytes, so about 1 wrong password in 65536 passes, and the ZipCrypto check byte lets through
// about 1 in 256.
bool ZipArchive::password_matches(size_t index, const std::string& bytes) const {
  if (index >= entries.size()) return false;
  const ZipEntry& e = entries[index];
  uint64_t start = 0;
  if (!data_start(index, start)) return false;
  if (e.is_aes()) {
    const size_t salt = e.aes_salt_size();
    // Room for the longest salt, 16 bytes, and the 2-byte verifier.
    uint8_t head[18];
    // Besides the salt an AES entry holds the 2-byte verifier and a 10-byte authentication code,
    // hence 12.
    if (e.packed_size < salt + 12 || !reader->pread(head, salt + 2, start)) return false;
    return aes_password_ok(bytes, e.aes_strength, head, head + salt);
  }
  uint8_t header[12];
  if (e.packed_size <= 11 || !reader->pread(header, 12, start)) return false;
  return zipcrypto_password_ok(bytes, header, e.check_byte());
}

// Gives 1 for right, 0 for wrong and -1 for undecided, which also covers read errors and methods
// that cannot be tried here.
int ZipArchive::password_decodes(size_t index, const std::string& bytes) const {
  if (index >= entries.size()) return -1;
  const ZipEntry& e = entries[index];
  const uint16_t r = e.real_method();
  const bool small = e.packed_size <= kZipSmallLimit;
  const bool decodable = r == kZipStore || r == kZipDeflate;
  // A small AES entry can be tried whatever its method, because its authentication code covers the
  // encrypted bytes and nothing needs unpacking.
  if (!decodable && !(e.is_aes() && small)) return -1;
  // The start of a stored entry has no structure to test, and its CRC needs all the data.
  if (!small && r == kZipStore) return -1;
  uint64_t start = 0;
  if (!data_start(index, start)) return -1;
  const uint64_t n = small ? e.packed_size : std::min<uint64_t>(e.packed_size, kTrialHead);
  // Comparing start first keeps the subtraction from wrapping when the offset lies past the end.
  if (start > reader->total || reader->total - start < n) return -1;
  std::vector<uint8_t> data(n);
  if (n && !reader->pread(data.data(), n, start)) return -1;

  if (e.is_aes()) {
    const size_t salt = e.aes_salt_size();
    if (n < salt + 12) return 0;
    WinZipAes aes;
    if (!aes.init_decrypt(bytes, e.aes_strength, data.data(), data.data() + salt)) return 0;
    uint8_t* body = data.data() + salt + 2;
    if (small) {
      // With a 16-byte salt and n = 128, the body is 100 bytes from offset 18 and the code fills
      // 118 to 127.
      const size_t len = n - salt - 12;
      if (!aes.decrypt(body, len)) return -1;
      return aes.finish_check(body + len) ? 1 : 0;
    }
    const size_t len = n - salt - 2;
    if (!aes.decrypt(body, len)) return -1;
    return inflate_test(e, body, len, true, false);
  }
  ZipCrypto zc;
  zc.init(bytes);
  // The header goes through the cipher before the body, since the ZipCrypto keys depend on all
  // bytes decrypted so far.
  if (n <= 11 || !zc.check_header(data.data(), e.check_byte())) return 0;
  uint8_t* body = data.data() + 12;
  const size_t len = n - 12;
  zc.decrypt(body, len);
  if (r == kZipDeflate) return inflate_test(e, body, len, !small, true);
  if (len != e.size) return 0;
  if (crc32_update(0, body, len) != e.crc) return 0;
  // An empty entry has CRC 0 under any key that passed the check byte, and one or two bytes prove
  // little more, so such a match stays undecided.
  return e.size < 3 ? -1 : 1;
}

// Returns 1 when the password is accepted, 0 when it is rejected and -1 when the entries do not
// settle it.
int ZipArchive::password_evidence(const std::string& bytes) const {
  std::vector<size_t> candidates;
  auto eligible = [&](const ZipEntry& e) {
    return e.encrypted() && !(e.flags & kZipFlagStrong) && !e.is_dir;
  };
  // Small entries are gathered first because they can be decoded whole; the second loop fills the
  // places left with big ones.
  for (size_t i = 0; i < entries.size() && candidates.size() < kEvidenceEntries; ++i) {
    const ZipEntry& e = entries[i];
    if (eligible(e) && e.size <= kZipSmallLimit && e.packed_size <= kZipSmallLimit)
      candidates.push_back(i);
  }
  for (size_t i = 0; i < entries.size() && candidates.size() < kEvidenceEntries; ++i) {
    const ZipEntry& e = entries[i];
    if (eligible(e) && !(e.size <= kZipSmallLimit && e.packed_size <= kZipSmallLimit))
      candidates.push_back(i);
  }
  int score = 0;
  size_t passed = 0;
  // Header tests that pass while a trial decode says wrong are no evidence for the form.
  bool contradicted = false;
  for (size_t i : candidates) {
    if (!password_matches(i, bytes)) continue;
    // An AES pass weighs double for its longer verifier. Two AES passes or three ZipCrypto passes
    // exceed 2.
    score += entries[i].is_aes() ? 2 : 1;
    // Only the first four passing entries get the costly decode. One success settles the matter
    // even after a contradiction.
    if (passed++ < 4) {
      const int trial = password_decodes(i, bytes);
      if (trial == 1) return 1;
      if (trial == 0) contradicted = true;
    }
    if (score > 2 && !contradicted) return 1;
  }
  if (score > 2 && !contradicted) return 1;
  // Rejection needs at least four candidates with under a quarter passing: 2 of 16 gives 8 < 16
  // and so 0, while 4 of 16 stays at -1.
  if (candidates.size() < 4 || passed * 4 >= candidates.size()) return -1;
  return 0;
}

// Cancellation also returns TQ_OK, so callers must look at cancelled before they take the result
// as a match.
tq_result ZipArchive::check_with_7zip(size_t index, const std::string& bytes, OpEnv& env,
                                      bool& cancelled) {
  cancelled = false;
  if (index >= entries.size() || !plugin_decoders().available() || !is_valid_utf8(bytes))
    return TQ_NOT_ARCHIVE;
  PasswordBook book(path);
  book.add(bytes, true, false);
  book.prove(bytes);
  tq_report report;
  // The separate report keeps errors of this test out of the caller's report, while progress stays
  // shared.
  OpEnv own(nullptr, env.progress, &report, env.threads, env.order);
  tq_progress& progress = *own.progress;
  const uint32_t state = progress.state.load();
  const uint64_t bytes_before = progress.bytes_done.load();
  const uint64_t files_before = progress.items_done.load();
  const uint64_t item_size = items[index].size;
  // The expected size is added for the run and replaced afterwards by what was really done. If a
  // 100-byte item stops after 40, the total gains 100 + 40 - 100 = 40, the same as done.
  progress.bytes_total += item_size;
  progress.items_total += 1;
  SinkConfig config;
  config.test_only = true;
  config.archive_path = path;
  ExtractSink sink(config, own);
  const tq_result r = plugin_decoders().extract_indices(
      path, memory, memory_size, "zip", {static_cast<uint32_t>(index)}, items, sink, own, book);
  const tq_result finished = sink.finish();
  // The test adds equally to done and total.
  progress.bytes_total += progress.bytes_done.load() - bytes_before;
  progress.bytes_total -= item_size;
  progress.items_total += progress.items_done.load() - files_before;
  progress.items_total -= 1;
  progress.state.store(state);
  if (r == TQ_CANCELLED || progress.cancelled()) {
    cancelled = true;
    return TQ_OK;
  }
  return r != TQ_OK || finished != TQ_OK || report.serious() != 0 ? TQ_NOT_ARCHIVE : TQ_OK;
}

}  // namespace tq
