// Delivering EGG items: ciphers, the password search, parallel extraction into the sink of
// non-solid archives, and one item into memory, solid or not.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/crypto/Crypto.h"
#include "tq/alzegg/egg_archive.h"
#include "tq/alzegg/extract_loop.h"
#include "tq/alzegg/password_variants.h"
#include "tq/codec/block_decoder.h"
#include "tq/core/password_probe.h"
#include "tq/core/platform.h"
#include "tq/ops/extract_schedule.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"

namespace tq {
namespace {

// Decrypts and decodes EGG entries, either many at once into a sink or one into memory.
// EggArchive::extract hands solid archives to extract_solid and otherwise orders the files and
// lets workers call EggJob::run_entry, which readies a cipher and then decodes in memory or
// straight to the output file. EggArchive::read_item serves both solid and non-solid archives
// through read_blocks. Both ways share the archive's password store, where judgements on one item
// can affect later ones. A cipher is stateful, so packed bytes must pass through it once, in
// order, and another attempt needs a freshly initialised one.
constexpr uint64_t kVerifyMax = 67108864;
// Links are decoded in memory whatever their size, so the target and its packed form are both
// bounded before decoding starts.
constexpr uint64_t kLinkMax = 65536;
constexpr uint64_t kLinkPackedMax = 131072;
const char* const kTruncated = "archive is truncated (or a volume is missing)";

using Pick = WipedPick;

// The key derivation of LEA records: key, then the MAC key, then the verifier, as WinZip AES
// lays them out. key_out and mac_key_out take k bytes each when given.
bool lea_check(const EggCrypt& r, const std::string& p, uint8_t* key_out,
               uint8_t* mac_key_out = nullptr) {
  const size_t k = egg_lea_key(r.method);
  const size_t salt = egg_salt_size(r.method);
  // Room for the longest case, k = 32: key in bytes 0 to 31, MAC key in 32 to 63, verifier in 64
  // and 65.
  uint8_t out[66];
  if (!platform::pbkdf2_sha1(p.data(), p.size(), r.salt, salt, 1000, out, 2 * k + 2)) return false;
  // The verifier is stored low byte first. Two bytes let about one wrong password in 65536
  // through, so a match is strong but not proof.
  const bool ok = out[2 * k] == uint8_t(r.verifier) && out[2 * k + 1] == uint8_t(r.verifier >> 8);
  if (ok && key_out) std::memcpy(key_out, out, k);
  if (ok && mac_key_out) std::memcpy(mac_key_out, out + k, k);
  plat::WipeMemory(out, sizeof out);
  return ok;
}

}  // namespace

Codec egg_codec(uint8_t method) {
  switch (method) {
    case 0: return Codec::Store;
    case 1: return Codec::Deflate;
    case 2: return Codec::Bzip2;
    case 3: return Codec::Azo;
    case 4: return Codec::Lzma;
    default: return Codec::Unsupported;
  }
}

// Decodes one block of `avail` packed bytes, counting in `fed` those the decoder took: the
// authentication code also covers the packed bytes it leaves after its stream's end.
DecodeResult run_counted(Decompressor& d, const EggBlock& b, uint64_t avail, const Decompressor::Read& source,
                         const Decompressor::Write& write, uint64_t& fed) {
  return d.run(
      egg_codec(b.method), avail, b.unpacked,
      [&](uint8_t* buf, size_t n) {
        // Bytes are counted after the read succeeded, so fed stays equal to the distance the
        // source has moved.
        if (!source(buf, n)) return false;
        fed += n;
        return true;
      },
      write);
}

// The source must be the very one the decoder used, since it holds the position and fed merely
// says how much is left. With fed = 4990 and avail = 14990 it reads 4096, 4096 and 1808 bytes and
// drops them; passing them through the cipher is the whole purpose.
bool read_rest(const Decompressor::Read& source, uint64_t fed, uint64_t avail) {
  uint8_t rest[4096];
  while (fed < avail) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof rest, avail - fed));
    if (!source(rest, n)) return false;
    fed += n;
  }
  return true;
}

