// What a format reader hands to the password book for one encrypted item.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tq {

// Lives on the reader's stack for one PasswordBook::find_bytes call; the callbacks may
// refer to the reader's state.
struct PasswordProbe {
  uint64_t item = 0;  // the book keys its per-item rejections by it
  // Byte forms of one password, in order of preference.
  std::function<std::vector<std::string>(const std::string& password)> forms;
  int codepage = 0;  // the forms depend on it; cached forms are reused only for the same one
  // Cheap test of one form against check data stored with the item.
  std::function<bool(const std::string& bytes)> quick_check;
  // Take a form that passed quick_check even when every trial judged it wrong.
  bool trust_quick_check = false;
  // Decodes the start of the item: > 0 proven right, 0 wrong, < 0 cannot tell.
  std::function<int(const std::string& bytes)> trial;
  // Archive-wide test with the same answers; may be empty (counts as < 0).
  std::function<int(const std::string& bytes)> evidence;
};

}  // namespace tq
