// Choosing the password for a set of encrypted entries: a proven one, else the known ones
// judged by test-decoding a few cheap sample entries, else the user's answer.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tq/core/password_book.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/sz_com.h"

namespace tq {

// The password choice of one operation or read. Every password it holds is wiped when
// replaced or released.
struct PwState {
  PwState(PasswordBook& book_, const tq_callbacks* callbacks_, std::string archive_path_)
      : book(book_), callbacks(callbacks_), archive_path(std::move(archive_path_)) {}
  ~PwState();
  PwState(const PwState&) = delete;
  PwState& operator=(const PwState&) = delete;

  void use(const std::string& text, bool prove);
  // Chosen without proof.
  void take(const std::string& text) { use(text, false); }
  static bool contains(const std::vector<std::string>& list, const std::string& text);
  void add_tried(const std::string& text);

  PasswordBook& book;
  const tq_callbacks* callbacks;
  std::string archive_path;
  std::string password;
  bool has_password = false;
  bool proven = false;
  std::vector<std::string> tried;
  std::vector<std::string> asked;
  int32_t asks = 0;
  bool gave_up = false;
  // Whether the last search had an entry to judge passwords by.
  bool sampled = false;
  // The last search's trials could judge no password: each one's method is beyond the
  // library (no verdict was "wrong", some were "cannot tell").
  bool cannot_tell = false;
  // Test-decodings run for this state.
  uint32_t trials = 0;
};

namespace sz {

// One entry that could judge a password: its block and how much of it must be decoded.
struct SampleEntry {
  uint32_t handler = 0;
  uint32_t block = 0;
  uint64_t end = 0;
};

constexpr size_t kMaxSamples = 3;

// The cheapest entries to decode, one per block, at most three.
std::vector<SampleEntry> choose_samples(std::vector<SampleEntry> entries);

// Reports to the library during one test-decoding of one entry; nothing is written.
class ProbeCallback final
    : public ComObject<ProbeCallback, IArchiveExtractCallback, ICryptoGetTextPassword> {
 public:
  ProbeCallback(uint32_t handler_index_, const std::string& password_, OpEnv& env_)
      : handler_index(handler_index_), password(password_), env(env_) {}

  HRESULT SetTotal(uint64_t) override { return S_OK; }
  HRESULT SetCompleted(const uint64_t* completed) override;
  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askMode) override;
  HRESULT PrepareOperation(int32_t) override { return S_OK; }
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword(BSTR* text) override;

  int32_t op_result = -1;
  uint32_t handler_index;
  const std::string& password;
  OpEnv& env;
  bool active = false;

 private:
  friend class ComObject<ProbeCallback, IArchiveExtractCallback, ICryptoGetTextPassword>;
  ~ProbeCallback() = default;
};

}  // namespace sz
}  // namespace tq
