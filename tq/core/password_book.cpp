/*
 * Collects password candidates for an archive and chooses the byte form to use for each item.
 * Decoding results come back through judge(), retry_other() and reject(), and the next pick()
 * takes them into account. find() tests whole texts, while find_bytes() tries pick() first and
 * asks the user only when that finds nothing. `lock` guards the lists, `ask_lock` lets one thread
 * prompt at a time and `evidence_lock` guards the cached evidence answers. begin_operation() has
 * to separate operations, as it drops what was meant for one only.
 */
#include "tq/core/password_book.h"

#include <algorithm>

#include "platform/crypto/Crypto.h"
#include "tq/core/password_probe.h"
#include "tq/core/callbacks.h"
#include "tq/core/unicode.h"

namespace tq {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void wipe_all(std::vector<std::string>& list) {
  for (std::string& s : list) wipe_string(s);
}

// Shared by both prompting loops. When the prompts are used up, `gave_up` is set and the rest of
// the operation asks no more.
constexpr int kMaxPrompts = 100;
// Failed strong quick tests per operation after which only given or once-passing
// candidates are tried: each strong test costs a full key derivation.
constexpr uint64_t kStrongMissCap = 50000;

// Wipes local copies of secrets when the scope ends.
struct Wiped {
  // Holds plain pointers, so the strings must be declared before the guard: locals are destroyed
  // in reverse order, and the guard then runs while they still exist.
  std::vector<std::vector<std::string>*> lists;
  std::vector<std::string*> strings = {};
  ~Wiped() {
    for (std::vector<std::string>* l : lists) wipe_all(*l);
    for (std::string* s : strings) wipe_string(*s);
  }
};

}  // namespace

void wipe_string(std::string& secret) {
  // The whole capacity: a shorter text may have left bytes of a longer one behind.
  if (secret.capacity()) plat::WipeMemory(secret.data(), secret.capacity());
  secret.clear();
}

// Takes no lock, so every other thread must be done with the book by now.
PasswordBook::~PasswordBook() {
  for (Known& k : candidates) {
    wipe_string(k.text);
    wipe_all(k.forms);
  }
  wipe_all(proven_forms);
  wipe_all(forget_next);
  wipe_all(insisted);
  for (auto& [item, forms] : rejections) wipe_all(forms);
  for (auto& [form, answer] : evidence) wipe_string(form);
}

void PasswordBook::add(const std::string& text, bool given, bool this_operation) {
  std::string nfc = to_nfc(text);
  // The text is stored as typed and in NFC. When the two are equal, the second round finds the
  // entry of the first and adds nothing.
  const std::string* const texts[] = {&text, &nfc};
  for (const std::string* t : texts) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const Known& k) { return k.text == *t; });
    if (it == candidates.end()) {
      Known k;
      k.text = *t;
      k.given = given;
      k.this_operation = this_operation;
      candidates.push_back(std::move(k));
      // find_bytes() compares this counter to learn whether a second pick() is worthwhile after
      // waiting.
      ++generation;
      continue;
    }
    // An entry only gains standing: it can become given and can become lasting, but a later call
    // never takes either back.
    if (given && !it->given) {
      it->given = true;
      ++generation;
    }
    if (!this_operation) it->this_operation = false;
  }
  wipe_string(nfc);
}

// Given passwords come first, each group in the order of adding, so callers test the likelier ones
// early. The result is a copy that the caller has to wipe.
std::vector<std::string> PasswordBook::known() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> out;
  for (const Known& k : candidates)
    if (k.given) out.push_back(k.text);
  for (const Known& k : candidates)
    if (!k.given) out.push_back(k.text);
  return out;
}

// Compares with the candidate texts, not with the byte forms derived from them.
bool PasswordBook::is_given(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock);
  for (const Known& k : candidates)
    if (k.given && k.text == bytes) return true;
  return false;
}

