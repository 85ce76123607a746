// Solid EGG archives: one password for the whole stream, the blocks decoded in order on the
// calling thread and cut into items while they are decoded; finished items wait for the
// verdict of the block they ended in.
#include <algorithm>
#include <cstring>
#include <memory>

#include "tq/alzegg/egg_archive.h"
#include "tq/alzegg/extract_loop.h"
#include "tq/codec/block_decoder.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/ops/report.h"

namespace tq {

Codec egg_codec(uint8_t method);

namespace {

// Longest link target, in bytes, that is collected in memory; a longer one is refused whole once
// its item ends.
constexpr uint64_t kLinkMax = 65536;
constexpr size_t kSkipPiece = 1048576;
const char* const kDamaged = "solid data is damaged";
const char* const kNotExtracted = "not extracted: solid data is damaged";
const char* const kMissing = "data missing (archive is truncated?)";

using Pick = WipedPick;

// Walks the unpacked stream with pos. route() advances it over decoded bytes and lose() over bytes
// that never came. Both open the item at pos through open_next() and end it with close_current(),
// which parks it in held. block_verdict() then marks the parked items and settle_held() hands them
// to the sink, so a verdict must come before the settling.
class SolidRouter {
 public:
  // One file's range in the unpacked stream, from offset up to but not including offset + size.
  // Unwanted files are listed too, since their bytes have to be walked past.
  struct F {
    uint32_t index = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool wanted = false;
    bool bad = false;
  };
  // An item whose bytes have all been passed but which the sink has not finished. Links have no
  // output and carry link_target instead; ok marks a link that is still created although its err
  // is set.
  struct Held {
    size_t file = 0;
    std::unique_ptr<OutFile> output;
    SinkItem si;
    int err = 0;
    std::string err_text;
    std::string link_target;
    bool ok = false;
    bool judged = false;  // its blocks' verdicts are in; it waits for the stream's code alone
  };

  SolidRouter(EggArchive& a, ExtractSink& s, OpEnv& e) : archive(a), sink(s), env(e) {}

  SinkItem make_si(uint32_t index) const {
    const Item& item = archive.items[index];
    SinkItem si = file_sink_item(item, index);
    si.mode = item.mode;
    si.is_link = archive.entries[index].link;
    return si;
  }
  bool is_link(const F& f) const { return archive.entries[f.index].link; }
  const std::string& path(const F& f) const { return archive.items[f.index].path; }

  // While the password is unproven, kinds 1 and 2 may just as well come from a wrong key, so they
  // become 3 with the first reason kept in brackets. Kind 3 passes unchanged, so a second call
  // does not wrap the text again.
  void settle(int& kind, std::string& text) const {
    if (unproven && (kind == 1 || kind == 2)) {
      text = "wrong password or damaged (" + text + ")";
      kind = 3;
    }
  }

  // An item without bytes has no block to wait for, so it goes to the sink at once and never
  // enters held.
  void finish_empty(F& f) {
    SinkItem si = make_si(f.index);
    if (is_link(f)) {
      sink.add_symlink(si, std::string(), 0, std::string());
      return;
    }
    std::unique_ptr<OutFile> o;
    const int32_t r = sink.begin_file(si, o);
    if (r == 2) stop = true;
    if (r == 0) sink.end_file(std::move(o), si, 0, std::string(), nullptr);
  }

  // Opens the item that covers pos, relying on files being in offset order. False means either
  // that no item covers pos or that the sink asked to stop, so callers look at stop next. With
  // lost set, the bytes at pos will not come and the item is opened only to be skipped.
  bool open_next(bool lost) {
    while (next < files.size() && files[next].offset <= pos) {
      const size_t i = next++;
      F& f = files[i];
      // With pos at 100, a file at 80 of size 50 still has bytes to come and is opened, but with
      // skip set, as its first 20 are gone. A file at 40 of size 50 ended at 90 and falls through
      // to the report below.
      if (f.size > 0 && f.offset + f.size > pos) {
        cur = i;
        open = true;
        err = 0;
        err_text.clear();
        link_target.clear();
        failed = false;
        skip = lost || f.offset < pos;
        if (f.wanted) {
          touched.push_back(i);
          if (f.offset < pos) env.progress->bytes_done += pos - f.offset;
          si = make_si(f.index);
          env.progress->set_current(si.name);
          if (!skip && !is_link(f)) {
            const int32_t r = sink.begin_file(si, out);
            if (r == 2) {
              stop = true;
              return false;
            }
            // The sink wants no data for this item. Its remaining size is counted here and wanted
            // is cleared, so that route() and lose() do not count it again.
            if (r == 1) {
              out.reset();
              env.progress->bytes_done += f.offset + f.size - pos;
              f.wanted = false;
            }
          }
        }
        return true;
      }
      if (f.size == 0 && f.wanted) {
        finish_empty(f);
      } else if (f.size > 0 && f.wanted) {
        sink.report(path(f), TQ_PROBLEM_NOT_EXTRACTED, kNotExtracted);
        env.progress->bytes_done += f.size;
      }
    }
    return false;
  }

