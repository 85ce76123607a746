// The byte forms under which one typed password is tried by the ALZ and EGG readers.
#pragma once
#include <string>
#include <vector>

namespace tq {

// One to four distinct byte strings, legacy forms first: the code page's own form (unless
// it is 0 or 65001), CP949, NFC UTF-8, and the password as given.
std::vector<std::string> password_variants(const std::string& password, int codepage);

}  // namespace tq
