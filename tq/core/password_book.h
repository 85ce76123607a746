// Per-archive store of password candidates: the texts the book knows, the byte forms
// proven by a correct decode, and the forms rejected per item.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tq/core/callback_types.h"
#include "tq/core/problem.h"  // the kinds judge() and retry_other() take

namespace tq {

struct PasswordProbe;  // tq/core/password_probe.h: built by a format reader for one item

// The form to use for one item.
struct PasswordPick {
  std::string bytes;
  bool certain = false;      // known right, or the only one that can be
  bool last_resort = false;  // chosen without any confirmation (no prompt possible)
};

constexpr uint64_t kNoItem = ~uint64_t(0);

class PasswordBook {
 public:
  struct Known {
    std::string text;
    bool given = false;
    bool this_operation = false;
    bool hit = false;
    int forms_codepage = -1;
    std::vector<std::string> forms;
  };

  std::string archive_name;  // passed to the password callback

  PasswordBook() = default;
  explicit PasswordBook(std::string archive) : archive_name(std::move(archive)) {}
  // Every password text and byte form held is wiped.
  ~PasswordBook();
  PasswordBook(const PasswordBook&) = delete;
  PasswordBook& operator=(const PasswordBook&) = delete;

  void add(const std::string& text, bool given, bool this_operation);
  std::vector<std::string> known();
  bool is_given(const std::string& bytes);
  void begin_operation();
  void forget_items();
  // A password text for archive-wide encryption that `test` accepts.
  bool find(const std::string& item_name, const tq_callbacks* callbacks,
            const std::function<bool(const std::string&)>& test, std::string& out);
  bool is_proven(const std::string& bytes);
  bool shows_as_is(const std::string& bytes);
  std::vector<std::string> proven();
  void prove(const std::string& bytes);
  // Set when the user dismissed a question; silences the rest of the operation.
  bool asking_stopped() const { return gave_up.load(); }
  void stop_asking() { gave_up.exchange(true); }
  void reject(uint64_t item, const std::string& bytes);
  void judge(uint64_t item, const std::string& bytes, bool succeeded, int& problem,
             std::string& detail);
  bool retry_other(uint64_t item, const PasswordPick& pick, int problem);
  // The probe's evidence answer for the form, asked once per operation; -1 without a test.
  int cached_evidence(const PasswordProbe& probe, const std::string& bytes);
  // A form chosen from what the book knows, without asking. `fallback` gets the form a
  // caller without a prompt may still try when nothing is confirmed.
  bool pick(const PasswordProbe& probe, PasswordPick& out, std::optional<std::string>& fallback);
  // The form to use for the probe's item, asking the user when nothing known fits.
  bool find_bytes(const std::string& item_name, const tq_callbacks* callbacks,
                  const PasswordProbe& probe, PasswordPick& out);

 private:
  std::vector<std::string> rejected_for(uint64_t item);

  std::mutex lock;
  std::mutex ask_lock;
  std::mutex evidence_lock;
  std::vector<Known> candidates;
  std::vector<std::string> proven_forms;
  std::vector<std::string> forget_next;
  std::vector<std::string> insisted;
  std::map<uint64_t, std::vector<std::string>> rejections;
  std::vector<std::pair<std::string, int>> evidence;
  uint64_t generation = 0;
  uint64_t strong_misses = 0;
  std::atomic<bool> gave_up{false};
};

// Overwrites a secret's bytes before the string is dropped.
void wipe_string(std::string& secret);

}  // namespace tq