bool EggCipher::init(const EggCrypt& r, const std::string& p) {
  kind = 0;
  if (r.method == 0) {
    kind = 1;
    zip.init(p);
    uint8_t header[12];
    // A copy, because checking the header works on the buffer while the stored record has to stay
    // intact for other attempts.
    std::memcpy(header, r.zip_header, 12);
    // The check byte is the top byte of the CRC, 0xA1 for 0xA1B2C3D4. A single byte lets about one
    // wrong password in 256 pass.
    return zip.check_header(header, static_cast<uint8_t>(r.zip_crc >> 24));
  }
  if (r.method == 1 || r.method == 2) {
    kind = 2;
    const uint8_t v[2] = {uint8_t(r.verifier), uint8_t(r.verifier >> 8)};
    // 1 and 3 are WinZip's strength codes for 128-bit and 256-bit AES.
    return aes.init_decrypt(p, r.method == 1 ? 1 : 3, r.salt, v);
  }
  if (egg_lea_key(r.method) != 0) {
    kind = 3;
    uint8_t key[32], mac_key[32];
    const size_t k = egg_lea_key(r.method);
    const bool ok = lea_check(r, p, key, mac_key) && lea.init(key, k);
    // A MAC that cannot be set up does not fail the password: data still decrypts, and
    // code_matches later reports the mismatch if a code is stored.
    lea_mac_ok = ok && lea_mac.init(mac_key, k);
    plat::WipeMemory(key, sizeof key);
    plat::WipeMemory(mac_key, sizeof mac_key);
    return ok;
  }
  return false;
}

bool EggCipher::decrypt(uint8_t* data, size_t n) {
  switch (kind) {
    case 1: zip.decrypt(data, n); return true;
    case 2: return aes.decrypt(data, n);
    case 3:
      // Has to run before crypt, which overwrites the ciphertext in place.
      if (lea_mac_ok) lea_mac_ok = lea_mac.update(data, n);  // the code covers the ciphertext
      lea.crypt(data, n);
      return true;
    default: return true;
  }
}

// To be called once, after the last packed byte: finishing the LEA MAC uses it up, and a second
// call with a stored code returns false.
bool EggCipher::code_matches(const EggCrypt& r) {
  if (!r.has_code) return true;  // nothing stored to compare with
  if (kind == 2) return aes.finish_check(r.code);
  if (kind != 3) return true;
  uint8_t digest[20];
  if (!lea_mac_ok || !lea_mac.finish(digest)) return false;
  lea_mac_ok = false;
  uint8_t diff = 0;
  // Differences are gathered over all 10 stored bytes without an early exit, so the time taken
  // does not depend on where they differ. The other 10 bytes of the SHA-1 digest are not stored.
  for (size_t i = 0; i < sizeof r.code; ++i) diff |= static_cast<uint8_t>(digest[i] ^ r.code[i]);
  return diff == 0;
}