  // Called when pos reaches the item's end, or when the stream ends inside it. A skipped item is
  // reported at once and marked bad, which keeps block_bad() from reporting it a second time.
  void close_current() {
    open = false;
    F& f = files[cur];
    if (!f.wanted) return;
    if (skip) {
      f.bad = true;
      sink.report(path(f), TQ_PROBLEM_NOT_EXTRACTED, kNotExtracted);
      out.reset();
      return;
    }
    if (is_link(f)) {
      Held h;
      h.file = cur;
      h.si = si;
      h.err = err;
      h.err_text = err_text;
      h.link_target = link_target;
      insert_held(std::move(h));
      return;
    }
    if (!out) return;
    // Closed now, finished once the block's verdict is known.
    sink.close_file(*out, si);
    Held h;
    h.file = cur;
    h.output = std::move(out);
    h.si = si;
    h.err = err;
    h.err_text = err_text;
    insert_held(std::move(h));
  }

  // Keeps held sorted by position in files, so items are finished in that order and not in the
  // order they were parked.
  void insert_held(Held h) {
    auto at = std::lower_bound(held.begin(), held.end(), h.file, [](const Held& a, size_t f) { return a.file < f; });
    held.insert(at, std::move(h));
  }

  // Moves pos to up_to without data. An item already begun takes this error unless it has one, and
  // failed stops later blocks from writing after the hole. An item running past up_to stays open:
  // with pos at 150, up_to at 200 and an end at 300, 50 bytes are counted and 100 are left.
  void lose(uint64_t up_to, const std::string& text, int kind) {
    while (pos < up_to && !stop) {
      if (!open && !open_next(true)) {
        if (stop) return;
        // No item lies at pos: jump to the next one, or to up_to if that comes first.
        pos = next < files.size() ? std::min(files[next].offset, up_to) : up_to;
        continue;
      }
      F& f = files[cur];
      if (f.wanted && !skip) {
        if (err == 0) {
          err = kind;
          err_text = text;
          settle(err, err_text);
        }
        failed = true;
        // A file may keep the part before the hole, but a partial link target is of no use, so the
        // link is given up.
        if (is_link(f)) skip = true;
      }
      const uint64_t end = std::min(f.offset + f.size, up_to);
      if (f.wanted) env.progress->bytes_done += end - pos;
      pos = end;
      if (pos == f.offset + f.size) close_current();
    }
  }

  // Spreads a block's error over the items in touched, whether still open or already held. An
  // earlier error is kept. With cannot_verify the open item is left alone here, as the lose() that
  // follows gives it a reason if bytes of the block are left.
  void block_bad(int kind, std::string text, bool cannot_verify) {
    settle(kind, text);
    for (size_t i : touched) {
      F& f = files[i];
      if (!f.wanted || f.bad) continue;
      if (open && i == cur) {
        if (!cannot_verify && err == 0) {
          err = kind;
          err_text = text;
        }
        continue;
      }
      auto h = std::find_if(held.begin(), held.end(), [i](const Held& x) { return x.file == i; });
      if (h != held.end()) {
        if (h->err == 0) {
          h->err = kind;
          h->err_text = text;
          // A held link has its complete target, so a block that merely cannot be checked still
          // lets it be created, with the error attached. A file's output is ended with its error
          // instead.
          h->ok = cannot_verify && !h->output;
        }
        continue;
      }
      if (cannot_verify) continue;
      f.bad = true;
      env.report->add(path(f), static_cast<tq_problem>(kind), text, false, 0, 0);
    }
  }

  // The stream's code does not fit: damage its CRCs could not see, in every item they passed.
  void code_mismatch() {
    // Items that already have an error keep it, as it is more exact than a mismatch over the whole
    // stream.
    for (Held& h : held) {
      if (h.err != 0) continue;
      h.err = TQ_PROBLEM_DAMAGED;
      h.err_text = "authentication code mismatch";
    }
  }