void PasswordBook::begin_operation() {
  gave_up.store(false);
  {
    std::lock_guard<std::mutex> guard(lock);
    strong_misses = 0;
    for (Known& k : candidates)
      if (k.this_operation) {
        // Wiped before the erase, which frees the strings without overwriting them.
        wipe_string(k.text);
        wipe_all(k.forms);
      }
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [](const Known& k) { return k.this_operation; }),
                     candidates.end());
    // A form proven by a password meant for one operation must not outlive it in the proven list.
    for (const std::string& f : forget_next)
      proven_forms.erase(std::remove(proven_forms.begin(), proven_forms.end(), f),
                         proven_forms.end());
    wipe_all(forget_next);
    forget_next.clear();
  }
  std::lock_guard<std::mutex> guard(evidence_lock);
  for (auto& [form, answer] : evidence) wipe_string(form);
  evidence.clear();
}

// Clears only the per-item rejections; proven and insisted forms stay.
void PasswordBook::forget_items() {
  std::lock_guard<std::mutex> guard(lock);
  for (auto& [item, forms] : rejections) wipe_all(forms);
  rejections.clear();
}

bool PasswordBook::is_proven(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock);
  return contains(proven_forms, bytes);
}

bool PasswordBook::shows_as_is(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock);
  return contains(proven_forms, bytes) || contains(insisted, bytes);
}

std::vector<std::string> PasswordBook::proven() {
  std::lock_guard<std::mutex> guard(lock);
  return proven_forms;
}

void PasswordBook::prove(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock);
  if (contains(proven_forms, bytes)) return;
  proven_forms.push_back(bytes);
  // If the form stems from a candidate kept for this operation only, begin_operation() has to
  // remove it from the proven list as well.
  for (const Known& k : candidates)
    if (k.this_operation && (k.text == bytes || contains(k.forms, bytes))) {
      forget_next.push_back(bytes);
      break;
    }
  ++generation;
}

void PasswordBook::reject(uint64_t item, const std::string& bytes) {
  // Without an item number there is nothing to attach the rejection to.
  if (item == kNoItem) return;
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string>& list = rejections[item];
  if (!contains(list, bytes)) list.push_back(bytes);
}

// Turns a decoding result into knowledge about the form. An unproven form that led to an error is
// rejected for the item, and a detail "bad data" becomes "wrong password or damaged (bad data)".
void PasswordBook::judge(uint64_t item, const std::string& bytes, bool succeeded, int& problem,
                         std::string& detail) {
  if (problem == TQ_PROBLEM_NONE) {
    if (succeeded) prove(bytes);
    return;
  }
  if (problem == TQ_PROBLEM_PASSWORD || problem == TQ_PROBLEM_DAMAGED) return;
  // The form has worked elsewhere, so the reported problem stands and is not blamed on the
  // password.
  if (is_proven(bytes)) return;
  reject(item, bytes);
  detail = "wrong password or damaged (" + detail + ")";
  problem = TQ_PROBLEM_PASSWORD;
}

bool PasswordBook::retry_other(uint64_t item, const PasswordPick& pick, int problem) {
  // A certain pick has no alternative, and these problems do not call for another form. In all
  // other cases the rejection makes the next pick() choose differently.
  if (pick.certain || problem == TQ_PROBLEM_NONE || problem == TQ_PROBLEM_PASSWORD ||
      problem == TQ_PROBLEM_WRITE || problem == TQ_PROBLEM_DAMAGED)
    return false;
  reject(item, pick.bytes);
  return true;
}

std::vector<std::string> PasswordBook::rejected_for(uint64_t item) {
  if (item == kNoItem) return {};
  std::lock_guard<std::mutex> guard(lock);
  auto it = rejections.find(item);
  return it == rejections.end() ? std::vector<std::string>{} : it->second;
}