int EggArchive::prepare_cipher(uint64_t probe_item, int32_t c, const EggBlock* first, const std::string& name,
                               OpEnv& env, EggCipher& cipher, PasswordPick& pick) {
  const EggCrypt& r = crypts[static_cast<size_t>(c)];
  if (!r.complete) return TQ_PROBLEM_UNSUPPORTED;
  std::string keyed_for;
  bool keyed = false;
  PasswordProbe probe;
  probe.item = probe_item;
  // 949 is the Korean code page; the forms are the byte strings one typed password may stand for
  // under it.
  probe.codepage = 949;
  probe.forms = [](const std::string& p) {
    PasswordForms forms = password_variants(p, 949);
    return std::vector<std::string>(std::make_move_iterator(forms.begin()), std::make_move_iterator(forms.end()));
  };
  probe.quick_check = [&](const std::string& b) {
    if (!cipher.init(r, b)) return false;
    keyed = true;
    keyed_for = b;
    return true;
  };
  // The one-byte ZipCrypto check is too weak to settle a password, while the two-byte AES and LEA
  // verifiers are accepted.
  probe.trust_quick_check = r.method != 0;
  probe.trial = [&](const std::string& b) {
    if (!first) return -1;
    // The trial decodes with a cipher of its own, since decrypting through the caller's would move
    // it away from the start of the data.
    auto trial = std::make_unique<EggCipher>();
    if (!trial->init(r, b)) return -1;
    ByteRange source{reader.total(), [this](void* dst, uint64_t n, uint64_t pos) { return reader.pread(dst, n, pos); }};
    return probe_block(source, egg_codec(first->method), first->data_pos, first->packed, first->unpacked, first->crc,
                       true, [&trial](uint8_t* d, size_t n) { trial->decrypt(d, n); }, &env.progress->cancel);
  };
  // Judges a password by how many other encryption records it fits: 1 speaks for it, 0 against it,
  // -1 leaves it open. Incomplete records are passed over, and 16 tests at most bound the cost of
  // key derivation.
  probe.evidence = [this](const std::string& b) {
    int tested = 0, matched = 0, score = 0;
    for (const EggCrypt& o : crypts) {
      if (!o.complete) continue;
      if (tested >= 16) break;
      ++tested;
      bool ok = false;
      if (o.method == 0) {
        ok = zipcrypto_password_ok(b, o.zip_header, static_cast<uint8_t>(o.zip_crc >> 24));
      } else if (o.method == 1 || o.method == 2) {
        const uint8_t v[2] = {uint8_t(o.verifier), uint8_t(o.verifier >> 8)};
        ok = aes_password_ok(b, o.method == 1 ? 1 : 3, o.salt, v);
      } else if (egg_lea_key(o.method) != 0) {
        ok = lea_check(o, b, nullptr);
      }
      if (ok) {
        ++matched;
        // A two-byte verifier weighs twice a one-byte check. More than 2 points are needed, so two
        // AES or LEA matches (4) suffice, as do three ZipCrypto ones (3).
        score += o.method == 0 ? 1 : 2;
        if (score > 2) return 1;
      }
    }
    if (score > 2) return 1;
    // Fewer than a quarter matching is evidence against the password: 1 of 5 gives 4 < 5 and
    // returns 0, while 1 of 4 gives 4 < 4, which is false, and stays undecided.
    if (tested >= 4 && 4 * matched < tested) return 0;
    return -1;
  };
  const bool found = passwords.find_bytes(name, env.callbacks, probe, pick);
  const bool same = keyed && keyed_for == pick.bytes;
  wipe_string(keyed_for);
  if (!found) return TQ_PROBLEM_PASSWORD;
  if (same) return 0;
  return cipher.init(r, pick.bytes) ? 0 : TQ_PROBLEM_PASSWORD;
}

// The returned function keeps its own position, starting at the block's data. Pass it by
// reference, as run_counted and read_rest do: a copy would advance separately while still moving
// the same cipher. The cipher is not owned and must outlive it.
Decompressor::Read EggArchive::block_source(const EggBlock& b, EggCipher* cipher) {
  return [this, at = b.data_pos, cipher](uint8_t* buf, size_t n) mutable {
    if (!reader.pread(buf, n, at)) return false;
    at += n;
    return cipher ? cipher->decrypt(buf, n) : true;
  };
}

// Tests a password by decoding the whole block with a separate cipher and discarding the output. A
// cancel also gives false, so callers must check for it before blaming the password.
bool EggArchive::verify_block(int32_t c, const EggBlock& b, const std::string& p, OpEnv& env) {
  if (c < 0) return false;
  auto cipher = std::make_unique<EggCipher>();
  if (!cipher->init(crypts[static_cast<size_t>(c)], p)) return false;
  if (available(b) < b.packed) return false;
  Decompressor d;
  d.cancel = &env.progress->cancel;
  const DecodeResult r = d.run(
      egg_codec(b.method), b.packed, b.unpacked, block_source(b, cipher.get()),
      [&](const uint8_t*, size_t) { return !(env.progress->wait_if_paused() || env.progress->cancelled()); });
  // Under 3 bytes a CRC match means little: a wrong key yields the right single byte once in 256
  // tries.
  return r.code == 0 && r.produced == b.unpacked && b.unpacked >= 3 && r.crc == b.crc;
}

