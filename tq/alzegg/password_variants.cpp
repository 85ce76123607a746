/*
 * Turns one typed password into the distinct byte strings to try, and wipes the forms and the
 * temporaries made on the way when they are no longer needed.
 */
#include "tq/alzegg/password_variants.h"

#include <algorithm>

#include "tq/core/codepage.h"
#include "tq/core/password_book.h"
#include "tq/core/unicode.h"

namespace tq {

// The old forms are wiped first, since the vector's own move would free them with their bytes
// intact.
PasswordForms& PasswordForms::operator=(PasswordForms&& other) {
  if (this != &other) {
    wipe();
    std::vector<std::string>::operator=(std::move(other));
  }
  return *this;
}

PasswordForms::~PasswordForms() { wipe(); }

void PasswordForms::wipe() {
  for (std::string& form : *this) wipe_string(form);
  clear();
}

PasswordForms password_variants(const std::string& password, int codepage) {
  std::string nfc = to_nfc(password);
  PasswordForms out;
  out.reserve(4);  // no reallocation leaves copies behind
  auto add = [&out](const std::string& form) {
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
  };
  std::string encoded;
  // 65001 is left out because nfc, added below, is already that form. A failed encoding adds
  // nothing.
  if (codepage != 0 && codepage != 65001 && encode_codepage(nfc, codepage, encoded)) add(encoded);
  wipe_string(encoded);
  if (codepage != 949 && encode_codepage(nfc, 949, encoded)) add(encoded);
  wipe_string(encoded);
  add(nfc);
  wipe_string(nfc);
  add(password);
  return out;
}

}  // namespace tq