bool PasswordBook::find(const std::string& item_name, const tq_callbacks* callbacks,
                        const std::function<bool(const std::string&)>& test, std::string& out) {
  auto from_known = [&]() {
    // Works on a copy, so `test` runs without `lock` held.
    std::vector<std::string> texts = known();
    Wiped wiped{{&texts}};
    for (const std::string& t : texts)
      if (test(t)) {
        out = t;
        return true;
      }
    return false;
  };
  if (from_known()) return true;
  if (!callbacks || !callbacks->password || gave_up.load()) return false;
  // Waiting threads queue here. The known texts and `gave_up` are looked at again afterwards, so
  // one answer or one dismissal serves them all.
  std::lock_guard<std::mutex> asking(ask_lock);
  // Another thread may have found it while this one waited.
  if (from_known()) return true;
  if (gave_up.load()) return false;
  for (int attempt = 1; attempt <= kMaxPrompts; ++attempt) {
    std::string typed, nfc;
    Wiped wiped{{}, {&typed, &nfc}};
    bool remember = true;
    if (!ask_password(callbacks, archive_name, item_name, attempt, typed, remember)) {
      gave_up.store(true);
      return false;
    }
    const std::string* accepted = nullptr;
    if (test(typed)) {
      accepted = &typed;
    } else {
      // The normalised text is tested only if it differs, which saves a useless second test.
      nfc = to_nfc(typed);
      if (nfc != typed && test(nfc)) accepted = &nfc;
    }
    if (accepted) {
      add(*accepted, true, !remember);
      out = *accepted;
      return true;
    }
  }
  gave_up.store(true);
  return false;
}

int PasswordBook::cached_evidence(const PasswordProbe& probe, const std::string& bytes) {
  if (!probe.evidence) return -1;
  // Held while the test runs, so each form is judged once per operation.
  std::lock_guard<std::mutex> guard(evidence_lock);
  // Answers are stored by form alone, so the first probe that asks settles the form for later
  // items too, until begin_operation() empties the list.
  for (const auto& [form, answer] : evidence)
    if (form == bytes) return answer;
  int answer = probe.evidence(bytes);
  evidence.emplace_back(bytes, answer);
  return answer;
}

