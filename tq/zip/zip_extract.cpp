// Delivering item data of a ZIP archive: parallel extraction into the sink, reading one
// item into memory, and the password unlocking both share with the writer's search.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tq/core/checksum.h"
#include "tq/core/password_probe.h"
#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/ops/extract_schedule.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/ops/plugin_decoders.h"
#include "tq/ops/report.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_inflate.h"

namespace tq {
namespace {

// Size of each read and of each output buffer when an item is streamed: 4 MiB.
constexpr size_t kBlock = 0x400000;
// Link targets are decoded in memory whatever kBigItem says, so these two limits are what bounds
// their buffers.
constexpr uint64_t kLinkPackedMax = 0x20000;
constexpr uint64_t kLinkSizeMax = 0x10000;
// Above 64 MiB packed or unpacked, unlock may settle for a password without decoding the whole
// item to test it.
constexpr uint64_t kUnlockTrialMax = 0x4000000;
constexpr uint64_t k4G = uint64_t(1) << 32;
// Deflate cannot expand a byte of input into more than this many bytes of output.
constexpr uint64_t kDeflateMaxRatio = 1032;

const char* const kOverlapDetail = "not extracted: its data overlaps another item (zip bomb)";

// Tells whether this code decodes the entry itself or leaves it to the 7-Zip plugin. An AES entry
// is judged by the method inside its encryption. The mask clears bit 3, so just 0 (stored) and 8
// (Deflate) give zero: 8 & 0xFFF7 is 0, while 9 & 0xFFF7 is 1.
bool ours(const ZipEntry& e) {
  uint16_t m = e.method;
  if (m == kZipAes) {
    if (e.aes_strength < 1 || e.aes_strength > 3) return false;
    m = e.aes_method;
  }
  return (m & 0xFFF7) == 0;
}

// The most output an entry's declared size can stand for: the size itself, or for a
// Deflate entry whose size field is 32 bits wide, that size plus the 4 GiB steps its packed
// data could hold.
uint64_t output_cap(const ZipEntry& e, uint32_t method) {
  uint64_t cap = e.size;
  if (!e.size32 || method != kZipDeflate) return cap;
  // For size 100 and 5,000,000 packed bytes, most is 5,160,001,024. One 4 GiB step gives
  // 4,294,967,396 and a second would pass most, so that is the cap. When most is below 4 GiB the
  // subtraction in the loop wraps, and the second test is what stops it.
  const uint64_t most = e.packed_size > UINT64_MAX / kDeflateMaxRatio
                            ? UINT64_MAX
                            : e.packed_size * kDeflateMaxRatio + 1024;
  while (cap <= most - k4G && cap + k4G <= most) cap += k4G;
  return cap;
}

}  // namespace

// Carries items from the archive to the sink. Each item goes through locate, which finds its data,
// and prepare, which settles the password and places the cursor; then work_item decodes it in
// memory or hands it to run_stream. Workers share one job, so whatever belongs to a single item
// lives in Src and whatever belongs to a thread lives in Worker. unlock, decode_all and check_only
// serve single reads and password searches.
class ZipExtractJob {
 public:
  // Read cursor and cipher state of one item. Decoding uses it up: to read the item again, call
  // prepare again or start from a fresh Src.
  struct Src {
    // The destructor that wipes the password copies would suppress the implicit moves, and
    // declaring the moves suppresses the default constructor, so all three are spelled out. locate
    // relies on them to reset a Src.
    Src() = default;
    Src(Src&&) = default;
    Src& operator=(Src&&) = default;
    ~Src() {
      wipe_string(keyed_for);
      wipe_string(pick.bytes);
    }

    uint64_t index = 0;
    uint64_t data_start = 0;
    // After prepare, pos and left span the item's data alone, without encryption header or
    // authentication code.
    uint64_t pos = 0;
    uint64_t left = 0;
    uint32_t method = 0;
    bool check_crc = true;
    // 0 is no encryption, 1 is ZipCrypto, 2 is WinZip AES.
    uint32_t cipher = 0;
    ZipCrypto crypto;
    std::unique_ptr<WinZipAes> aes;
    uint8_t auth_code[WinZipAes::kCodeSize] = {};
    PasswordPick pick;
    // Whether a clean decode is enough to call the password right; prepare sets it.
    bool proves = false;
    std::string keyed_for;  // the form quick_check derived `aes` for
    // Has meaning only inside prepare: set when the quick check has left derived keys in aes.
    bool keyed = false;
  };
  // Buffers one thread reuses from item to item, so their size and content on entry are whatever
  // the previous item left.
  struct Worker {
    FastInflater inflater;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };

  ZipExtractJob(ZipArchive& a, ExtractSink& s, OpEnv& e, int gate_width)
      : archive(a), entries(a.entries), items(a.items), reader(*a.reader), sink(s), env(e),
        gate(gate_width) {}

  int prepare(const ZipEntry& e, const Item& item, Src& src, const std::string* password);
  int unlock(uint64_t index, Src& src, bool trust_proven);
  int decode_all(Src& src, bool& cancelled);
  int check_only(Src& src, bool& cancelled);
  void work_item(uint32_t index, Worker& w);
  void run_stream(const ZipEntry& e, const Item& item, const SinkItem& si, Worker& w, Src& src);
  int decode_stream(const ZipEntry& e, Worker& w, Src& src, OutFile* out, uint64_t& written,
                    std::string& message, bool& cancelled);
  void report_prepare(const Item& item, int r);
  bool zlib_refuses(uint64_t index, const std::string* password, std::string& message);
  void sevenzip_phase(const std::vector<uint32_t>& list);
  bool locate(uint64_t index, Src& src);
  bool decrypt(Src& src, uint8_t* data, size_t n);
  // The next block of at most `cap` stored bytes, read and decrypted; n = 0 at the end.
  bool next_block(Src& src, uint8_t* buf, size_t cap, size_t& n);
  bool cancelled() const { return env.progress->cancelled(); }