  // Finishes everything in held: outputs are ended with their error or none, links are created if
  // faultless or ok, and other links are only reported.
  void settle_held() {
    for (Held& h : held) {
      files[h.file].bad = h.err != 0 && !h.ok;
      if (h.output) {
        sink.end_file(std::move(h.output), h.si, h.err, h.err_text, nullptr);
      } else if (h.err == 0 || h.ok) {
        sink.add_symlink(h.si, h.link_target, h.err, h.err_text);
      } else {
        sink.report(h.si.name, h.err, h.err_text);
      }
    }
    held.clear();
  }

  // A decoded block's verdict, for the items it touched, and the rest of it lost.
  void block_verdict(const DecodeResult& r, const EggBlock& b, bool truncated, uint64_t end) {
    // A block cut short whose decode still succeeds with a matching CRC enters none of these
    // branches and counts as good.
    if (r.code == 0 && r.crc != b.crc && !truncated) {
      block_bad(TQ_PROBLEM_CRC, "CRC mismatch (solid block)", false);
    } else if (truncated && (r.code != 0 || r.crc != b.crc)) {
      block_bad(TQ_PROBLEM_DAMAGED, "cannot verify: the solid block is truncated (or a volume is missing)", true);
      lose(end, "archive is truncated (or a volume is missing)", TQ_PROBLEM_DAMAGED);
    } else if (r.code != 0) {
      block_bad(TQ_PROBLEM_NOT_EXTRACTED,
                "solid block is damaged: " + (r.message.empty() ? std::string("data error") : r.message), false);
      lose(end, r.message.empty() ? std::string(kDamaged) : r.message, TQ_PROBLEM_NOT_EXTRACTED);
    }
    // A decode can succeed and still give fewer bytes than the block declares; the rest is lost
    // too, so that pos stands at end for the next block. After the branches above it is normally
    // there already.
    if (pos < end) lose(end, kDamaged, TQ_PROBLEM_NOT_EXTRACTED);
  }

  // After the last block: the item still open and those the stream never reached are missing.
  void finish_missing() {
    // The open item began in a block that was read and runs past the last one. An error it already
    // has stays.
    if (open) {
      F& f = files[cur];
      if (f.wanted && !skip && err == 0) {
        err = TQ_PROBLEM_DAMAGED;
        err_text = kMissing;
      }
      if (f.wanted) env.progress->bytes_done += f.offset + f.size - pos;
      close_current();
    }
    while (next < files.size() && !stop) {
      F& f = files[next++];
      if (!f.wanted) continue;
      // An empty item is complete if the stream reached its offset. With pos at 500, one at 500 is
      // created and one at 700 is reported missing.
      if (f.size == 0 && f.offset <= pos) {
        finish_empty(f);
      } else {
        sink.report(path(f), TQ_PROBLEM_DAMAGED, kMissing);
        env.progress->bytes_done += f.size;
      }
    }
  }

  // Cancelled or stopped: no output is finished.
  // Items whose blocks were judged are finished as their blocks left them, as without a code.
  void abort_outputs() {
    if (out) sink.abort_file(std::move(out));
    std::vector<Held> judged;
    for (Held& h : held) {
      // Without a stream code held is emptied after each block, so judged items are found here
      // only when a code was being waited for.
      if (h.judged)
        judged.push_back(std::move(h));
      else if (h.output)
        sink.abort_file(std::move(h.output));
    }
    held = std::move(judged);
    settle_held();
  }

  // A block's verdict is in: what waits now waits for the stream's code alone.
  void judge_held() {
    for (Held& h : held) h.judged = true;
  }