// Narrows the forms in steps: quick check, rejections for this item, then the trial. What remains
// is ranked by trust. It returns false when nothing is usable, with `fallback` set if at least one
// form passed the quick check.
bool PasswordBook::pick(const PasswordProbe& probe, PasswordPick& out,
                        std::optional<std::string>& fallback) {
  if (fallback) wipe_string(*fallback);
  fallback.reset();
  out = PasswordPick{};
  const bool strong = probe.trust_quick_check;
  auto quick = [&](const std::string& form) {
    return !probe.quick_check || probe.quick_check(form);
  };
  auto answer = [&](const std::string& form, bool certain) {
    out.bytes = form;
    out.certain = certain;
    out.last_resort = false;
    return true;
  };

  std::vector<std::string> proven_now, insisted_now, rejected;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Snapshots, because the probe's tests below run without `lock`.
    proven_now = proven_forms;
    insisted_now = insisted;
    if (probe.item != kNoItem) {
      auto it = rejections.find(probe.item);
      if (it != rejections.end()) rejected = it->second;
    }
  }
  std::vector<std::string> passing, given_passing;
  Wiped wiped{{&proven_now, &insisted_now, &rejected, &passing, &given_passing}};

  // Proven forms first; under a strong check one that passes settles the item at once.
  for (const std::string& form : proven_now) {
    if (!quick(form)) continue;
    if (strong && !contains(rejected, form)) return answer(form, true);
    passing.push_back(form);
  }

  struct Copy {
    std::string text;
    bool given;
    std::vector<std::string> forms;
  };
  std::vector<Copy> considered;
  {
    std::lock_guard<std::mutex> guard(lock);
    const bool capped = strong && strong_misses > kStrongMissCap;
    for (Known& k : candidates) {
      // Past the cap, candidates that were neither given nor ever passed a quick check are
      // skipped.
      if (capped && !k.given && !k.hit) continue;
      if (k.forms_codepage != probe.codepage) {
        wipe_all(k.forms);
        // Forms depend on the code page and are derived again only when it changes. `lock` is held
        // here, so probe.forms must not call back into the book.
        k.forms = probe.forms ? probe.forms(k.text) : std::vector<std::string>{k.text};
        k.forms_codepage = probe.codepage;
      }
      considered.push_back({k.text, k.given, k.forms});
    }
  }
  struct WipeCopies {
    std::vector<Copy>& copies;
    ~WipeCopies() {
      for (Copy& c : copies) {
        wipe_string(c.text);
        wipe_all(c.forms);
      }
    }
  } wipe_copies{considered};

  uint64_t misses = 0;
  std::vector<const std::string*> hit_texts;
  for (const Copy& c : considered) {
    bool any = false;
    for (const std::string& form : c.forms) {
      bool hit = false;
      if (contains(passing, form)) {
        hit = true;
      } else if (contains(proven_now, form)) {
        continue;  // tested above and failed
      } else if (quick(form)) {
        passing.push_back(form);
        hit = true;
      } else {
        ++misses;
      }
      if (!hit) continue;
      any = true;
      // Remembered separately because choose() prefers forms of given passwords when nothing else
      // decides.
      if (c.given && !contains(given_passing, form)) given_passing.push_back(form);
    }
    if (any) hit_texts.push_back(&c.text);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    if (strong) strong_misses += misses;
    // Matched by text and not by position, since other threads may have changed the list while the
    // forms were tested.
    for (Known& k : candidates)
      for (const std::string* t : hit_texts)
        if (k.text == *t) k.hit = true;
  }

  if (passing.empty()) return false;
  std::vector<std::string> open;
  Wiped wiped_open{{&open}};
  for (const std::string& form : passing)
    if (!contains(rejected, form)) open.push_back(form);

  auto accepted_as_is = [&](const std::string& form) {
    return contains(proven_now, form) || contains(insisted_now, form);
  };
  if (open.empty()) {
    // Everything that passes failed this item before: a proven form means damage.
    for (const std::string& form : passing)
      if (accepted_as_is(form)) return answer(form, true);
    // Every passing form was rejected and none is trusted, so the first is only offered to a
    // caller that cannot ask.
    fallback = passing.front();
    return false;
  }
  if (open.size() == 1 && contains(proven_now, open.front())) return answer(open.front(), true);

  std::vector<std::string> refuted, undecided;
  Wiped wiped_trials{{&refuted, &undecided}};
  for (const std::string& form : open) {
    // Above 0 confirms the form, 0 speaks against it, and below 0, or without a trial, it stays
    // open.
    int verdict = probe.trial ? probe.trial(form) : -1;
    if (verdict > 0) {
      prove(form);
      return answer(form, true);
    }
    (verdict == 0 ? refuted : undecided).push_back(form);
  }

  // The same order of trust for undecided and for refuted forms.
  auto choose = [&](const std::vector<std::string>& forms, bool with_insisted, bool certain) {
    // Proven forms lead, then those with positive evidence, then those of given passwords.
    // is_proven() reads the live list, so a form proven by another thread since the snapshot
    // counts.
    for (const std::string& form : forms)
      if (is_proven(form) || (with_insisted && contains(insisted_now, form)))
        return answer(form, certain);
    for (const std::string& form : forms)
      if (cached_evidence(probe, form) > 0) {
        prove(form);
        return answer(form, certain);
      }
    for (const std::string& form : forms)
      if (contains(given_passing, form)) return answer(form, certain);
    return false;
  };
  if (!undecided.empty()) {
    // With A refuted and B undecided, B is certain only if choose() finds support for it.
    // Otherwise it is returned as uncertain, and retry_other() can reject it after a failure.
    const bool certain = undecided.size() == 1;
    if (choose(undecided, false, certain)) return true;
    return answer(undecided.front(), false);
  }
  // The trial spoke against all remaining forms, so only trusted ones are still used, this time
  // including those the user insisted on.
  if (choose(refuted, true, true)) return true;
  fallback = refuted.front();
  return false;
}