  ZipArchive& archive;
  const std::vector<ZipEntry>& entries;
  const std::vector<Item>& items;
  const VolumeReader& reader;
  ExtractSink& sink;
  OpEnv& env;
  CountingGate gate;
  // Copied into each SinkItem. extract turns it on only after the parallel run, when no worker is
  // reading it.
  bool shared_phase = false;
};

// Must come before prepare, which takes index and data_start from src and does not set them. On
// failure src is left reset apart from its index.
bool ZipExtractJob::locate(uint64_t index, Src& src) {
  src = Src{};
  src.index = index;
  uint64_t start = 0;
  if (!archive.data_start(index, start)) return false;
  src.data_start = start;
  return true;
}

// Both ciphers carry state from one call to the next, so every packed byte must pass through here
// once and in order. Skipping or repeating a block spoils all that follows under ZipCrypto and the
// authentication code under AES.
bool ZipExtractJob::decrypt(Src& src, uint8_t* data, size_t n) {
  if (src.cipher == 1) src.crypto.decrypt(data, n);
  if (src.cipher == 2) return src.aes->decrypt(data, n);
  return true;
}

// The cursor moves only when both the read and the decryption succeed. On failure n still holds
// the size that was tried, so use it only after true.
bool ZipExtractJob::next_block(Src& src, uint8_t* buf, size_t cap, size_t& n) {
  n = static_cast<size_t>(std::min<uint64_t>(src.left, cap));
  if (n == 0) return true;
  if (!reader.pread(buf, n, src.pos) || !decrypt(src, buf, n)) return false;
  src.pos += n;
  src.left -= n;
  return true;
}

// Returns 0 when src is ready at the first data byte, 2 when the packed data is too short for its
// encryption header, 3 without a working password, and 7 when reading fails. It resets the cursor
// to data_start, so calling it again on the same src rewinds the item for another password. A
// given password is used as it is, without a search.
int ZipExtractJob::prepare(const ZipEntry& e, const Item& item, Src& src,
                           const std::string* password) {
  src.pos = src.data_start;
  src.left = e.packed_size;
  src.method = e.method;
  src.check_crc = true;
  src.cipher = 0;
  src.proves = false;
  if (!e.encrypted()) return 0;
  const uint64_t index = src.index;
  PasswordProbe probe;
  probe.item = index;
  probe.codepage = archive.codepage;
  probe.forms = [this](const std::string& p) { return archive.password_forms(p); };
  probe.trial = [this, index](const std::string& b) {
    return archive.password_decodes(static_cast<size_t>(index), b);
  };
  probe.evidence = [this](const std::string& b) { return archive.password_evidence(b); };
  auto get_bytes = [&](PasswordPick& pick) {
    if (password) {
      pick = PasswordPick{};
      pick.bytes = *password;
      pick.certain = true;
      return true;
    }
    return archive.passwords.find_bytes(item.path, env.callbacks, probe, pick);
  };
  if (e.is_aes()) {
    const size_t salt = e.aes_salt_size();
    // The packed data is the salt, a 2-byte password check, the data and a 10-byte code, hence
    // salt + 12. With a 16-byte salt and 128 packed bytes, the data starts at 18, is 100 long, and
    // the code sits at 118.
    if (e.packed_size < salt + 12) return 2;
    uint8_t head[18];
    if (!reader.pread(head, salt + 2, src.data_start)) return 7;
    probe.trust_quick_check = true;
    // The keys derived by the quick test of the form that passed are kept for decoding.
    probe.quick_check = [&src, &e, head, salt](const std::string& b) {
      auto aes = std::make_unique<WinZipAes>();
      if (!aes->init_decrypt(b, e.aes_strength, head, head + salt)) return false;
      src.aes = std::move(aes);
      src.keyed = true;
      src.keyed_for = b;
      return true;
    };
    // Clears what an earlier prepare on this src may have left, so old keys are not taken for new
    // ones.
    src.keyed = false;
    if (!get_bytes(src.pick)) return 3;
    // The quick check may have last passed for another form than the one picked, and a password
    // given by the caller does not run it at all. In both cases the keys are derived here.
    if (!(src.keyed && src.keyed_for == src.pick.bytes)) {
      src.aes = std::make_unique<WinZipAes>();
      if (!src.aes->init_decrypt(src.pick.bytes, e.aes_strength, head, head + salt)) return 3;
    }
    src.keyed = false;
    src.pos += salt + 2;
    src.left -= salt + 12;
    // The subtraction above already excluded the code from left, so pos + left is where it begins.
    if (!reader.pread(src.auth_code, WinZipAes::kCodeSize, src.pos + src.left)) return 7;
    src.method = e.aes_method;
    // Version 2 of the AES format does not store a usable CRC; the authentication code takes its
    // place.
    if (e.aes_version == 2) src.check_crc = false;
    src.cipher = 2;
    src.proves = true;
    return 0;
  }
  if (e.packed_size < 12) return 2;
  uint8_t header[12];
  if (!reader.pread(header, 12, src.data_start)) return 7;
  // The header confirms a password by a single byte, so about one wrong password in 256 gets
  // through. That is why callers look at the decoded data and may ask for another password.
  const uint8_t check = e.check_byte();
  probe.quick_check = [header, check](const std::string& b) {
    return zipcrypto_password_ok(b, header, check);
  };
  if (!get_bytes(src.pick)) return 3;
  src.crypto.init(src.pick.bytes);
  uint8_t copy[12];
  std::memcpy(copy, header, 12);
  // The header has to go through the cipher before the data, as the keys depend on every byte
  // already decrypted. The result is not needed: the password has been chosen by now.
  src.crypto.check_header(copy, check);
  src.pos += 12;
  src.left -= 12;
  src.cipher = 1;
  // An item of 0 to 2 bytes is too short for a clean decode to count as proof of a password.
  src.proves = e.size > 2;
  return 0;
}

void ZipExtractJob::report_prepare(const Item& item, int r) {
  sink.report(item.path, r, r == 3 ? "wrong or missing password" : "cannot read");
}

// Decodes from the cursor to the end in blocks, with a null out meaning a trial run that writes
// nothing. Returns 1 for a wrong CRC, 2 for damaged data or a wrong length, and 7 for a failed
// read. A 0 is not always success: it also comes back when was_cancelled is set and when the
// output file failed, so callers must look at both.
int ZipExtractJob::decode_stream(const ZipEntry& e, Worker& w, Src& src, OutFile* out,
                                 uint64_t& written, std::string& message, bool& was_cancelled) {
  written = 0;
  message.clear();
  was_cancelled = false;
  int code = 0;
  uint32_t crc = 0;
  const uint64_t cap = output_cap(e, src.method);
  w.in.resize(kBlock);
  w.out.resize(kBlock);
  auto emit = [&](const uint8_t* data, size_t n) {
    if (n == 0) return true;
    // Output beyond what the declared size can stand for is never written.
    if (n > cap - std::min(cap, written)) {
      code = 2;
      message = "size mismatch";
      return false;
    }
    if (src.check_crc) crc = crc32_update(crc, data, n);
    if (out && !out->write(data, n)) return false;
    written += n;
    env.progress->bytes_done += n;
    return true;
  };
  auto stop_now = [&]() {
    if (cancelled() || env.progress->wait_if_paused()) {
      was_cancelled = true;
      return true;
    }
    return false;
  };
  bool failed_write = false;
  if (src.method == kZipDeflate) {
    w.inflater.reset();
    bool ended = false;
    while (!ended) {
      // The inflater reads from w.in, so the buffer is filled again only once all of its input is
      // used.
      if (w.inflater.input_left() == 0 && src.left > 0) {
        if (stop_now()) return 0;
        size_t n = 0;
        if (!next_block(src, w.in.data(), kBlock, n)) {
          message = "cannot read";
          return 7;
        }
        w.inflater.input(w.in.data(), n);
      }
      const size_t before = w.inflater.input_left();
      size_t produced = 0;
      const FastInflater::Step step = w.inflater.run(w.out.data(), w.out.size(), produced);
      if (!emit(w.out.data(), produced)) {
        // emit refuses for two reasons. It sets code when the output is too long, so a code still
        // at 0 means the write failed.
        failed_write = code == 0;
        break;
      }
      if (step == FastInflater::kEnd) {
        ended = true;
      } else if (step == FastInflater::kError) {
        code = 2;
        message = "deflate data error";
        break;
      } else if (produced == 0 && w.inflater.input_left() == before &&
                 !(before == 0 && src.left > 0)) {
        // No output, no input used and nothing new to feed it: another turn would change nothing
        // and the loop would not end. With no input left the stream was cut short; with input left
        // the inflater is stuck on it.
        code = 2;
        message = before == 0 ? "deflate stream is truncated" : "deflate data error";
        break;
      }
    }
    // The authentication code covers data left after the end of the stream too.
    while (code == 0 && !failed_write && src.cipher == 2 && src.left > 0) {
      if (stop_now()) return 0;
      size_t n = 0;
      if (!next_block(src, w.in.data(), kBlock, n)) {
        message = "cannot read";
        return 7;
      }
    }
  } else {
    while (src.left > 0) {
      if (stop_now()) return 0;
      size_t n = 0;
      if (!next_block(src, w.in.data(), kBlock, n)) {
        message = "cannot read";
        return 7;
      }
      if (!emit(w.in.data(), n)) {
        failed_write = code == 0;
        break;
      }
    }
  }
  if (failed_write) return 0;  // the output file records its own error
  if (code != 0) return code;
  // The code covers all the packed data, so this must wait until left is 0; both branches above
  // see to that.
  if (src.cipher == 2 && !src.aes->finish_check(src.auth_code)) {
    message = "authentication code mismatch";
    return 2;
  }
  // A 32-bit size field holds the length modulo 4 GiB. A field of 5 with 4,294,967,301 bytes
  // written is accepted, since the low 32 bits of both are 5.
  if (written != e.size &&
      !(e.size32 && written > e.size && (written & 0xFFFFFFFFu) == (e.size & 0xFFFFFFFFu))) {
    message = "size mismatch";
    return 2;
  }
  if (src.check_crc && crc != e.crc) {
    message = "CRC mismatch";
    return 1;
  }
  return 0;
}

// Streams a large item straight into its output file. A wrong password may show only at the end,
// after bytes have been written, so the loop can restart the file and decode again with another
// one.
void ZipExtractJob::run_stream(const ZipEntry& e, const Item& item, const SinkItem& si,
                               Worker& w, Src& src) {
  std::unique_ptr<OutFile> out;
  const int32_t begun = sink.begin_file(si, out);
  // For a result of 1 the whole size counts as done; no data will be decoded to move the progress.
  if (begun == 1) env.progress->bytes_done += e.size;
  if (begun != 0) return;
  uint64_t written = 0;
  std::string message;
  int code = 0;
  for (;;) {
    bool was_cancelled = false;
    code = decode_stream(e, w, src, out.get(), written, message, was_cancelled);
    if (was_cancelled) {
      sink.abort_file(std::move(out));
      return;
    }
    // Without encryption there is no password to blame, and after a failed write the decode says
    // nothing about one.
    if (src.cipher == 0 || out->error) break;
    if (archive.passwords.retry_other(src.index, src.pick, code)) {
      // Takes back what the failed attempt counted. The minimum keeps the unsigned counter from
      // wrapping below zero.
      env.progress->bytes_done -= std::min<uint64_t>(env.progress->bytes_done.load(), written);
      // Rewinds the cursor and picks the next password.
      const int r = prepare(e, item, src, nullptr);
      if (r != 0) {
        sink.abort_file(std::move(out));
        report_prepare(item, r);
        return;
      }
      if (out->restart()) continue;
    }
    archive.passwords.judge(src.index, src.pick.bytes, src.proves, code, message);
    break;
  }
  if ((code == 1 || message == "size mismatch") && src.method == kZipDeflate) {
    std::string zlib_message;
    std::string pick = src.pick.bytes;
    // A wrong CRC or length may come from a stream that zlib would refuse outright, and then the
    // report should name the stream. The password in use is passed along so that the second decode
    // does not start a search.
    if (zlib_refuses(src.index, src.cipher ? &pick : nullptr, zlib_message)) {
      code = 2;
      message = zlib_message;
    }
    wipe_string(pick);
  }
  // Brings the progress to the full size even after an early stop: size 100 with 40 written adds
  // 60.
  if (written < e.size) env.progress->bytes_done += e.size - written;
  if (code == TQ_PROBLEM_PASSWORD) {
    // Bytes from a password the data refused are noise: nothing is left under the item's name.
    sink.abort_file(std::move(out));
    sink.report(si.name, code, message);
    return;
  }
  sink.end_file(std::move(out), si, code, message, nullptr);
}

// Extracts one item, on several threads at once, each with its own Worker. Small items and links
// are decoded and checked in memory before an output file is opened; larger ones go to run_stream.
// Checks that need no password come first, so an item that cannot be read does not start a
// password search.
void ZipExtractJob::work_item(uint32_t index, Worker& w) {
  const ZipEntry& e = entries[index];
  const Item& item = items[index];
  SinkItem si;
  si.name = item.path;
  si.size = e.size;
  si.mtime = item.mtime;
  si.mode = item.mode;
  si.is_link = (item.flags & kItemSymlink) != 0;
  si.shared_name = shared_phase;
  si.index = static_cast<int32_t>(index);
  env.progress->set_current(item.path);

  // extract sends here only entries that are ours or carry the strong flag, so in practice the
  // flag is what stops them.
  if ((e.flags & kZipFlagStrong) || !ours(e)) {
    sink.report(item.path, TQ_PROBLEM_UNSUPPORTED, zip_method_name(e.real_method()));
    return;
  }
  Src src;
  if (!locate(index, src)) {
    sink.report(item.path, TQ_PROBLEM_DAMAGED, "local header not found");
    return;
  }
  // Flagged, not refused: the central name is the one used, and some writers are sloppy.
  if (!archive.local_name_matches(index))
    sink.report(item.path, TQ_PROBLEM_NOTE, "the local header gives another name");
  // The start is compared first so that the subtraction cannot wrap. With 1000 bytes in total and
  // data at 900, a packed size of 200 is refused, as only 100 remain.
  if (src.data_start > reader.total || reader.total - src.data_start < e.packed_size) {
    sink.report(item.path, TQ_PROBLEM_DAMAGED, "archive is truncated");
    return;
  }
  if (si.is_link && (e.packed_size > kLinkPackedMax || e.size > kLinkSizeMax)) {
    sink.report(item.path, TQ_PROBLEM_NOT_EXTRACTED, "link target too long");
    return;
  }
  int r = prepare(e, item, src, nullptr);
  if (r != 0) {
    report_prepare(item, r);
    return;
  }
  // Links stay in memory at any size because the sink needs the whole target as one string.
  if (!((src.left <= kBigItem && e.size <= kBigItem) || si.is_link)) {
    run_stream(e, item, si, w, src);
    return;
  }

  std::vector<uint8_t>& result = w.out;
  int code = 0;
  std::string message;
  // Runs again only when an encrypted item fails and another password is on offer.
  for (;;) {
    code = 0;
    message.clear();
    const size_t n = static_cast<size_t>(src.left);
    // The extra byte keeps the buffer from being empty when n is 0.
    w.in.resize(n + 1);
    if (n && !reader.pread(w.in.data(), n, src.pos)) {
      sink.report(item.path, TQ_PROBLEM_DAMAGED, "cannot read");
      return;
    }
    size_t length = 0;
    if (!decrypt(src, w.in.data(), n)) {
      code = 7;
      // The AES code is checked before inflating, so data that fails it does not reach the
      // inflater.
      message = "cannot read";
    } else if (src.cipher == 2 && !src.aes->finish_check(src.auth_code)) {
      code = 2;
      message = "authentication code mismatch";
    }
    if (code == 0 && src.method == kZipDeflate) {
      // The spare byte exposes a stream longer than declared. For size 100 and a stream of 150,
      // 101 bytes come out and the end is not reached, which is an error.
      result.resize(static_cast<size_t>(e.size) + 1);
      w.inflater.reset();
      w.inflater.input(w.in.data(), n);
      size_t produced = 0;
      const FastInflater::Step step = w.inflater.run(result.data(), result.size(), produced);
      if (step != FastInflater::kEnd) {
        if (step == FastInflater::kMore && produced == result.size() && e.size32 &&
            src.cipher == 0) {
          // More than the 32-bit size field can say: an entry past 4 GiB, or a lie.
          Src again;
          // Streaming decodes the item again from its first byte and allows output up to
          // output_cap, which this buffer has no room for.
          if (locate(index, again) && prepare(e, item, again, nullptr) == 0)
            run_stream(e, item, si, w, again);
          return;
        }
        code = 2;
        message = "deflate data error";
      }
      length = std::min<size_t>(static_cast<size_t>(e.size), produced);
    } else if (code == 0) {
      result.assign(w.in.begin(), w.in.begin() + static_cast<std::ptrdiff_t>(n));
      length = n;
    }
    if (code == 0 && length != e.size) {
      code = 2;
      message = "size mismatch";
    }
    if (code == 0 && src.check_crc && crc32_update(0, result.data(), length) != e.crc) {
      code = 1;
      message = "CRC mismatch";
    }
    if ((code == 1 || message == "size mismatch") && src.method == kZipDeflate) {
      // The stream's verdict is zlib's: a stream it refuses is a data error, not a bad CRC.
      Inflater check;
      z_stream& z = check.stream();
      // With Z_FINISH, zlib reports the end only if all the output fits in this one call, so the
      // buffer has the same spare byte as above. A stream that overruns it is reported as a data
      // error too.
      std::vector<uint8_t> scratch(static_cast<size_t>(e.size) + 1);
      z.next_in = w.in.data();
      z.avail_in = static_cast<uInt>(n);
      z.next_out = scratch.data();
      z.avail_out = static_cast<uInt>(scratch.size());
      if (check.ok() && inflate(&z, Z_FINISH) != Z_STREAM_END) {
        code = 2;
        message = "deflate data error";
      }
    }
    // Cuts the buffer to what counts as this item. After a deflate error the bytes decoded so far
    // stay and are delivered with the problem; after a failed read or authentication length is 0,
    // which also drops what an earlier item left in w.out.
    result.resize(length);
    if (src.cipher != 0) {
      if (code != 0 && archive.passwords.retry_other(index, src.pick, code)) {
        // Going round needs the rewind prepare does: fresh cipher state and the cursor back at the
        // data.
        r = prepare(e, item, src, nullptr);
        if (r != 0) {
          report_prepare(item, r);
          return;
        }
        continue;
      }
      archive.passwords.judge(index, src.pick.bytes, src.proves, code, message);
    }
    break;
  }

  if (si.is_link) {
    if (code != 0)
      sink.report(item.path, code, message);
    else
      sink.add_symlink(si, std::string(result.begin(), result.end()), 0, {});
    env.progress->bytes_done += result.size();
    return;
  }
  // Bytes decoded with a refused password are noise, so no file is opened for them.
  if (code == TQ_PROBLEM_PASSWORD) {
    sink.report(si.name, code, message);
    env.progress->bytes_done += e.size;
    return;
  }
  // The gate limits how many workers write small files at the same time; decoding has already
  // happened outside it.
  gate.acquire();
  std::unique_ptr<OutFile> out;
  if (sink.begin_file(si, out) == 0) {
    // The result is not tested because the file keeps its own error, which goes to end_file with
    // it.
    out->write(result.data(), result.size());
    sink.end_file(std::move(out), si, code, message, nullptr);
  }
  gate.release();
  env.progress->bytes_done += e.size;
}

// Decodes the entry again with zlib, output discarded: whether zlib refuses the stream.
bool ZipExtractJob::zlib_refuses(uint64_t index, const std::string* password,
                                 std::string& message) {
  // False also stands for "cannot tell": a failed read, a cancel or no working password. The
  // caller's first verdict then remains. Length and CRC are not compared here.
  const ZipEntry& e = entries[index];
  Src src;
  if (!locate(index, src) || prepare(e, items[index], src, password) != 0) return false;
  Inflater inf;
  if (!inf.ok()) return false;
  z_stream& z = inf.stream();
  std::vector<uint8_t> in(kBlock), out(kBlock);
  z.avail_in = 0;
  for (;;) {
    if (z.avail_in == 0 && src.left > 0) {
      if (cancelled()) return false;
      size_t n = 0;
      if (!next_block(src, in.data(), kBlock, n)) return false;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&z, Z_NO_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    if (ret == Z_STREAM_END) return false;
    // Z_BUF_ERROR only means this call could make no progress, perhaps for want of input, so it is
    // no refusal. The test below ends the loop once there is really nothing left.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      message = "deflate data error";
      return true;
    }
    if (produced == 0 && z.avail_in == 0 && src.left == 0) {
      message = "deflate stream is truncated";
      return true;
    }
  }
}

// Hands the whole list to the plugin in one call, which reports on its own items when it ran, even
// if it finished with errors. With no plugin, or one that could not work on the archive, every
// item is reported here instead, so none goes missing without a word.
void ZipExtractJob::sevenzip_phase(const std::vector<uint32_t>& list) {
  if (list.empty() || cancelled()) return;
  tq_result r = TQ_NO_SEVENZIP;
  if (plugin_decoders().available()) {
    r = plugin_decoders().extract_indices(archive.path, archive.memory, archive.memory_size, "zip",
                                          list, items, sink, env, archive.passwords);
    if (r == TQ_OK || r == TQ_CANCELLED || r == TQ_FINISHED_WITH_ERRORS) return;
  }
  for (uint32_t i : list) {
    if (r == TQ_NOT_ARCHIVE)
      sink.report(items[i].path, TQ_PROBLEM_NOT_EXTRACTED,
                  "not extracted: the archive list is damaged");
    else
      sink.report(items[i].path, TQ_PROBLEM_UNSUPPORTED, zip_method_name(entries[i].method));
  }
}

// Tests a password on a method that cannot be decoded here. For AES the authentication code covers
// the packed bytes, so decrypting them is enough. ZipCrypto has no such code, and the plugin must
// test the item; any failure there counts as a wrong password. An unencrypted item gives 4.
int ZipExtractJob::check_only(Src& src, bool& was_cancelled) {
  was_cancelled = false;
  if (src.cipher == 2) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(src.left, kBlock)));
    while (src.left > 0) {
      if (cancelled() || env.progress->wait_if_paused()) {
        was_cancelled = true;
        return 0;
      }
      size_t n = 0;
      if (!next_block(src, buf.data(), buf.size(), n)) return 7;
    }
    return src.aes->finish_check(src.auth_code) ? 0 : 2;
  }
  if (src.cipher == 1) {
    bool c = false;
    const tq_result r = archive.check_with_7zip(static_cast<size_t>(src.index), src.pick.bytes,
                                                env, c);
    was_cancelled = c;
    return r == TQ_OK ? 0 : 3;
  }
  return 4;
}