class EggJob {
 public:
  using Worker = ExtractWorker;

  EggJob(EggArchive& a, ExtractSink& s, OpEnv& e, int gate_width) : archive(a), sink(s), env(e), gate(gate_width) {}

  int decode_blocks(const EggEntry& e, EggCipher* cipher, Worker& w, const Decompressor::Write& write,
                    std::string& text, bool& crc_bad);
  void run_entry(uint32_t index, Worker& w);

  EggArchive& archive;
  ExtractSink& sink;
  OpEnv& env;
  CountingGate gate;
  bool shared_name = false;

 private:
  bool cancelled() const { return env.progress->cancelled(); }
  void in_memory(uint32_t index, const SinkItem& si, Worker& w, EggCipher* cipher, Pick& pick, bool proven);
  void streamed(uint32_t index, const SinkItem& si, Worker& w, EggCipher* cipher, Pick& pick, bool proven);
  // True means the cipher has been prepared afresh with another password, and the caller must drop
  // its output and decode again from the first block.
  bool again(uint32_t index, EggCipher* cipher, Pick& pick, int problem) {
    const EggEntry& e = archive.entries[index];
    if (!cipher || !archive.passwords.retry_other(index, pick, problem)) return false;
    const int r = archive.prepare_cipher(index, e.crypt, e.blocks.empty() ? nullptr : &e.blocks[0],
                                         archive.items[index].path, env, *cipher, pick);
    if (r != 0) {
      failed_prepare = r;
      return false;
    }
    return true;
  }
  int failed_prepare = 0;
};

int EggJob::decode_blocks(const EggEntry& e, EggCipher* cipher, Worker& w, const Decompressor::Write& write,
                          std::string& text, bool& crc_bad) {
  crc_bad = false;
  // Set for AES and LEA alone; ZipCrypto has no authentication code.
  const EggCrypt* crypt = cipher && cipher->authenticates() && e.crypt >= 0
                              ? &archive.crypts[static_cast<size_t>(e.crypt)]
                              : nullptr;
  for (const EggBlock& b : e.blocks) {
    const uint64_t avail = archive.available(b);
    Decompressor::Read source = archive.block_source(b, cipher);
    uint64_t fed = 0;
    const DecodeResult r = run_counted(w.decompressor, b, avail, source, write, fed);
    if (r.code == -1) return -1;
    // Tested before the decoder's own code, so that missing bytes are reported as truncation and
    // not as whatever error they caused in the decoder.
    if (avail < b.packed) {
      text = kTruncated;
      return TQ_PROBLEM_DAMAGED;
    }
    if (r.code != 0) {
      text = r.message;
      return r.code;
    }
    // A CRC failure does not end the loop: the remaining blocks are still delivered, and the
    // caller turns the flag into a problem once all are through.
    if (r.crc != b.crc) crc_bad = true;
    // The code covers every packed byte, also those a decoder left after its stream's end.
    if (crypt && crypt->has_code) read_rest(source, fed, avail);
  }
  // A code that does not match data whose CRCs do is damage the CRCs cannot see; with a
  // CRC failure as well, the password's judgement decides as before.
  if (crypt && !cipher->code_matches(*crypt) && !crc_bad) {
    text = "authentication code mismatch";
    return TQ_PROBLEM_DAMAGED;
  }
  return 0;
}