  // The decode's write callback.
  bool route(const uint8_t* data, size_t n) {
    // Setting stop as well as returning false lets extract_solid tell a cancelled decode from a
    // damaged block.
    if (env.progress->cancelled() || env.progress->wait_if_paused()) {
      stop = true;
      return false;
    }
    while (n > 0 && !stop) {
      if (!open && !open_next(false)) {
        if (stop) break;
        // Bytes that belong to no item are dropped. open_next() has used up every file at or
        // before pos, so the gap is at least 1 and the loop moves on.
        const uint64_t gap = next < files.size() ? files[next].offset - pos : n;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(gap, n));
        pos += k;
        data += k;
        n -= k;
        continue;
      }
      F& f = files[cur];
      // A piece may span several items. With pos at 300, 1000 bytes at hand and the item ending at
      // 500, 200 go to it and 800 to the next round.
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, f.offset + f.size - pos));
      if (f.wanted && !skip && !failed) {
        if (is_link(f)) {
          // The flag holds until the item ends, so a target that was once too long is refused even
          // if later pieces would fit.
          if (link_target.size() + k > kLinkMax)
            link_too_long = true;
          else
            link_target.append(reinterpret_cast<const char*>(data), k);
        } else if (out && !out->write(data, k)) {
          // The item takes no more data but its bytes are still walked, since the items after it
          // depend on pos.
          failed = true;
        }
      }
      if (f.wanted) env.progress->bytes_done += k;
      pos += k;
      data += k;
      n -= k;
      if (pos == f.offset + f.size) {
        // Refused like the other readers refuse it, rather than cut.
        if (link_too_long && f.wanted && is_link(f) && err == 0) {
          // This takes the place of close_current(): the link is reported here and not held, and
          // bad keeps the block's verdict from reporting it again.
          skip = true;
          f.bad = true;
          open = false;
          sink.report(path(f), TQ_PROBLEM_NOT_EXTRACTED, "link target too long");
        } else {
          close_current();
        }
        link_too_long = false;
      }
    }
    return !stop;
  }

  EggArchive& archive;
  ExtractSink& sink;
  OpEnv& env;
  std::vector<F> files;
  // First file neither opened nor passed yet; it only grows.
  size_t next = 0;
  bool open = false;
  // Index into files, meaningful only while open is true.
  size_t cur = 0;
  std::unique_ptr<OutFile> out;
  SinkItem si;
  int err = 0;
  std::string err_text;
  // The open item yields nothing and ends in a report; failed below only stops its writes, and
  // what was written still goes to the sink.
  bool skip = false;
  bool failed = false;
  bool link_too_long = false;
  std::string link_target;
  // Position in the unpacked stream, the one place shared by decoded and lost bytes.
  uint64_t pos = 0;
  bool stop = false;
  // Items with bytes in the current block, which its verdict applies to; extract_solid clears it
  // before each block.
  std::vector<size_t> touched;
  std::vector<Held> held;
  bool unproven = false;
};

// The stream's one password: picked, and proven on the first block where it can be. 0 keyed;
// -1 the asked items were told why not; 1 cancelled.
int unlock_stream(EggArchive& a, int32_t c, const std::vector<uint32_t>& asked, ExtractSink& sink, OpEnv& env,
                  EggCipher& cipher, Pick& pick) {
  // asked must not be empty, as its first item's path goes to prepare_cipher. Each round keys the
  // cipher with one pick and tests it by verifying the first block.
  const EggBlock* first = a.solid_blocks.empty() ? nullptr : &a.solid_blocks[0];
  for (;;) {
    const int r = a.prepare_cipher(0, c, first, a.items[asked[0]].path, env, cipher, pick);
    if (r != 0) {
      for (uint32_t i : asked)
        sink.report(a.items[i].path, r,
                    r == TQ_PROBLEM_PASSWORD ? "wrong or missing password" : "unsupported encryption");
      return -1;
    }
    if (pick.certain || !first) return 0;
    if (a.verify_block(c, *first, pick.bytes, env)) {
      if (a.passwords.is_proven(pick.bytes)) return 0;
      // The next round prepares the cipher again with the password now proven, and returns 0
      // there.
      a.passwords.prove(pick.bytes);
      continue;
    }
    // A cancelled check fails like a wrong password, so this comes before another one is tried.
    if (env.progress->cancelled()) return 1;
    // With no other password left the extraction goes on with this one; the router then words its
    // errors as a possible wrong password.
    if (!a.passwords.retry_other(0, pick, 1)) return 0;
  }
}

}  // namespace