// Trial decode of a whole item with the output thrown away; src is used up afterwards.
int ZipExtractJob::decode_all(Src& src, bool& was_cancelled) {
  const ZipEntry& e = entries[src.index];
  if (src.method != kZipStore && src.method != kZipDeflate) return check_only(src, was_cancelled);
  Worker w;
  env.progress->bytes_total += e.size;
  const uint64_t before = env.progress->bytes_done.load();
  uint64_t written = 0;
  std::string message;
  const int code = decode_stream(e, w, src, nullptr, written, message, was_cancelled);
  const uint64_t done = env.progress->bytes_done.load() - before;
  // Replaces the announced size with the bytes really decoded, so a trial adds the same amount to
  // total and done. For size 100 that fails after 40 bytes, the total ends 40 higher, not 100.
  env.progress->bytes_total -= std::min<uint64_t>(env.progress->bytes_total.load(), e.size);
  env.progress->bytes_total += done;
  return code;
}

// Finds a password for the item and leaves src at the first data byte, ready to read. Returns 0, 1
// when cancelled, 4 for a password problem or 12 when the data cannot be read; callers pass these
// on as tq_result. With trust_proven, only a password already proven skips the trial decode.
// Without it, one that shows_as_is accepts is enough, and very large items are not decoded for a
// test.
int ZipExtractJob::unlock(uint64_t index, Src& src, bool trust_proven) {
  if (!locate(index, src)) return 12;
  const ZipEntry& e = entries[index];
  const Item& item = items[index];
  if (src.data_start > reader.total || reader.total - src.data_start < e.packed_size) return 12;
  for (;;) {
    int r = prepare(e, item, src, nullptr);
    if (r == 3) return 4;
    if (r != 0) return 12;
    if (src.cipher == 0) return 0;
    if (trust_proven) {
      if (archive.passwords.is_proven(src.pick.bytes)) return 0;
      // A last-resort pick is refused here without spending a decode on it.
      if (src.pick.last_resort) return 4;
    } else {
      if (archive.passwords.shows_as_is(src.pick.bytes)) return 0;
      if (src.pick.last_resort) return 4;
      // Too large to test: the pick is accepted only if the search was certain of it.
      if (e.packed_size > kUnlockTrialMax || e.size > kUnlockTrialMax)
        return src.pick.certain ? 0 : 4;
    }
    bool was_cancelled = false;
    const int code = decode_all(src, was_cancelled);
    if (was_cancelled) return 1;
    if (code != 0) {
      if (archive.passwords.retry_other(index, src.pick, code)) continue;
      // A failed read says nothing about the password, so it is not rejected.
      if (code == 7) return 12;
      archive.passwords.reject(index, src.pick.bytes);
      return 4;
    }
    if (src.proves) {
      // The trial used up src, so the loop goes round once more: prepare rewinds it, and the
      // password, now proven, can pass the tests at the top.
      archive.passwords.prove(src.pick.bytes);
      continue;
    }
    // The decode was clean but the item is too short to prove anything. The password serves this
    // item without being marked as proven, and a fresh Src replaces the one the trial consumed.
    Src fresh;
    if (!locate(index, fresh)) return 4;
    if (prepare(e, item, fresh, nullptr) != 0) return 4;
    src = std::move(fresh);
    return 0;
  }
}

