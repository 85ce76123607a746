/*
 * Answers which archive items have a given name, whether a new input can join them, and which name
 * is still free. The constructor builds the indexes once under NFC names, and the lookups convert
 * their argument the same way. clashes remembers what it reported and unused what it gave out, so
 * both change the object.
 */
#include "tq/ops/item_names.h"

#include <algorithm>

#include "tq/core/names.h"
#include "tq/core/unicode.h"
#include "tq/ops/archive.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"

namespace tq {
namespace {

std::string key_of(const std::string& name) { return plainly_nfc(name) ? name : to_nfc(name); }

}  // namespace

ItemNames::ItemNames(const std::vector<Item>& items, const std::vector<InputEntry>& inputs)
    : chain_(items.size(), kNone) {
  last_.reserve(items.size());
  for (uint64_t i = 0; i < items.size(); ++i) {
    const std::string key = key_of(items[i].path);
    auto [it, fresh] = last_.emplace(key, i);
    if (!fresh) {
      // Links items of one name backwards: for items 0, 3 and 5, last_ holds 5, chain_[5] is 3 and
      // chain_[3] is 0.
      chain_[i] = it->second;
      it->second = i;
    }
    // The folder itself, or the folders its path implies; a leading '/' implies no name.
    size_t end = (items[i].flags & kItemFolder) ? key.size() : key.rfind('/');
    while (end != std::string::npos && end != 0) {
      // A known folder ends the climb, as its parents went in with it. "a/b/c.txt" adds "a/b",
      // then "a".
      if (!folders_.insert(key.substr(0, end)).second || key.empty()) break;
      end = key.rfind('/', end - 1);
    }
  }
  for (const InputEntry& in : inputs) taken_.insert(to_nfc(in.archive_name));
}

bool ItemNames::clashes(const InputEntry& input, OpEnv& env) {
  const std::string key = to_nfc(input.archive_name);
  std::string clash;
  if (input.is_dir) {
    if (last_.count(key) && !folders_.count(key)) clash = key;
  } else if (folders_.count(key)) {
    clash = key;
  }
  if (clash.empty()) {
    for (size_t end = key.rfind('/'); end != std::string::npos && end != 0; end = key.rfind('/', end - 1)) {
      const std::string prefix = key.substr(0, end);
      if (last_.count(prefix) && !folders_.count(prefix)) {
        clash = prefix;
        break;
      }
    }
  }
  if (clash.empty()) return false;
  // Many inputs below one clashing file give one report; an input whose own name clashes is always
  // reported.
  if (reported_.insert(clash).second || clash == key)
    env.report->add(input.archive_name, TQ_PROBLEM_INPUT,
                    "a file or folder with the same name is in the archive: " + clash, false, 0, 0);
  return true;
}

std::vector<uint64_t> ItemNames::find(const std::string& name) const {
  std::vector<uint64_t> out;
  auto it = last_.find(to_nfc(name));
  if (it == last_.end()) return out;
  for (uint64_t i = it->second; i != kNone; i = chain_[i]) out.push_back(i);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string ItemNames::unused(const std::string& name) {
  NameCount count;
  count.utf16 = true;
  std::string result = unique_name(
      name,
      [&](const std::string& c) {
        const std::string k = to_nfc(c);
        return last_.count(k) || folders_.count(k) || taken_.count(k);
      },
      count, 2);
  // Reserved at once, so the next call cannot give the same name.
  taken_.insert(to_nfc(result));
  return result;
}

}  // namespace tq