tq_result EggArchive::extract_solid(const std::vector<uint32_t>& asked, ExtractSink& sink, OpEnv& env) {
  SolidRouter router(*this, sink, env);
  std::vector<bool> wanted(entries.size());
  for (uint32_t i : asked) wanted[i] = true;
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (!entries[i].folder) router.files.push_back({i, entries[i].stream_offset, entries[i].size, wanted[i], false});
  if (asked.empty()) return TQ_OK;
  std::string text;
  // The items share one stream, so the first one's answer is given for all.
  if (unsupported(entries[asked[0]], text)) {
    for (uint32_t i : asked) sink.report(items[i].path, TQ_PROBLEM_UNSUPPORTED, text);
    return TQ_OK;
  }
  const int32_t c = solid_crypt();
  auto cipher = std::make_unique<EggCipher>();
  Pick pick;
  if (c >= 0) {
    const int unlocked = unlock_stream(*this, c, asked, sink, env, *cipher, pick);
    if (unlocked != 0) return unlocked < 0 ? TQ_OK : TQ_CANCELLED;
    router.unproven = !passwords.is_proven(pick.bytes);
  }
  EggCipher* keyed = c >= 0 ? cipher.get() : nullptr;
  // AES and LEA: the stream's code speaks once all of it went through the cipher, so the
  // finished items wait for it rather than for their block alone.
  const EggCrypt* stream_crypt = c >= 0 ? &crypts[static_cast<size_t>(c)] : nullptr;
  // Stays null unless the cipher authenticates and the archive stores a code; then each block's
  // verdict settles its items for good.
  const EggCrypt* code = keyed && keyed->authenticates() && stream_crypt->has_code ? stream_crypt : nullptr;
  // Once this is false the code is not compared, since a partial pass could not match, and the
  // items keep their blocks' verdicts.
  bool whole = true;  // every packed byte went through the cipher
  auto settle = [&] {
    if (code)
      router.judge_held();
    else
      router.settle_held();
  };

  // The wanted bytes as half-open ranges in stream order, used to find blocks that need no
  // decoding.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const SolidRouter::F& f : router.files)
    if (f.wanted && f.size > 0) ranges.emplace_back(f.offset, f.offset + f.size);

  Decompressor d;
  d.cancel = &env.progress->cancel;
  std::vector<uint8_t> skip_buf;
  for (size_t bi = 0; bi < solid_blocks.size(); ++bi) {
    if (router.stop || env.progress->cancelled()) break;
    const EggBlock& b = solid_blocks[bi];
    const uint64_t start = b.stream_offset, end = b.stream_offset + b.unpacked;
    router.touched.clear();
    // An item still open from the block before has bytes here too, so this block's verdict must
    // reach it.
    if (router.open && router.files[router.cur].wanted) router.touched.push_back(router.cur);
    // Finds the first range ending after start. For a block from 1000 to 2000, a range 0 to 1000
    // is passed over and one from 2000 to 2500 begins too late, so the block is not decoded.
    auto hit = std::upper_bound(ranges.begin(), ranges.end(), start,
                                [](uint64_t s, const std::pair<uint64_t, uint64_t>& r) { return s < r.second; });
    if (hit == ranges.end() || hit->first >= end) {
      // Not decoded; an encrypted stream still moves its cipher over the bytes.
      if (available(b) < b.packed || (keyed && pass_cipher(b, available(b), *keyed, skip_buf, nullptr) != TQ_OK))
        whole = false;
      // pos still has to cross the block, which also finishes wanted empty items lying inside it.
      router.lose(end, std::string(), TQ_PROBLEM_NOT_EXTRACTED);
      settle();
      continue;
    }
    // The blocks leave a hole before this one. An item that spans it stays under this block's
    // verdict; listing it twice does no harm, as block_bad() sets an error only where there is
    // none.
    if (router.pos < start) {
      router.lose(start, kDamaged, TQ_PROBLEM_NOT_EXTRACTED);
      if (router.open && router.files[router.cur].wanted && !router.skip) router.touched.push_back(router.cur);
    }
    if (on_solid_decode) on_solid_decode(bi);
    const uint64_t avail = available(b);
    const Decompressor::Read source = block_source(b, keyed);
    uint64_t fed = 0;
    const DecodeResult r =
        run_counted(d, b, avail, source, [&](const uint8_t* p, size_t n) { return router.route(p, n); }, fed);
    // Leaves before the verdict, because a decode broken off by a stop would look like damage.
    if (router.stop || env.progress->cancelled()) break;
    const bool truncated = avail < b.packed;
    // The decoder may finish before using all packed bytes, but the code covers them all, so the
    // rest is read through the cipher as well.
    if (truncated || (code && !read_rest(source, fed, avail))) whole = false;
    router.block_verdict(r, b, truncated, end);
    settle();
  }

  if (router.stop || env.progress->cancelled()) {
    router.abort_outputs();
    return TQ_CANCELLED;
  }
  // The order matters: the item still open is parked first, then a code mismatch marks the held
  // items without an error, and only then are they finished.
  router.finish_missing();
  if (code && whole && !keyed->code_matches(*code)) router.code_mismatch();
  router.settle_held();
  return env.progress->cancelled() ? TQ_CANCELLED : TQ_OK;
}

// Decrypts the block's bytes in order and throws the result away, to leave the cipher where the
// next block needs it. Without progress there is no check for cancelling.
tq_result EggArchive::pass_cipher(const EggBlock& b, uint64_t left, EggCipher& cipher, std::vector<uint8_t>& buffer,
                                  const tq_progress* progress) {
  uint64_t at = b.data_pos;
  buffer.resize(kSkipPiece);
  while (left > 0) {
    if (progress && progress->cancelled()) return TQ_CANCELLED;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kSkipPiece));
    if (!reader.pread(buffer.data(), n, at)) return TQ_CANNOT_READ;
    cipher.decrypt(buffer.data(), n);
    at += n;
    left -= n;
  }
  return TQ_OK;
}

}  // namespace tq