namespace {

SinkConfig testing_config(const std::string& archive_path) {
  SinkConfig c;
  c.test_only = true;
  c.archive_path = archive_path;
  return c;
}

// A testing sink (nothing written) and a job of gate width 1, for the one-item work of reads
// and password searches.
struct SingleItemJob {
  SingleItemJob(ZipArchive& archive, OpEnv& env)
      : sink(testing_config(archive.path), env), job(archive, sink, env, 1) {}
  // Must stay above job, which takes a reference to it when constructed and has to be destroyed
  // first.
  ExtractSink sink;
  ZipExtractJob job;
};

}  // namespace

// Delivers the chosen items in stages: folders at once, then our own methods in parallel, then the
// other methods through the plugin, and last the items set aside as sharing names. Problems with
// single items go to the sink's report, so TQ_OK does not mean that every item came out whole.
// Indices out of range are skipped.
tq_result ZipArchive::extract(const std::vector<uint32_t>& indices, ExtractSink& sink,
                              OpEnv& env) {
  // Offsets from the directory of a file since overwritten point at other bytes.
  if (changed_on_disk()) return TQ_ARCHIVE_CHANGED;
  passwords.begin_operation();
  tq_progress& progress = *env.progress;
  uint64_t total = 0;
  // Folders and overlapping items yield no data, so they must stay out of the byte total.
  for (uint32_t i : indices)
    if (i < entries.size() && !entries[i].is_dir && !entries[i].overlaps) total += entries[i].size;
  progress.items_total += indices.size();
  progress.bytes_total += total;
  progress.state.store(TQ_STATE_WORKING);

  std::vector<uint32_t> files;
  for (uint32_t i : indices) {
    if (i >= entries.size()) continue;
    const Item& item = items[i];
    if (entries[i].is_dir) {
      SinkItem si;
      si.name = item.path;
      si.mtime = item.mtime;
      si.mode = item.mode;
      si.is_dir = true;
      sink.add_dir(si);
    } else if (entries[i].overlaps) {
      sink.report(item.path, TQ_PROBLEM_NOT_EXTRACTED, kOverlapDetail);
    } else {
      files.push_back(i);
    }
  }
  // The items set aside here wait until the parallel run is over, so that they are handled in a
  // fixed order and not by whichever thread comes first.
  const std::vector<uint32_t> shared = sink.take_same_names(files, items);

  std::vector<uint32_t> foreign;
  std::vector<WorkItem> work;
  for (uint32_t i : files) {
    const ZipEntry& e = entries[i];
    if (!(e.flags & kZipFlagStrong) && !ours(e)) {
      foreign.push_back(i);
      continue;
    }
    work.push_back({i, e.size, e.header_offset, e.packed_size > kBigItem || e.size > kBigItem});
  }
  const std::vector<uint32_t> list = order_work(std::move(work), env.order);
  const int workers = extract_workers(env, list.size());
  sink.source_intact = [this] { return !changed_on_disk(); };
  // The callback above captures this archive, while the sink belongs to the caller and may outlive
  // it. Clearing it in a destructor covers an exception as well as a normal return.
  struct Forget {
    ExtractSink& sink;
    ~Forget() { sink.source_intact = nullptr; }
  } forget{sink};
  ZipExtractJob job(*this, sink, env, extract_gate_width(workers));
  // One Worker per thread, picked by the worker number, so the buffers need no lock.
  std::vector<ZipExtractJob::Worker> state(static_cast<size_t>(workers));
  // A full disk ends the run: the items left are counted once, by the caller of the sink.
  run_work_list(list.size(), workers, env, [&](size_t pos, int w) {
    if (!sink.disk_full()) job.work_item(list[pos], state[static_cast<size_t>(w)]);
  });
  if (!sink.disk_full()) job.sevenzip_phase(foreign);

  job.shared_phase = true;
  for (size_t i = 0; i < shared.size() && !progress.cancelled() && !sink.disk_full();) {
    // Neighbours that need the same decoder form one run, which keeps the order across both
    // decoders. Two of ours, one for the plugin and one of ours make three runs.
    const bool theirs = !(entries[shared[i]].flags & kZipFlagStrong) && !ours(entries[shared[i]]);
    std::vector<uint32_t> run;
    while (i < shared.size()) {
      const ZipEntry& e = entries[shared[i]];
      if ((!(e.flags & kZipFlagStrong) && !ours(e)) != theirs) break;
      run.push_back(shared[i++]);
    }
    if (theirs) {
      job.sevenzip_phase(run);
    } else {
      // A single worker keeps the order within the run.
      run_work_list(run.size(), 1, env, [&](size_t pos, int) { job.work_item(run[pos], state[0]); });
    }
  }
  return progress.cancelled() ? TQ_CANCELLED : TQ_OK;
}