bool PasswordBook::find_bytes(const std::string& item_name, const tq_callbacks* callbacks,
                              const PasswordProbe& probe, PasswordPick& out) {
  out = PasswordPick{};
  uint64_t seen;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Read before pick(), so that a password added while it runs is noticed as well.
    seen = generation;
  }
  std::optional<std::string> fallback;
  struct WipeFallback {
    std::optional<std::string>& f;
    ~WipeFallback() {
      if (f) wipe_string(*f);
    }
  } wipe_fallback{fallback};
  if (pick(probe, out, fallback)) return true;
  if (!callbacks || !callbacks->password) {
    if (!fallback) return false;
    out.bytes = *fallback;
    // Marked certain although unconfirmed: retry_other() then returns false and the caller does
    // not try again.
    out.certain = true;
    out.last_resort = true;
    return true;
  }
  if (gave_up.load()) return false;

  std::lock_guard<std::mutex> asking(ask_lock);
  std::vector<std::string> rejected = rejected_for(probe.item);
  Wiped wiped{{&rejected}};
  {
    uint64_t now;
    {
      std::lock_guard<std::mutex> guard(lock);
      now = generation;
    }
    // Another thread's prompt brought something while this one waited.
    if (now != seen && pick(probe, out, fallback)) return true;
  }
  if (gave_up.load()) return false;

  const bool failed_before = !rejected.empty();
  auto quick = [&](const std::string& form) {
    return !probe.quick_check || probe.quick_check(form);
  };
  for (int attempt = 1; attempt <= kMaxPrompts; ++attempt) {
    std::string typed;
    bool remember = true;
    // An item that already rejected a form starts at attempt 2, so the callback does not see a
    // first question.
    if (!ask_password(callbacks, archive_name, item_name, attempt + (failed_before ? 1 : 0),
                      typed, remember)) {
      gave_up.store(true);
      return false;
    }
    std::vector<std::string> forms =
        probe.forms ? probe.forms(typed) : std::vector<std::string>{typed};
    std::vector<std::string> passing, fresh;
    Wiped wiped_typed{{&forms, &passing, &fresh}, {&typed}};
    for (const std::string& form : forms)
      if (quick(form)) {
        passing.push_back(form);
        if (!contains(rejected, form)) fresh.push_back(form);
      }
    // No form passes the quick check, so the user is asked again with the next attempt number.
    if (passing.empty()) continue;

    std::string chosen;
    Wiped wiped_chosen{{}, {&chosen}};
    bool found = false;
    if (fresh.empty()) {
      // The user insists on a password that failed this item before.
      chosen = passing.front();
      // Limited to this branch, since add() below takes the same mutex again.
      std::lock_guard<std::mutex> guard(lock);
      if (!contains(insisted, chosen)) insisted.push_back(chosen);
    } else {
      const std::string* undecided = nullptr;
      for (const std::string& form : fresh) {
        int verdict = probe.trial ? probe.trial(form) : -1;
        if (verdict > 0) {
          chosen = form;
          found = true;
          break;
        }
        if (verdict < 0 && !undecided) undecided = &form;
      }
      // Evidence is consulted only if no trial confirmed a form, and the loop ends at the first
      // positive answer.
      for (size_t i = 0; !found && i < fresh.size(); ++i)
        if (cached_evidence(probe, fresh[i]) > 0) {
          chosen = fresh[i];
          found = true;
        }
      if (!found) {
        // Under a weak quick check with every fresh form refuted, the input is turned down. Adding
        // the forms to the local list as well means that typing the same password again leaves
        // `fresh` empty and counts as insisting.
        if (!probe.trust_quick_check && !undecided) {
          for (const std::string& form : fresh) {
            reject(probe.item, form);
            rejected.push_back(form);
          }
          continue;
        }
        chosen = undecided ? *undecided : fresh.front();
      }
    }

    add(typed, true, !remember);
    if (!remember) {
      std::lock_guard<std::mutex> guard(lock);
      // Queued directly because a candidate just added has no derived forms yet, so prove() could
      // not link a converted form to it.
      if (!contains(forget_next, chosen)) forget_next.push_back(chosen);
    }
    if (found) prove(chosen);
    out.bytes = chosen;
    // Fewer than two fresh forms leave no alternative to the chosen one. This covers an insisted
    // password too, where `fresh` is empty.
    out.certain = found || fresh.size() < 2;
    out.last_resort = false;
    return true;
  }
  gave_up.store(true);
  return false;
}

}  // namespace tq