void EggJob::run_entry(uint32_t index, Worker& w) {
  const EggEntry& e = archive.entries[index];
  const Item& item = archive.items[index];
  SinkItem si = file_sink_item(item, index);
  si.mode = item.mode;
  si.is_link = e.link;
  si.shared_name = shared_name;
  env.progress->set_current(item.path);
  guard_item(sink, item.path, [&] {
    std::string text;
    if (archive.unsupported(e, text)) {
      sink.report(item.path, TQ_PROBLEM_UNSUPPORTED, text);
      return;
    }
    // An entry without blocks is genuine when its length is 0 and becomes an empty link or file; a
    // positive length means its data is gone.
    if (e.blocks.empty()) {
      if (e.length > 0) {
        sink.report(item.path, TQ_PROBLEM_DAMAGED, "data missing");
      } else if (e.link) {
        sink.add_symlink(si, std::string(), 0, std::string());
      } else {
        gate.acquire();
        std::unique_ptr<OutFile> out;
        if (sink.begin_file(si, out) == 0) sink.end_file(std::move(out), si, 0, std::string(), nullptr);
        gate.release();
      }
      return;
    }
    std::unique_ptr<EggCipher> cipher;
    Pick pick;
    bool proven = true;
    if (item.flags & kItemEncrypted) {
      if (e.crypt < 0) {
        sink.report(item.path, TQ_PROBLEM_UNSUPPORTED, "unknown encryption");
        return;
      }
      cipher = std::make_unique<EggCipher>();
      const int r = archive.prepare_cipher(index, e.crypt, &e.blocks[0], item.path, env, *cipher, pick);
      if (r != 0) {
        sink.report(item.path, r, r == TQ_PROBLEM_PASSWORD ? "wrong or missing password" : "unsupported encryption");
        return;
      }
      // With ZipCrypto and at most 2 bytes of content, neither the header check nor the CRC says
      // much, so success must not count as proof of the password.
      proven = !(archive.crypts[static_cast<size_t>(e.crypt)].method == 0 && e.size <= 2);
    }
    uint64_t packed = 0;
    for (const EggBlock& b : e.blocks) packed += b.packed;
    if (e.link && (e.size > kLinkMax || packed > kLinkPackedMax)) {
      sink.report(item.path, TQ_PROBLEM_NOT_EXTRACTED, "link target too long");
      return;
    }
    // Both sizes have to be small, because a small packed size can expand to a huge file. Links go
    // to memory regardless, since add_symlink needs the whole target at once.
    if ((packed <= kBigItem && e.size <= kBigItem) || e.link)
      in_memory(index, si, w, cipher.get(), pick, proven);
    else
      streamed(index, si, w, cipher.get(), pick, proven);
  });
}

// Decodes completely before the sink is touched, so trying another password costs no output file
// and a cancel leaves none behind.
void EggJob::in_memory(uint32_t index, const SinkItem& si, Worker& w, EggCipher* cipher, Pick& pick, bool proven) {
  const EggEntry& e = archive.entries[index];
  int result = 0;
  std::string text;
  for (;;) {
    // The buffer belongs to the worker and is reused, so what a previous entry or attempt left
    // must go first.
    w.buffer.clear();
    w.buffer.reserve(static_cast<size_t>(e.size));
    bool crc_bad = false;
    text.clear();
    result = decode_blocks(e, cipher, w, [&](const uint8_t* d, size_t n) {
      if (cancelled()) return false;
      w.buffer.insert(w.buffer.end(), d, d + n);
      return true;
    }, text, crc_bad);
    if (cancelled() || result == -1) return;
    if (result == 0 && crc_bad) {
      result = TQ_PROBLEM_CRC;
      text = "CRC mismatch";
    }
    if (again(index, cipher, pick, result)) continue;
    if (failed_prepare != 0) {
      sink.report(si.name, failed_prepare, failed_prepare == TQ_PROBLEM_PASSWORD ? "wrong or missing password" : "unsupported encryption");
      failed_prepare = 0;
      return;
    }
    if (cipher) archive.passwords.judge(index, pick.bytes, proven, result, text);
    break;
  }
  // A damaged link is reported and not created, whereas a damaged file below is written with what
  // was decoded and its problem passed to end_file.
  if (e.link) {
    if (result != 0) {
      sink.report(si.name, result, text);
    } else {
      sink.add_symlink(si, std::string(w.buffer.begin(), w.buffer.end()), 0, std::string());
      env.progress->bytes_done += w.buffer.size();
    }
  } else {
    // The gate is held for the file work alone, leaving decoding to run in parallel.
    gate.acquire();
    std::unique_ptr<OutFile> out;
    if (sink.begin_file(si, out) == 0) {
      out->write(w.buffer.data(), w.buffer.size());
      sink.end_file(std::move(out), si, result, text, nullptr);
    }
    gate.release();
    env.progress->bytes_done += e.size;
  }
  // The worker lives on, so a buffer above 16 MiB is freed here; clear() would keep its capacity.
  if (w.buffer.capacity() > 16 * 1048576) std::vector<uint8_t>().swap(w.buffer);
}

