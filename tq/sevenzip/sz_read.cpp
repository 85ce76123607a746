// Reading one item into memory: the first image of a comic archive reaches the decoders
// this way, so a read keeps at most the caller's limit and stops the decoding there.
#include <algorithm>
#include <new>

#include "tq/core/password_book.h"
#include "tq/ops/op_env.h"
#include "tq/ops/progress.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_password.h"
#include "tq/sevenzip/sz_read.h"
#include "tq/sevenzip/sz_values.h"

namespace tq {

using namespace sz;

namespace sz {

PreviewCallback::PreviewCallback(uint32_t handler_index_, uint64_t max_bytes_,
                                 ItemBytes& out_, const std::string* password_,
                                 const std::atomic<uint8_t>* cancel_)
    : handler_index(handler_index_),
      max_bytes(max_bytes_),
      out(out_),
      password(password_),
      cancel(cancel_) {}

PreviewCallback::~PreviewCallback() = default;

// Only the lowest bit of the flag means cancelled, and without a flag the read cannot be
// cancelled.
bool PreviewCallback::cancelled() const { return cancel && (cancel->load() & 1); }

void PreviewCallback::use_sparse(const SparseInfo& info) {
  // Write feeds stored bytes to the expander, which calls back into place with each piece's
  // position in the expanded item. Capturing this is sound because the callback owns the expander.
  expander = std::make_unique<SparseExpander>(
      info, [this](uint64_t position, const uint8_t* bytes, size_t count) {
        return place(position, bytes, count);
      });
}

HRESULT PreviewCallback::SetTotal(uint64_t) { return S_OK; }

HRESULT PreviewCallback::SetCompleted(const uint64_t*) { return cancelled() ? E_ABORT : S_OK; }

HRESULT PreviewCallback::GetStream(uint32_t index, ISequentialOutStream** stream,
                                   int32_t askMode) {
  if (stream) *stream = nullptr;
  // The library may also report other entries; they get no stream, and their results are ignored.
  if (index != handler_index) return S_OK;
  if (askMode != kAskSkip) active = true;
  if (askMode == kAskExtract && stream) {
    // The library releases the stream it receives, so the callback has to count that reference.
    AddRef();
    *stream = static_cast<ISequentialOutStream*>(this);
  }
  return S_OK;
}

HRESULT PreviewCallback::PrepareOperation(int32_t) { return S_OK; }

HRESULT PreviewCallback::SetOperationResult(int32_t result) {
  HRESULT hr = S_OK;
  if (active) {
    if (result == 0 && expander) {
      if (expander->complete()) {
        try {
          // A hole at the end has no data to trigger place, so its zeros are added here: with a
          // real size of 100 and data ending at 60, 40 zeros follow.
          fill(expander->real_size);
        } catch (const std::bad_alloc&) {
          hr = E_OUTOFMEMORY;
        }
      } else {
        result = 2;  // the stored map or data did not cover the member
      }
    }
    op_result = result;
  }
  active = false;
  return hr;
}

HRESULT PreviewCallback::CryptoGetTextPassword(BSTR* text) {
  return answer_password(password, text, no_password);
}

HRESULT PreviewCallback::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  if (cancelled()) return E_ABORT;
  const auto* bytes = static_cast<const uint8_t*>(data);
  try {
    if (expander) {
      if (!expander->feed(bytes, size)) return E_ABORT;
      if (processed) *processed = size;
      return S_OK;
    }
    // With a limit of 100 and 90 bytes kept, a block of 20 adds 10 and sets truncated. A block of
    // exactly 10 fills the limit without counting as truncated.
    const uint64_t room = written < max_bytes ? max_bytes - written : 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, size));
    out.insert(out.end(), bytes, bytes + take);
    written += take;
    truncated = room < size;
    // The abort only makes the decoder stop early; read_item_impl sees truncated and reports
    // success.
    if (truncated) return E_ABORT;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (processed) *processed = size;
  return S_OK;
}

bool PreviewCallback::fill(uint64_t offset) {
  // Pads with zeros up to offset, but not past the limit. With a limit of 100 and 40 bytes kept,
  // offset 150 grows out to 100 and returns false, while offset 30 changes no bytes.
  const uint64_t m = std::min(max_bytes, offset);
  if (written < m) out.resize(static_cast<size_t>(m), 0);
  written = std::max(written, m);
  truncated = max_bytes < offset;
  return max_bytes >= offset;
}

