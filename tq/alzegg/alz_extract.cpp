// Delivering ALZ items: parallel extraction into the sink, one item into memory, and the
// ZipCrypto password search both share.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "tq/alzegg/alz_archive.h"
#include "tq/alzegg/extract_loop.h"
#include "tq/alzegg/password_variants.h"
#include "tq/codec/block_decoder.h"
#include "tq/core/password_probe.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/ops/extract_schedule.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"

namespace tq {
namespace {

// Decodes archive entries either to a sink, with several workers, or into one memory buffer. Both
// routes key a ZipCrypto cipher through prepare_cipher, pull packed bytes through EntryInput and
// run a Decompressor over them. Extraction goes from extract to AlzJob::run_entry, which holds
// small items in memory until their password is settled and streams large ones straight to an open
// output. The archive's password store is shared by all of this, so begin_operation comes before
// any search, and later results are fed back to it.
constexpr uint64_t kVerifyMax = 67108864;  // read_item decodes up to this much to prove a password
const char* const kTruncated = "archive is truncated (or a volume is missing)";

Codec codec_of(const AlzEntry& e) {
  switch (e.method) {
    case 0: return Codec::Store;
    case 1: return Codec::AlzBzip2;
    case 2: return Codec::Deflate;
    default: return Codec::Unsupported;
  }
}

// Passwords need a concrete code page to be turned into bytes, so 0 and 65001 both become 949,
// while a value such as 1252 passes through unchanged.
int password_codepage(int32_t cp) { return cp == 0 || cp == 65001 ? 949 : cp; }

using Pick = WipedPick;

// Reads the entry's packed bytes in order, decrypting them when a cipher is given.
struct EntryInput {
  const SpanReader& reader;
  uint64_t pos;
  ZipCrypto* cipher;
  bool operator()(uint8_t* buf, size_t n) {
    if (!reader.pread(buf, n, pos)) return false;
    pos += n;
    if (cipher) cipher->decrypt(buf, n);
    return true;
  }
};

}  // namespace

// Builds the callbacks that find_bytes uses to test candidates, then keys the caller's cipher with
// the chosen bytes. The index is not checked here. Calling it again for the same entry restarts
// the cipher at the first data byte, which the retry loops rely on.
int AlzArchive::prepare_cipher(uint64_t index, OpEnv& env, ZipCrypto& cipher, PasswordPick& pick) {
  const AlzEntry& e = entries[index];
  const uint8_t check = e.check_byte();
  const int cp = password_codepage(codepage);
  PasswordProbe probe;
  probe.item = index;
  probe.codepage = cp;
  probe.forms = [cp](const std::string& p) {
    PasswordForms forms = password_variants(p, cp);
    return std::vector<std::string>(std::make_move_iterator(forms.begin()),
                                     std::make_move_iterator(forms.end()));
  };
  // Compares a single byte, so about 1 wrong password in 256 passes. That is why the quick check
  // is not trusted alone and a trial decode is supplied as well.
  probe.quick_check = [&e, check](const std::string& b) {
    return zipcrypto_password_ok(b, e.crypt_header, check);
  };
  probe.trust_quick_check = false;
  // Each candidate gets a fresh cipher and its own copy of the header, leaving the entry's bytes
  // intact for the next one. The header check must run first because it also moves the keystream
  // to where the data begins. A stored CRC of 0 is passed on as having no checksum to compare.
  probe.trial = [this, &e, &env, check](const std::string& b) {
    ZipCrypto trial;
    trial.init(b);
    uint8_t header[12];
    std::memcpy(header, e.crypt_header, 12);
    if (!trial.check_header(header, check)) return 0;
    ByteRange source{reader.total(), [this](void* dst, uint64_t n, uint64_t pos) {
                       return reader.pread(dst, n, pos);
                     }};
    return probe_block(source, codec_of(e), e.data_offset, e.packed, e.unpacked, e.crc, e.crc != 0,
                       [&trial](uint8_t* data, size_t n) { trial.decrypt(data, n); }, &env.progress->cancel);
  };
  // A vote of the archive's other encrypted entries.
  probe.evidence = [this](const std::string& b) {
    // Stops after 16 entries or 3 passes. Three passes give 1. Fewer than 4 tested, or a quarter
    // or more passing, gives -1: 2 of 8 yields 8 >= 8. Otherwise the result is 0, as with 2 of 16,
    // where 8 is below 16.
    int tested = 0, passed = 0;
    for (const AlzEntry& o : entries) {
      if (!o.encrypted || o.is_dir) continue;
      if (tested >= 16 || passed >= 3) break;
      ++tested;
      if (zipcrypto_password_ok(b, o.crypt_header, o.check_byte())) ++passed;
    }
    if (passed >= 3) return 1;
    if (tested < 4 || 4 * passed >= tested) return -1;
    return 0;
  };
  if (!passwords.find_bytes(items[index].path, env.callbacks, probe, pick)) return TQ_PROBLEM_PASSWORD;
  cipher.init(pick.bytes);
  uint8_t header[12];
  std::memcpy(header, e.crypt_header, 12);
  // Called for its effect on the cipher: it consumes the 12 header bytes, and without it the data
  // would be decrypted with the wrong part of the keystream.
  cipher.check_header(header, check);
  return 0;
}

class AlzJob {
 public:
  using Worker = ExtractWorker;