void EggJob::streamed(uint32_t index, const SinkItem& si, Worker& w, EggCipher* cipher, Pick& pick, bool proven) {
  const EggEntry& e = archive.entries[index];
  std::unique_ptr<OutFile> out;
  const int32_t begun = sink.begin_file(si, out);
  // The item will not be decoded in this case, yet its size was part of the expected total.
  if (begun == 1) env.progress->bytes_done += e.size;
  if (begun != 0) return;
  int result = 0;
  std::string text;
  uint64_t written = 0;
  for (;;) {
    written = 0;
    bool write_failed = false, stop = false, crc_bad = false;
    text.clear();
    result = decode_blocks(e, cipher, w, [&](const uint8_t* d, size_t n) {
      if (env.progress->wait_if_paused() || cancelled()) {
        stop = true;
        return false;
      }
      return write_counted(*out, d, n, write_failed, written, *env.progress);
    }, text, crc_bad);
    // A failed write also makes the callback return false, so write_failed is needed to tell it
    // from a cancel, which discards the file.
    if (!write_failed && (stop || cancelled() || result == -1)) {
      sink.abort_file(std::move(out));
      return;
    }
    // The trouble lies with the output and not the archive, so the loop is left before a password
    // can be retried or judged for it.
    if (write_failed) {
      result = 0;
      text.clear();
      break;
    }
    if (result == 0 && crc_bad) {
      result = TQ_PROBLEM_CRC;
      text = "CRC mismatch";
    }
    if (again(index, cipher, pick, result)) {
      // The next attempt counts its bytes again, so those of the failed one are taken back first.
      env.progress->bytes_done -= std::min<uint64_t>(env.progress->bytes_done.load(), written);
      if (out->restart()) continue;
      break;
    }
    if (failed_prepare != 0) {
      failed_prepare = 0;
      sink.abort_file(std::move(out));
      return;
    }
    if (cipher) archive.passwords.judge(index, pick.bytes, proven, result, text);
    break;
  }
  // Tops up progress when decoding ended early: with size 1000 and 600 written, 400 are added.
  if (written < e.size) env.progress->bytes_done += e.size - written;
  sink.end_file(std::move(out), si, result, text, nullptr);
}

tq_result EggArchive::extract(const std::vector<uint32_t>& ids, ExtractSink& sink, OpEnv& env) {
  passwords.begin_operation();
  std::vector<uint32_t> files =
      start_extraction(ids, items, [this](uint32_t i) { return entries[i].folder; }, sink, env);
  if (solid) return extract_solid(files, sink, env);
  const std::vector<uint32_t> same = sink.take_same_names(files, items);
  std::vector<WorkItem> work;
  for (uint32_t i : files) {
    const EggEntry& e = entries[i];
    uint64_t packed = 0;
    for (const EggBlock& b : e.blocks) packed += b.packed;
    // The last field repeats run_entry's size test, so the schedule knows which entries will be
    // streamed; links are the exception, as they are decoded in memory there.
    work.push_back({i, e.size, e.blocks.empty() ? 0 : e.blocks[0].data_pos, packed > kBigItem || e.size > kBigItem});
  }
  const std::vector<uint32_t> list = order_work(std::move(work), 0);
  const int workers = extract_workers(env, list.size());
  EggJob job(*this, sink, env, extract_gate_width(workers));
  return run_extraction(job, list, same, workers, job.shared_name, env);
}

