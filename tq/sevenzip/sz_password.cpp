// Password discovery for the plug-in's archives. Test-decoding is what makes it costly, so
// the samples are few and cheap, and passwords nobody gave stop at a decoding budget.
#include "tq/sevenzip/sz_password.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "tq/core/callbacks.h"
#include "tq/core/unicode.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_values.h"

namespace tq {

using namespace sz;

PwState::~PwState() {
  wipe_string(password);
  for (std::string& s : tried) wipe_string(s);
  for (std::string& s : asked) wipe_string(s);
}

void PwState::use(const std::string& text, bool prove) {
  // text may be the stored password itself, as when a chosen password is later proven; wiping it
  // first would destroy the only copy.
  if (&text != &password) {
    wipe_string(password);
    password = text;
  }
  has_password = true;
  proven = prove;
  if (prove) book.prove(password);
}

bool PwState::contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

void PwState::add_tried(const std::string& text) {
  if (!contains(tried, text)) tried.push_back(text);
}

namespace sz {

std::vector<SampleEntry> choose_samples(std::vector<SampleEntry> entries) {
  // Sorted by decoding cost, with the handler index settling ties, so the first entry met of each
  // block is its cheapest. Ends of 5 and 7 in block 1 and 9 in block 2 give the samples 5 and 9.
  std::stable_sort(entries.begin(), entries.end(), [](const SampleEntry& a, const SampleEntry& b) {
    return a.end != b.end ? a.end < b.end : a.handler < b.handler;
  });
  std::vector<SampleEntry> out;
  std::unordered_set<uint32_t> blocks;
  for (const SampleEntry& e : entries) {
    if (out.size() == kMaxSamples) break;
    if (blocks.insert(e.block).second) out.push_back(e);
  }
  return out;
}

namespace {

bool cancelled(OpEnv& env) { return env.progress->cancelled(); }

}  // namespace

HRESULT ProbeCallback::SetCompleted(const uint64_t*) {
  if (cancelled(env)) return E_ABORT;
  return env.progress->wait_if_paused() ? E_ABORT : S_OK;
}

HRESULT ProbeCallback::GetStream(uint32_t index, ISequentialOutStream** stream, int32_t) {
  if (stream) *stream = nullptr;
  // No stream is handed out, so the library decodes without output and only the result counts.
  // Results for other indices are ignored because active stays false for them.
  if (index == handler_index) active = true;
  return cancelled(env) ? E_ABORT : S_OK;
}

HRESULT ProbeCallback::SetOperationResult(int32_t result) {
  if (active) op_result = result;
  active = false;
  return S_OK;
}

HRESULT ProbeCallback::CryptoGetTextPassword(BSTR* text) {
  bool missing = false;
  try {
    // An exception must not travel through the library's code, so a failed allocation becomes an
    // HRESULT here.
    return answer_password(&password, text, missing);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace sz

namespace {

// One test-decoding of one entry: the operation result, -1 when none came.
int32_t trial(IInArchive* listed, uint32_t h, const std::string& password, OpEnv& env) {
  if (!listed) return -1;
  ProbeCallback* cb;
  try {
    cb = new ProbeCallback(h, password, env);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // This reference keeps the callback alive after Extract lets go of its own, so that op_result
  // can still be read.
  Ref<ProbeCallback> hold(cb);
  listed->Extract(&h, 1, 1, cb);
  return cb->op_result;
}

constexpr uint64_t kFarSample = 0x1000000;     // 16 MiB: further samples for guesses only below
constexpr uint64_t kGuessBudget = 0x100000000;  // 4 GiB of test-decoding for guessed passwords
constexpr int32_t kMaxAsks = 100;

}  // namespace

uint32_t SevenZipArchive::probe_item(uint32_t h, const std::string& password, OpEnv& env) {
  // The value equals -1 cast to unsigned, so a refused entry and a trial without a result look the
  // same to the caller.
  if (!listed || cannot_extract_with(h, password)) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(trial(listed.get(), h, password, env));
}

// Tries proven passwords from the book, then known ones against the samples, then the user's
// answers. Returns 0 when state holds a proven password, 1 when it holds one chosen without proof,
// and 2 when the search ends without a choice or is cancelled.
int SevenZipArchive::find_password(std::vector<uint32_t> candidates, PwState& state, OpEnv& env,
                                   const FindLimits& limits) {
  state.sampled = false;
  state.cannot_tell = false;
  if (!limits.no_shortcut) {
    std::vector<std::string> proven = state.book.proven();
    bool found = false;
    for (const std::string& p : proven)
      if (is_valid_utf8(p)) {
        state.use(p, true);
        found = true;
        break;
      }
    for (std::string& p : proven) wipe_string(p);
    if (found) return 0;
  }

  ensure_blocks();
  std::vector<SampleEntry> entries;
  for (uint32_t h : candidates) {
    if (h >= handler_to_item.size() || handler_to_item[h] < 0 ||
        static_cast<size_t>(handler_to_item[h]) >= items.size() || h >= block_ends.size())
      continue;
    const Item& it = items[static_cast<size_t>(handler_to_item[h])];
    // block_ends[h] is the cost of a trial, as a block is decoded from its start up to the end of
    // the entry. Entries over the caller's limit or shorter than 3 bytes do not serve as judges.
    if (!(it.flags & kItemEncrypted) || (it.flags & kItemFolder) || it.size < 3 ||
        block_ends[h] > limits.max_cost)
      continue;
    entries.push_back({h, static_cast<uint32_t>(blocks[h]), block_ends[h]});
  }
  const std::vector<SampleEntry> samples = choose_samples(std::move(entries));
  state.sampled = !samples.empty();
  const std::string question =
      samples.empty() ? std::string()
                      : items[static_cast<size_t>(handler_to_item[samples[0].handler])].path;
  uint64_t spent = 0;
  const bool crypt_method = method_in_crypt();

  std::vector<std::string> known = state.book.known();
  // The destructor wipes the copied passwords on whichever return is taken.
  struct WipeList {
    std::vector<std::string>& list;
    ~WipeList() {
      for (std::string& s : list) wipe_string(s);
    }
  } wipe_known{known};

  // Nothing can be judged here, so the first known password not yet tried is chosen without proof.
  if (samples.empty()) {
    for (const std::string& k : known)
      if (!PwState::contains(state.tried, k) && is_valid_utf8(k)) {
        state.take(k);
        return 1;
      }
  }

  // Over the whole search: whether any trial said wrong, and whether any could not tell.
  bool any_wrong = false, any_unsure = false;
  // 1 right, 0 wrong, -2 cannot tell, -1 no verdict.
  auto run_trials = [&](const std::string& p, bool given) {
    if (samples.empty()) return -1;
    bool wrong = false, unsure = false;
    // Carries this password's verdicts into the totals of the whole search on each way out of the
    // lambda, early returns included.
    struct Note {
      bool &w, &u, &aw, &au;
      ~Note() {
        aw = aw || w;
        au = au || u;
      }
    } note{wrong, unsure, any_wrong, any_unsure};
    auto judge = [&](int32_t r) {
      // Result 1 is an unsupported method. It leaves the password undecided unless method_in_crypt
      // holds; then it counts as wrong, like the other failures. A result of -1 sets neither flag.
      if (r == 1 && !crypt_method) unsure = true;
      else if (r >= 0) wrong = true;
    };
    for (size_t i = 0; i < samples.size(); ++i) {
      // Guesses are judged by the cheapest sample whatever its size, but by further ones only up
      // to 16 MiB; given passwords get all the samples.
      if (i > 0 && !given && samples[i].end > kFarSample) break;
      // Decoding it with this password would allocate what its frames ask: no verdict.
      if (cannot_extract_with(samples[i].handler, p)) continue;
      ++state.trials;
      const int32_t r = trial(listed.get(), samples[i].handler, p, env);
      if (cancelled(env)) return -1;
      spent += samples[i].end;
      // One sample that decodes is enough, even if an earlier one failed, since entries may have
      // different passwords.
      if (r == 0) return 1;
      judge(r);
    }
    // A wrong verdict outweighs an undecided one.
    return wrong ? 0 : unsure ? -2 : -1;
  };

  std::string fallback;
  struct WipeOne {
    std::string& s;
    ~WipeOne() { wipe_string(s); }
  } wipe_fallback{fallback};
  bool fallback_given = false;
  for (const std::string& k : known) {
    if (PwState::contains(state.tried, k) || !is_valid_utf8(k)) continue;
    const bool given = state.book.is_given(k);
    // While spent is 0 the first trial runs at any cost. After that, a guess that would pass the
    // budget ends the loop: with a cheapest sample of 3 GiB, a second guess would reach 6 GiB and
    // is not tried.
    if (!given && !samples.empty() && spent != 0 && spent + samples[0].end > kGuessBudget) break;
    // The fallback is the first candidate, replaced once by the first given password: guess A,
    // given B, given C leaves B.
    if (fallback.empty() || (!fallback_given && given)) {
      wipe_string(fallback);
      fallback = k;
      fallback_given = given;
    }
    const int verdict = run_trials(k, given);
    if (cancelled(env)) return 2;
    if (verdict == 1) {
      state.use(k, true);
      return 0;
    }
    // A given password that the samples cannot judge is accepted without proof, and the real
    // reading has to decide.
    if (verdict == -2 && given) {
      state.take(k);
      state.cannot_tell = !any_wrong;
      return 1;
    }
    state.add_tried(k);
  }
  // No trial could judge a password: the method is what fails, and no answer would help.
  if (any_unsure && !any_wrong) {
    state.cannot_tell = true;
    if (!fallback.empty() && !state.gave_up && !state.has_password) state.take(fallback);
    return state.has_password ? 1 : 2;
  }

  auto no_question = [&] {
    return state.gave_up || !state.callbacks || !state.callbacks->password ||
           state.book.asking_stopped() || state.asks >= kMaxAsks;
  };
  if (!limits.may_ask || no_question()) {
    // With nobody to ask, an unproven fallback is used only if state holds no password yet, so an
    // earlier choice is not overwritten.
    if (!fallback.empty() && !state.gave_up && !state.has_password) {
      state.take(fallback);
      return 1;
    }
    return 2;
  }

  for (;;) {
    if (no_question()) return 2;
    std::string typed;
    std::string nfc;
    struct WipeTwo {
      std::string& a;
      std::string& b;
      ~WipeTwo() {
        wipe_string(a);
        wipe_string(b);
      }
    } wipe_typed{typed, nfc};
    bool remember = true;
    ++state.asks;
    if (!ask_password(state.callbacks, state.archive_path, question, state.asks, typed,
                      remember)) {
      state.gave_up = true;
      // Recorded in the book as well as in state, so that later searches sharing the book do not
      // ask again.
      state.book.stop_asking();
      return 2;
    }
    if (PwState::contains(state.asked, typed)) {
      // Typed again after it failed: the user insists.
      state.book.add(typed, true, !remember);
      state.take(typed);
      return 1;
    }
    state.asked.push_back(typed);
    nfc = to_nfc(typed);
    // The same visible text can have different bytes, such as an accented letter stored as one
    // code point or two, so the composed form is tried too when it differs.
    const std::string* variants[] = {&typed, nfc != typed ? &nfc : nullptr};
    for (const std::string* v : variants) {
      if (!v) continue;
      const int verdict = run_trials(*v, true);
      if (cancelled(env)) return 2;
      if (verdict == 1) {
        state.book.add(*v, true, !remember);
        state.use(*v, true);
        return 0;
      }
      // Without a verdict the answer is accepted unproven, as asking again could not settle it.
      // Only a wrong verdict moves on to the next variant and then to a new question.
      if (verdict < 0) {
        state.book.add(*v, true, !remember);
        state.take(*v);
        state.cannot_tell = verdict == -2 && !any_wrong;
        return 1;
      }
    }
  }
}

}  // namespace tq