  AlzJob(AlzArchive& a, ExtractSink& s, OpEnv& e, int gate_width)
      : archive(a), sink(s), env(e), gate(gate_width) {}

  void run_entry(uint32_t index, Worker& w);

  AlzArchive& archive;
  ExtractSink& sink;
  OpEnv& env;
  // Taken around the sink calls for empty and small items, so decoding itself runs outside it.
  // Large items do not take it.
  CountingGate gate;
  // Copied into each item's shared_name by run_entry; extract hands it to run_extraction.
  bool repeated = false;

 private:
  void small_entry(uint32_t index, const SinkItem& si, Worker& w, ZipCrypto& cipher, Pick& pick);
  void large_entry(uint32_t index, const SinkItem& si, Worker& w, ZipCrypto& cipher, Pick& pick);
  // The problem of a finished decode: truncation first, then the CRC.
  void verdict(const AlzEntry& e, const DecodeResult& r, int& problem, std::string& message) const {
    problem = r.code;
    message = r.message;
    if (archive.available(e) < e.packed) {
      problem = TQ_PROBLEM_DAMAGED;
      message = kTruncated;
    } else if (problem == 0 && !(e.crc == 0 && e.unpacked != 0) && e.crc != r.crc) {
      problem = TQ_PROBLEM_CRC;
      message = "CRC mismatch";
    }
  }
  void judge(uint32_t index, const Pick& pick, int& problem, std::string& message) {
    const AlzEntry& e = archive.entries[index];
    // A match proves a password only if there is a CRC and at least 3 bytes. A single stored byte
    // has just 256 possible values, so a wrong password could match it by chance.
    const bool proven = !(e.crc == 0 && e.unpacked != 0) && e.unpacked >= 3;
    archive.passwords.judge(index, pick.bytes, proven, problem, message);
  }
  bool cancelled() const { return env.progress->cancelled(); }
};

void AlzJob::run_entry(uint32_t index, Worker& w) {
  const AlzEntry& e = archive.entries[index];
  const Item& item = archive.items[index];
  SinkItem si = file_sink_item(item, index);
  si.shared_name = repeated;
  env.progress->set_current(item.path);
  guard_item(sink, item.path, [&] {
    // Tested before the password search, so nobody is asked for a password to an entry that cannot
    // be decoded.
    if (e.method >= 3) {
      sink.report(item.path, TQ_PROBLEM_UNSUPPORTED,
                  std::string("unsupported method: ") + (e.method == 3 ? "Deflate (obfuscated)" : "Unknown") +
                      " (" + std::to_string(e.method) + ")");
      return;
    }
    // An empty file needs no decoding, yet its packed form may not be empty: an empty Deflate
    // stream takes 2 bytes. Encrypted entries with packed bytes go on to the password search
    // instead.
    if (e.unpacked == 0 && (e.packed == 0 || (e.packed <= 16 && !e.encrypted))) {
      gate.acquire();
      std::unique_ptr<OutFile> out;
      if (sink.begin_file(si, out) == 0) sink.end_file(std::move(out), si, 0, std::string(), nullptr);
      gate.release();
      return;
    }
    ZipCrypto cipher;
    Pick pick;
    if (e.encrypted) {
      const int r = archive.prepare_cipher(index, env, cipher, pick);
      if (r != 0) {
        sink.report(item.path, r, "wrong or missing password");
        return;
      }
    }
    // Both sizes must fit, because a small packed size can expand greatly. The large flag set in
    // extract is the exact opposite of this test, and the two must stay in agreement.
    if (e.packed <= kBigItem && e.unpacked <= kBigItem)
      small_entry(index, si, w, cipher, pick);
    else
      large_entry(index, si, w, cipher, pick);
  });
}

// Decodes the whole item into the worker's reusable buffer before opening any output, so a wrong
// password costs only another pass in memory.
void AlzJob::small_entry(uint32_t index, const SinkItem& si, Worker& w, ZipCrypto& cipher, Pick& pick) {
  const AlzEntry& e = archive.entries[index];
  int problem = 0;
  std::string message;
  for (;;) {
    w.buffer.clear();
    w.buffer.reserve(static_cast<size_t>(e.unpacked));
    bool stop = false;
    // Rebuilt on each pass so that reading restarts at the entry's first data byte; prepare_cipher
    // has rewound the cipher to match.
    EntryInput in{archive.reader, e.data_offset, e.encrypted ? &cipher : nullptr};
    const DecodeResult r = w.decompressor.run(
        codec_of(e), archive.available(e), e.unpacked, std::ref(in), [&](const uint8_t* d, size_t n) {
          if (cancelled()) {
            stop = true;
            return false;
          }
          w.buffer.insert(w.buffer.end(), d, d + n);
          return true;
        });
    // Leaves before the sink has seen the item, so no partial file is created.
    if (r.code == -1 || stop) return;
    verdict(e, r, problem, message);
    if (e.encrypted && archive.passwords.retry_other(index, pick, problem)) {
      const int p = archive.prepare_cipher(index, env, cipher, pick);
      if (p != 0) {
        sink.report(si.name, p, "wrong or missing password");
        return;
      }
      continue;
    }
    if (e.encrypted) judge(index, pick, problem, message);
    break;
  }
  gate.acquire();
  std::unique_ptr<OutFile> out;
  // Content with a problem is still written, and the problem goes to end_file along with it.
  if (sink.begin_file(si, out) == 0) {
    out->write(w.buffer.data(), w.buffer.size());
    sink.end_file(std::move(out), si, problem, message, nullptr);
  }
  gate.release();
  env.progress->bytes_done += e.unpacked;
}

// Opens the output first and streams into it, so a password retry has to restart the file and take
// back the progress already counted.
void AlzJob::large_entry(uint32_t index, const SinkItem& si, Worker& w, ZipCrypto& cipher, Pick& pick) {
  const AlzEntry& e = archive.entries[index];
  std::unique_ptr<OutFile> out;
  const int32_t begun = sink.begin_file(si, out);
  // A result of 1 counts the item's full size as done; other non-zero results add nothing.
  if (begun == 1) env.progress->bytes_done += e.unpacked;
  if (begun != 0) return;
  int problem = 0;
  std::string message;
  uint64_t written = 0;
  for (;;) {
    written = 0;
    bool stop = false;
    bool write_failed = false;
    EntryInput in{archive.reader, e.data_offset, e.encrypted ? &cipher : nullptr};
    const DecodeResult r = w.decompressor.run(
        codec_of(e), archive.available(e), e.unpacked, std::ref(in), [&](const uint8_t* d, size_t n) {
          if (cancelled() || env.progress->wait_if_paused()) {
            stop = true;
            return false;
          }
          return write_counted(*out, d, n, write_failed, written, *env.progress);
        });
    if (stop) {
      sink.abort_file(std::move(out));
      return;
    }
    if (r.code == -1 || write_failed) {
      problem = 0;
      message.clear();
      break;  // the output carries its own failure
    }
    verdict(e, r, problem, message);
    if (e.encrypted && archive.passwords.retry_other(index, pick, problem)) {
      // Takes back what the failed pass counted, capped at the current total so the unsigned
      // counter cannot wrap: with 100 counted and 150 written, 100 is subtracted.
      env.progress->bytes_done -= std::min<uint64_t>(env.progress->bytes_done.load(), written);
      const int p = archive.prepare_cipher(index, env, cipher, pick);
      if (p != 0) {
        sink.abort_file(std::move(out));
        sink.report(si.name, p, "wrong or missing password");
        return;
      }
      if (out->restart()) continue;
      break;
    }
    if (e.encrypted) judge(index, pick, problem, message);
    break;
  }
  // Tops up progress when decoding ended early: 40 written of 100 adds 60. The comparison guards
  // the unsigned subtraction.
  if (e.unpacked > written) env.progress->bytes_done += e.unpacked - written;
  sink.end_file(std::move(out), si, problem, message, nullptr);
}

tq_result AlzArchive::extract(const std::vector<uint32_t>& ids, ExtractSink& sink, OpEnv& env) {
  passwords.begin_operation();
  std::vector<uint32_t> files =
      start_extraction(ids, items, [this](uint32_t i) { return entries[i].is_dir; }, sink, env);
  const std::vector<uint32_t> same = sink.take_same_names(files, items);
  std::vector<WorkItem> work;
  for (uint32_t i : files) {
    const AlzEntry& e = entries[i];
    work.push_back({i, e.unpacked, e.data_offset, e.packed > kBigItem || e.unpacked > kBigItem});
  }
  // Small items always go in archive order here, whatever order was asked for.
  const std::vector<uint32_t> list = order_work(std::move(work), 0);
  const int workers = extract_workers(env, list.size());
  AlzJob job(*this, sink, env, extract_gate_width(workers));
  return run_extraction(job, list, same, workers, job.repeated, env);
}

// Settles the password first, decoding once just to check it if need be, then decodes again to
// fill the buffer. Directories and empty entries return TQ_OK with no bytes, before the method is
// looked at.
tq_result AlzArchive::read_item(uint64_t index, uint64_t max, OpEnv& env, ItemBytes& out,
                                bool& truncated) {
  out.clear();
  truncated = false;
  if (index >= entries.size()) return TQ_INVALID_ARGUMENT;
  const AlzEntry& e = entries[index];
  if (e.is_dir || e.unpacked == 0) return TQ_OK;
  if (e.method > 2) return TQ_UNSUPPORTED;
  passwords.begin_operation();
  const Codec codec = codec_of(e);
  auto cancelled = [&env] { return env.progress->cancelled(); };
  ZipCrypto cipher;
  Pick pick;
  if (e.encrypted) {
    for (bool again = true; again;) {
      again = false;
      if (prepare_cipher(index, env, cipher, pick) != 0) return TQ_BAD_PASSWORD;
      if (passwords.shows_as_is(pick.bytes)) break;
      if (pick.last_resort) return TQ_BAD_PASSWORD;
      // The checking decode throws its output away, so it is limited to 64 MiB on both sizes and
      // needs a CRC to compare with.
      if (e.packed <= kVerifyMax && e.unpacked <= kVerifyMax && e.crc != 0) {
        Decompressor d;
        d.cancel = &env.progress->cancel;
        // The check runs on a copy, leaving the original cipher at the start of the data for the
        // real decode.
        ZipCrypto trial = cipher;
        EntryInput in{reader, e.data_offset, &trial};
        const DecodeResult r =
            d.run(codec, available(e), e.unpacked, std::ref(in), [&](const uint8_t*, size_t) { return !cancelled(); });
        if (cancelled()) return TQ_CANCELLED;
        if (r.code != 0 || r.crc != e.crc) {
          if (passwords.retry_other(index, pick, TQ_PROBLEM_CRC)) {
            again = true;
            continue;
          }
          passwords.reject(index, pick.bytes);
          return TQ_BAD_PASSWORD;
        }
        if (e.unpacked < 3) break;  // the keyed cipher is still at the start of the data
        passwords.prove(pick.bytes);
        // Goes round again instead of leaving, so the search and the shows_as_is test run with the
        // proof recorded.
        again = true;
        continue;
      }
      if (pick.certain) break;
      return TQ_BAD_PASSWORD;
    }
  }
  const uint64_t limit = std::min(e.unpacked, max);
  // The declared size may be huge or false, so at most 64 MiB is reserved up front and the buffer
  // grows from there.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, kVerifyMax)));
  bool limit_reached = false;
  Decompressor d;
  d.cancel = &env.progress->cancel;
  EntryInput in{reader, e.data_offset, e.encrypted ? &cipher : nullptr};
  const DecodeResult r = d.run(codec, available(e), e.unpacked, std::ref(in), [&](const uint8_t* p, size_t n) {
    const size_t room = static_cast<size_t>(limit - out.size());
    out.insert(out.end(), p, p + std::min(n, room));
    // Stops early only when the limit is below the full size. At the full size the decoder is left
    // to finish, so its CRC can be checked.
    if (limit < e.unpacked && out.size() == limit) {
      limit_reached = true;
      return false;
    }
    return !cancelled();
  });
  if (cancelled()) return TQ_CANCELLED;
  truncated = out.size() < e.unpacked;
  // Returns before the CRC test, because the decoder's CRC would cover only part of the content.
  if (limit_reached) return TQ_OK;
  if (available(e) < e.packed || r.code == 7) return out.empty() ? TQ_CANNOT_READ : TQ_FINISHED_WITH_ERRORS;
  if (r.code != 0) return TQ_FINISHED_WITH_ERRORS;
  if (e.crc == 0 || e.crc == r.crc) return TQ_OK;
  // With a proven password, a CRC mismatch means damaged data. Otherwise the password is blamed
  // and rejected for this entry.
  if (e.encrypted) {
    if (passwords.is_proven(pick.bytes)) return TQ_FINISHED_WITH_ERRORS;
    passwords.reject(index, pick.bytes);
    return TQ_BAD_PASSWORD;
  }
  return TQ_FINISHED_WITH_ERRORS;
}

}  // namespace tq
