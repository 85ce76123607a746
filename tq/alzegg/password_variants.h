// The byte forms under which one typed password is tried by the ALZ and EGG readers.
#pragma once
#include <string>
#include <vector>

namespace tq {

// Password forms that are wiped when released. Moving them out (into the password book,
// which wipes its own) leaves nothing behind to wipe.
class PasswordForms : public std::vector<std::string> {
 public:
  PasswordForms() = default;
  PasswordForms(PasswordForms&&) = default;
  PasswordForms& operator=(PasswordForms&&);
  PasswordForms(const PasswordForms&) = delete;
  PasswordForms& operator=(const PasswordForms&) = delete;
  ~PasswordForms();
  void wipe();
};

// One to four distinct byte strings, legacy forms first: the code page's own form (unless
// it is 0 or 65001), CP949, NFC UTF-8, and the password as given.
PasswordForms password_variants(const std::string& password, int codepage);

}  // namespace tq