// Reads one item into memory, up to limit bytes. A result cut at the limit is a success with
// truncated set. Methods not decoded here go to read_with_sevenzip.
tq_result ZipArchive::read_item(uint64_t index, uint64_t limit, OpEnv& env,
                                ItemBytes& bytes, bool& truncated) {
  bytes.clear();
  truncated = false;
  if (index >= entries.size()) return TQ_INVALID_ARGUMENT;
  if (changed_on_disk()) return TQ_ARCHIVE_CHANGED;
  const ZipEntry& e = entries[index];
  if (e.is_dir) return TQ_OK;
  if (e.overlaps) return TQ_FINISHED_WITH_ERRORS;
  if (e.flags & kZipFlagStrong) return TQ_UNSUPPORTED;
  if (!ours(e)) return read_with_sevenzip(index, limit, env, bytes, truncated);
  passwords.begin_operation();
  SingleItemJob single(*this, env);
  ZipExtractJob& job = single.job;
  ZipExtractJob::Src src;
  const int u = job.unlock(index, src, false);
  if (u != 0) return u;

  const uint64_t L = std::min(e.size, limit);
  // The CRC covers the whole item, so it can be compared only when the limit does not cut it.
  const bool check = L == e.size && src.check_crc;
  constexpr size_t kPiece = 0x400000;
  bool damaged = false;
  if (src.method == kZipDeflate) {
    std::vector<uint8_t> in(static_cast<size_t>(std::min<uint64_t>(src.left, kPiece)));
    FastInflater inflater;
    // No more room than the item can fill: a small one is not given 4 MiB to zero.
    std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(L, 1), kPiece)));
    while (bytes.size() < L) {
      if (env.progress->cancelled()) return TQ_CANCELLED;
      if (inflater.input_left() == 0 && src.left > 0) {
        size_t n = 0;
        if (!job.next_block(src, in.data(), kPiece, n)) return TQ_CANNOT_READ;
        inflater.input(in.data(), n);
      }
      const size_t before = inflater.input_left();
      size_t produced = 0;
      const FastInflater::Step step = inflater.run(out.data(), out.size(), produced);
      // The last piece may yield more than is wanted. With L at 5 MiB, the second 4 MiB piece
      // contributes just 1 MiB.
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(produced, L - bytes.size()));
      bytes.insert(bytes.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep));
      if (step == FastInflater::kEnd) break;
      if (step == FastInflater::kError ||
          (produced == 0 && inflater.input_left() == before && !(before == 0 && src.left > 0))) {
        damaged = true;
        break;
      }
    }
  } else {
    // Stored data goes straight into the result; what is reserved exists in the file.
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(L, src.left)));
    while (bytes.size() < L && src.left > 0) {
      if (env.progress->cancelled()) return TQ_CANCELLED;
      size_t n = 0;
      const size_t at = bytes.size();
      const size_t cap = static_cast<size_t>(std::min<uint64_t>(L - at, kPiece));
      // Grows the result first so that the read lands directly in it, then cuts it back to what
      // arrived, or to the old length on failure.
      bytes.resize(at + cap);
      const bool read = job.next_block(src, bytes.data() + at, cap, n);
      bytes.resize(read ? at + n : at);
      if (!read) return TQ_CANNOT_READ;
    }
  }
  truncated = bytes.size() < e.size;
  // Data that ended before what was asked for is damage, not a cut at the limit.
  if (damaged || bytes.size() < L) return TQ_FINISHED_WITH_ERRORS;
  if (truncated || !check) return TQ_OK;
  if (crc32_update(0, bytes.data(), bytes.size()) == e.crc) return TQ_OK;
  // A wrong CRC is blamed on the password unless that password is proven; with a proven one the
  // data itself is damaged.
  if (e.encrypted() && !passwords.is_proven(src.pick.bytes)) {
    passwords.reject(index, src.pick.bytes);
    return TQ_BAD_PASSWORD;
  }
  return TQ_FINISHED_WITH_ERRORS;
}