tq_result EggArchive::read_block(Decompressor& d, const EggBlock& b, EggCipher* cipher, OpEnv& env,
                                 const ItemBytes& out, const bool& done, bool& crc_failed,
                                 const Decompressor::Write& write) {
  const uint64_t avail = available(b);
  Decompressor::Read source = block_source(b, cipher);
  uint64_t fed = 0;
  const DecodeResult r = run_counted(d, b, avail, source, write, fed);
  if (env.progress->cancelled()) return TQ_CANCELLED;
  // This is a reference to the flag the write callback sets during the run above. A decode stopped
  // on purpose may end with an error code, which must not be taken for damage.
  if (done) return TQ_OK;
  // With earlier bytes already in, the result is a partial read with errors and not a plain
  // failure.
  if (avail < b.packed || r.code == 7) return out.empty() ? TQ_CANNOT_READ : TQ_FINISHED_WITH_ERRORS;
  if (r.code != 0) return TQ_FINISHED_WITH_ERRORS;
  if (r.crc != b.crc) crc_failed = true;
  // The authentication code covers the packed bytes a decoder left after its stream's end.
  if (cipher && cipher->authenticates()) read_rest(source, fed, avail);
  return TQ_OK;
}

tq_result EggArchive::read_blocks(const BlockRead& plan, EggCipher* cipher, OpEnv& env, ItemBytes& out,
                                  bool& crc_failed, bool& stopped) {
  const uint64_t to = plan.from + plan.limit;
  Decompressor d;
  d.cancel = &env.progress->cancel;
  std::vector<uint8_t> skip_buf;
  for (size_t bi = 0; bi < plan.blocks.size() && out.size() < plan.limit; ++bi) {
    const EggBlock& b = plan.blocks[bi];
    // Where the block's first decoded byte stands: in the stream, or after what is in.
    uint64_t spos = plan.solid ? b.stream_offset : out.size();
    // A block wholly before the item is not decoded, but the cipher runs through the solid stream
    // without a break and has to be moved past its packed bytes.
    if (plan.solid && spos + b.unpacked <= plan.from) {
      if (cipher) {
        const tq_result r = pass_cipher(b, b.packed, *cipher, skip_buf, env.progress);
        if (r != TQ_OK) return r;
      }
      continue;
    }
    if (plan.solid && on_solid_decode) on_solid_decode(bi);
    const tq_result r = read_block(d, b, cipher, env, out, stopped, crc_failed, [&](const uint8_t* p, size_t n) {
      // Clips each decoded piece to the wanted range. With from 5000, limit 100 and a piece of
      // 1024 bytes at 4096, lo is 5000 and hi 5100, so bytes 904 to 1003 of the piece are taken.
      const uint64_t lo = std::max(spos, plan.from), hi = std::min(spos + n, to);
      if (lo < hi) out.insert(out.end(), p + (lo - spos), p + (hi - spos));
      spos += n;
      // Without stop_when_full the decode runs to the block's end although surplus bytes are
      // dropped, because its CRC and the authentication code need all of it.
      if (plan.stop_when_full && out.size() >= plan.limit) {
        stopped = true;
        return false;
      }
      return !env.progress->cancelled();
    });
    if (r != TQ_OK) return r;
    if (stopped) break;
  }
  return TQ_OK;
}