bool PreviewCallback::place(uint64_t position, const uint8_t* bytes, size_t count) {
  // The gap before position becomes zeros first. The bytes are then appended at the end of out, so
  // pieces have to arrive in rising order of position.
  if (!fill(position)) return false;
  const uint64_t room = written < max_bytes ? max_bytes - written : 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(room, count));
  out.insert(out.end(), bytes, bytes + take);
  written += take;
  truncated = room < count;
  return room >= count;
}

tq_result read_result(int op_result, HRESULT extract_hr) {
  if (op_result == 9) return TQ_BAD_PASSWORD;
  // A result for the entry itself outranks what Extract returned. The codes below, in order
  // E_NOTIMPL, E_ABORT, E_OUTOFMEMORY and E_INVALIDARG, count only when no result came.
  if (op_result >= 0) return TQ_FINISHED_WITH_ERRORS;
  switch (static_cast<uint32_t>(extract_hr)) {
    case 0x80004001u: return TQ_UNSUPPORTED;
    case 0x80004004u: return TQ_CANCELLED;
    case 0x8007000Eu: return TQ_NO_MEMORY;
    case 0x80070057u: return TQ_INVALID_ARGUMENT;
    default: return TQ_INTERNAL_ERROR;
  }
}

}  // namespace sz

tq_result SevenZipArchive::read_item(uint64_t item, uint64_t limit, OpEnv& env,
                                     ItemBytes& bytes, bool& truncated) {
  if (reopen_result != TQ_OK) return reopen_result;
  if (book == &passwords) passwords.begin_operation();
  if (decoded) decoded->cancel = &env.progress->cancel;
  const tq_result r = read_item_impl(item, limit, env, bytes, truncated);
  if (decoded) {
    // The decoding is stopped before the pointer is cleared, and the pointer is cleared because it
    // leads into env, which belongs to the caller.
    decoded->stop();
    decoded->cancel = nullptr;
  }
  return r;
}

namespace {

// Results of the library that a wrong password explains as well as damage.
bool suspect(int32_t r, bool crypt_method) {
  return r == 9 || r == 2 || r == 3 || r == 5 || r == 6 || r == 7 || r == 8 ||
         (r == 1 && crypt_method);
}

size_t proven_count(PasswordBook& book) {
  std::vector<std::string> proven = book.proven();
  const size_t n = proven.size();
  // proven() hands out copies, so they are wiped once counted.
  for (std::string& p : proven) wipe_string(p);
  return n;
}

constexpr uint64_t kReadCost = 0x10000000;  // 256 MiB of decoding to judge a password

}  // namespace

