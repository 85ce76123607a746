// The names an open archive already holds, in NFC, for an addition: kind clashes, the items
// an input would replace, and names nobody uses yet.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tq {

struct Item;
struct InputEntry;
struct OpEnv;

class ItemNames {
 public:
  // The item list must stay unchanged while the index lives.
  ItemNames(const std::vector<Item>& items, const std::vector<InputEntry>& inputs);

  // A file where a folder is (also one the archive only implies), or the reverse, or a file
  // standing where the input needs a folder; reported once per blocking name.
  bool clashes(const InputEntry& input, OpEnv& env);
  // Items whose NFC name equals the name's, in ascending order.
  std::vector<uint64_t> find(const std::string& name) const;
  // A free "name (n)" variant, in NFC; taken from then on.
  std::string unused(const std::string& name);

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  std::unordered_map<std::string, uint64_t> last_;  // key to the newest item of that key
  std::vector<uint64_t> chain_;                     // the previous item of the same key
  std::unordered_set<std::string> folders_;         // folders held or implied
  std::unordered_set<std::string> taken_;
  std::unordered_set<std::string> reported_;
};

}  // namespace tq