tq_result EggArchive::read_item(uint64_t index, uint64_t max, OpEnv& env, ItemBytes& out, bool& truncated) {
  out.clear();
  truncated = false;
  if (index >= entries.size()) return TQ_INVALID_ARGUMENT;
  const EggEntry& e = entries[index];
  if (e.folder) return TQ_OK;
  std::string text;
  if (unsupported(e, text)) return TQ_UNSUPPORTED;
  passwords.begin_operation();
  const uint64_t limit = std::min(e.size, max);
  // The reservation is capped because the size comes from the archive and may be false; the buffer
  // still grows past it if the data is real.
  out.reserve(static_cast<size_t>(std::min(limit, kVerifyMax)));
  // A solid archive has one cipher for its whole stream, so password decisions are kept under item
  // 0 instead of the item asked for.
  const uint64_t probe_item = solid ? 0 : index;
  const int32_t c = solid ? solid_crypt() : e.crypt;
  const EggBlock* first = solid ? (solid_blocks.empty() ? nullptr : &solid_blocks[0])
                                : (e.blocks.empty() ? nullptr : &e.blocks[0]);
  auto cipher = std::make_unique<EggCipher>();
  Pick pick;
  const bool encrypted = (items[index].flags & kItemEncrypted) && c >= 0;
  if (encrypted) {
    for (;;) {
      const int r = prepare_cipher(probe_item, c, first, items[index].path, env, *cipher, pick);
      if (r == TQ_PROBLEM_PASSWORD) return TQ_BAD_PASSWORD;
      if (r != 0) return TQ_UNSUPPORTED;
      if (!first || passwords.shows_as_is(pick.bytes)) break;
      if (pick.last_resort) return TQ_BAD_PASSWORD;
      // A first block too short to prove anything, or too large to decode just for a test, cannot
      // be verified. The password is then used only if the search called it certain.
      if (first->packed > kVerifyMax || first->unpacked < 3 || first->unpacked > kVerifyMax) {
        if (pick.certain) break;
        return TQ_BAD_PASSWORD;
      }
      if (verify_block(c, *first, pick.bytes, env)) {
        passwords.prove(pick.bytes);
        // Going round again prepares the cipher once more and asks shows_as_is anew, which is the
        // way out for a proven password.
        continue;
      }
      // Comes before the password is rejected, as a cancelled verification looks like a failed
      // one.
      if (env.progress->cancelled()) return TQ_CANCELLED;
      if (passwords.retry_other(probe_item, pick, 1)) continue;
      passwords.reject(probe_item, pick.bytes);
      return TQ_BAD_PASSWORD;
    }
  }
  EggCipher* keyed = encrypted ? cipher.get() : nullptr;
  // A solid stream's code covers all of it: it speaks for an item read whole that ends in the
  // last block, whose read goes through the whole stream anyway.
  const bool stream_code = solid && keyed && keyed->authenticates() && e.size > 0 && limit == e.size &&
                           !solid_blocks.empty() && e.stream_offset + e.size > solid_blocks.back().stream_offset;
  const BlockRead plan{solid ? solid_blocks : e.blocks, solid ? e.stream_offset : 0, limit,
                       (solid && !stream_code) || limit < e.size, solid};
  bool crc_failed = false, limit_reached = false;
  const tq_result r = read_blocks(plan, keyed, env, out, crc_failed, limit_reached);
  if (solid || r == TQ_OK) truncated = out.size() < e.size;
  if (r != TQ_OK) return r;
  if (solid) {
    // A CRC is compared only for blocks decoded to their end, so a solid read that stopped inside
    // a block says nothing about that block.
    if (out.size() >= e.size && crc_failed) return TQ_FINISHED_WITH_ERRORS;
    if (stream_code && !keyed->code_matches(crypts[static_cast<size_t>(c)])) return TQ_FINISHED_WITH_ERRORS;
    return TQ_OK;
  }
  if (!limit_reached && crc_failed) {
    // With a proven password a CRC failure means damaged data; with any other the password is the
    // likelier cause, so it is rejected and the caller can ask again.
    if (encrypted && !passwords.is_proven(pick.bytes)) {
      passwords.reject(index, pick.bytes);
      return TQ_BAD_PASSWORD;
    }
    return TQ_FINISHED_WITH_ERRORS;
  }
  // The whole item read: its ciphertext all went through the cipher, so the code can speak.
  if (!limit_reached && keyed && keyed->authenticates() &&
      !keyed->code_matches(crypts[static_cast<size_t>(c)]))
    return TQ_FINISHED_WITH_ERRORS;
  return TQ_OK;
}

}  // namespace tq