// Tests from cheap to costly and stops at the first clear answer: the item's quick check, then a
// short trial decode, then evidence from the archive, then a full decode. Only a trial result of 0
// or 1 is a verdict; other values leave it open. The full decode must also be able to prove a
// password, so an item of two bytes does not confirm one.
bool ZipArchive::password_confirmed(size_t index, const std::string& bytes, OpEnv& env) {
  if (!password_matches(index, bytes)) return false;
  const int trial = password_decodes(index, bytes);
  if (trial == 0 || trial == 1) return trial == 1;
  if (password_evidence(bytes) == 1) return true;
  SingleItemJob single(*this, env);
  ZipExtractJob& job = single.job;
  ZipExtractJob::Src src;
  if (!job.locate(index, src)) return false;
  const ZipEntry& e = entries[index];
  if (src.data_start > reader->total || reader->total - src.data_start < e.packed_size) return false;
  if (job.prepare(e, items[index], src, &bytes) != 0) return false;
  bool was_cancelled = false;
  const int code = job.decode_all(src, was_cancelled);
  return code == 0 && !was_cancelled && src.proves;
}

// Asks unlock for proof, so a guess that merely passes the quick check is first tried on the data.
// For an unencrypted item it succeeds with the pick untouched.
tq_result ZipArchive::find_password(size_t index, OpEnv& env, std::string& out) {
  passwords.begin_operation();
  SingleItemJob single(*this, env);
  ZipExtractJob& job = single.job;
  ZipExtractJob::Src src;
  const int r = job.unlock(index, src, true);
  if (r == 0) out = src.pick.bytes;
  return r;
}

