#include "tq/core/password_book.h"

#include <algorithm>

#include "platform/crypto/Crypto.h"
#include "tq/core/unicode.h"

namespace tq {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void wipe_all(std::vector<std::string>& list) {
  for (std::string& s : list) wipe_string(s);
}

}  // namespace

void wipe_string(std::string& secret) {
  // The whole capacity: a shorter text may have left bytes of a longer one behind.
  if (secret.capacity()) plat::WipeMemory(secret.data(), secret.capacity());
  secret.clear();
}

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
      ++generation;
      continue;
    }
    if (given && !it->given) {
      it->given = true;
      ++generation;
    }
    if (!this_operation) it->this_operation = false;
  }
  wipe_string(nfc);
}

std::vector<std::string> PasswordBook::known() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> out;
  for (const Known& k : candidates)
    if (k.given) out.push_back(k.text);
  for (const Known& k : candidates)
    if (!k.given) out.push_back(k.text);
  return out;
}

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
        wipe_string(k.text);
        wipe_all(k.forms);
      }
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [](const Known& k) { return k.this_operation; }),
                     candidates.end());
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
  for (const Known& k : candidates)
    if (k.this_operation && (k.text == bytes || contains(k.forms, bytes))) {
      forget_next.push_back(bytes);
      break;
    }
  ++generation;
}

void PasswordBook::reject(uint64_t item, const std::string& bytes) {
  if (item == kNoItem) return;
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string>& list = rejections[item];
  if (!contains(list, bytes)) list.push_back(bytes);
}

void PasswordBook::judge(uint64_t item, const std::string& bytes, bool succeeded, int& problem,
                         std::string& detail) {
  if (problem == TQ_PROBLEM_NONE) {
    if (succeeded) prove(bytes);
    return;
  }
  if (problem == TQ_PROBLEM_PASSWORD || problem == TQ_PROBLEM_DAMAGED) return;
  if (is_proven(bytes)) return;
  reject(item, bytes);
  detail = "wrong password or damaged (" + detail + ")";
  problem = TQ_PROBLEM_PASSWORD;
}

bool PasswordBook::retry_other(uint64_t item, const PasswordPick& pick, int problem) {
  if (pick.certain || problem == TQ_PROBLEM_NONE || problem == TQ_PROBLEM_PASSWORD ||
      problem == TQ_PROBLEM_WRITE || problem == TQ_PROBLEM_DAMAGED)
    return false;
  reject(item, pick.bytes);
  return true;
}

// The searching members come with the password book's own build; until then they find
// nothing, so encrypted items report a missing password.
bool PasswordBook::find(const std::string&, const tq_callbacks*,
                        const std::function<bool(const std::string&)>&, std::string&) {
  return false;
}

int PasswordBook::cached_evidence(const PasswordProbe&, const std::string&) { return -1; }

bool PasswordBook::pick(const PasswordProbe&, PasswordPick& out, std::string& fallback) {
  out = PasswordPick{};
  fallback.clear();
  return false;
}

bool PasswordBook::find_bytes(const std::string&, const tq_callbacks*, const PasswordProbe&,
                              PasswordPick& out) {
  out = PasswordPick{};
  return false;
}

}  // namespace tq