tq_result SevenZipArchive::read_item_impl(uint64_t item, uint64_t limit, OpEnv& env,
                                          ItemBytes& out, bool& truncated) {
  out.clear();
  truncated = false;
  if (!listed || item >= items.size() || (items[item].flags & kItemFolder))
    return TQ_INVALID_ARGUMENT;
  if (input && input->rewritten()) return TQ_ARCHIVE_CHANGED;
  if (item >= item_to_handler.size()) return TQ_INVALID_ARGUMENT;
  int64_t h = item_to_handler[item];
  // A hard link is read through its source entry, so the size and flags used from here on are the
  // source's.
  if (auto link = hard_links.find(static_cast<uint32_t>(h)); link != hard_links.end())
    h = link->second.source;
  if (h < 0 || static_cast<uint64_t>(h) >= handler_to_item.size() || handler_to_item[h] < 0 ||
      overlaps.count(static_cast<uint32_t>(h)))
    return TQ_FINISHED_WITH_ERRORS;
  const uint32_t hi = static_cast<uint32_t>(h);
  if (cannot_extract(hi)) return TQ_UNSUPPORTED;
  const Item& data = items[static_cast<size_t>(handler_to_item[hi])];
  const bool encrypted = (data.flags & kItemEncrypted) != 0;
  const std::atomic<uint8_t>* cancel = &env.progress->cancel;
  const bool split = split_items.count(hi) != 0;
  PwState state(*book, env.callbacks, path);

  // A password chosen by a search that had no entry to judge it by: the read decides.
  bool read_decides = false;
  if (encrypted && data.size != 0) {
    // The other encrypted entries join as candidates because one of them may be cheaper to test
    // than the requested entry.
    std::vector<uint32_t> candidates{hi};
    for (uint32_t i = 0; i < handler_count; ++i)
      if (i != hi && i < handler_to_item.size() && handler_to_item[i] >= 0 &&
          (items[static_cast<size_t>(handler_to_item[i])].flags & kItemEncrypted))
        candidates.push_back(i);
    const int found = find_password(candidates, state, env, {kReadCost, true, false});
    if (env.progress->cancelled()) return TQ_CANCELLED;
    // Trials that could not tell because the library cannot decode their method: that is
    // the cause, not the password, but only this entry's own reading shows whether it is
    // the cause here (the library copies a stored entry beside compressed ones itself).
    if (state.cannot_tell && !state.has_password) return TQ_UNSUPPORTED;
    if (found == 2) return TQ_BAD_PASSWORD;
    // Without a question asked, an unproven choice means one of two things: samples existed and
    // proved no known password, so the read fails now, or there were none and only the read itself
    // can judge.
    if (found == 1 && state.asked.empty() && !state.cannot_tell) {
      if (state.sampled) return TQ_BAD_PASSWORD;
      read_decides = true;
    }
    // The search above takes the first usable proven password, which may belong to another entry.
    // A separate state keeps this second search from disturbing the first choice, which stays
    // unless a proven one replaces it.
    if (proven_count(*book) >= 2) {
      // Several passwords decode parts of this archive: find this entry's own.
      PwState own(*book, env.callbacks, path);
      const int again = find_password({hi}, own, env, {kReadCost, false, true});
      if (env.progress->cancelled()) return TQ_CANCELLED;
      if (again == 2) return TQ_BAD_PASSWORD;
      if (again == 0) state.use(own.password, true);
    }
  }

  // Nothing is decoded for a limit of 0, but a missing or wrong password has already been reported
  // by now.
  if (limit == 0) {
    truncated = data.size != 0;
    return TQ_OK;
  }

  tq_result result = TQ_INTERNAL_ERROR;
  // The second round runs only if the first failure could be due to the password and the new
  // search offers another one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.clear();
    if (encrypted && state.has_password && cannot_extract_with(hi, state.password))
      return TQ_UNSUPPORTED;
    PreviewCallback* cb;
    try {
      cb = new PreviewCallback(hi, limit, out, state.has_password ? &state.password : nullptr,
                               cancel);
      if (const SparseInfo* s = sparse_of(hi)) cb->use_sparse(*s);
    } catch (const std::bad_alloc&) {
      return TQ_NO_MEMORY;
    }
    Ref<PreviewCallback> hold(cb);
    const HRESULT hr = listed->Extract(&hi, 1, 0, cb);
    // Checked before everything else: reaching the limit aborts Extract on purpose, and that must
    // not be taken for a cancelled or failed read.
    if (cb->truncated) {
      truncated = true;
      return TQ_OK;
    }
    if (env.progress->cancelled()) return TQ_CANCELLED;
    if (cb->no_password) return TQ_BAD_PASSWORD;
    const int32_t r = cb->op_result;
    if (r == 0) {
      // A good result over at least 3 bytes proves the password and saves later searches the
      // trials; a shorter entry leaves it unproven.
      if (encrypted && !split && cb->written >= 3 && !state.proven) state.use(state.password, true);
      return split ? TQ_FINISHED_WITH_ERRORS : TQ_OK;
    }
    result = read_result(r, hr);
    if (r == 1 && state.cannot_tell) return TQ_UNSUPPORTED;
    const bool doubt = encrypted && suspect(r, method_in_crypt());
    if (doubt && read_decides) result = TQ_BAD_PASSWORD;
    if (attempt != 0 || !doubt) break;
    out.clear();
    // Listing the failed password as tried makes the next search pass over it among the known
    // ones.
    if (state.has_password) state.add_tried(state.password);
    // The search may replace state.password, so a copy is needed to tell whether its choice is
    // really a different one.
    std::string failed = state.password;
    const int again = find_password({hi}, state, env, {kReadCost, false, true});
    // Without a sample another known password can only be judged by reading with it.
    const bool other =
        again == 1 && !state.sampled && state.has_password && state.password != failed;
    wipe_string(failed);
    if (env.progress->cancelled()) return TQ_CANCELLED;
    if (again != 0 && !other) break;
    // The new password was proven by a sample, so if the second read fails too, the result is no
    // longer turned into a bad password.
    if (again == 0) read_decides = false;
  }
  return result;
}

}  // namespace tq