tq_result ZipArchive::read_with_sevenzip(uint64_t index, uint64_t limit, OpEnv& env,
                                         ItemBytes& bytes, bool& truncated) {
  if (!plugin_decoders().available()) return TQ_UNSUPPORTED;
  const ZipEntry& e = entries[index];
  truncated = e.size > limit;
  // An item over the limit gets no partial bytes, unlike one read by read_item itself.
  if (truncated) return TQ_FINISHED_WITH_ERRORS;  // past the limit, as a memory read refuses
  SinkConfig config;
  config.download_mark = false;
  config.keep_mode = false;
  config.keep_times = false;
  config.skip_mac_meta = false;
  config.memory_limit = limit;  // also bounds data longer than its directory says
  // Kept apart from the size of bytes because a delivery of zero bytes is a delivery too.
  bool delivered = false;
  tq_result copied = TQ_OK;
  config.memory_sink = [&](uint32_t, uint8_t* data, uint64_t n) {
    // The exception is held in copied, not thrown through the plugin, and the buffer is freed here
    // either way.
    try {
      bytes.insert(bytes.end(), data, data + n);
      delivered = true;
    } catch (const std::bad_alloc&) {
      copied = TQ_NO_MEMORY;
    }
    std::free(data);
    return true;
  };
  // A null report gives this read a list of its own, searched below for a password problem.
  OpEnv inner(env.callbacks, env.progress, nullptr, env.threads, env.order);
  passwords.begin_operation();
  tq_result r;
  {
    ExtractSink sink(config, inner);
    r = plugin_decoders().extract_indices(path, memory, memory_size, "zip",
                                          {static_cast<uint32_t>(index)}, items, sink, inner,
                                          passwords);
    // finish has to run while the sink is alive, and its result replaces the plugin's.
    if (r == TQ_OK || r == TQ_FINISHED_WITH_ERRORS) r = sink.finish();
  }
  // The order matters: lack of memory or a cancel can leave bytes incomplete, so both outrank
  // delivered.
  if (copied != TQ_OK) return copied;
  if (r == TQ_CANCELLED || env.progress->cancelled()) return TQ_CANCELLED;
  if (r == TQ_NO_SEVENZIP || r == TQ_NOT_ARCHIVE) return TQ_UNSUPPORTED;
  if (delivered) return TQ_OK;
  for (const tq_report::Entry& problem : inner.report->entries)
    if (problem.kind == TQ_PROBLEM_PASSWORD) return TQ_BAD_PASSWORD;
  // Success without any data is still a failure for the caller, who asked for the bytes.
  return r == TQ_OK ? TQ_FINISHED_WITH_ERRORS : r;
}

}  // namespace tq
