#include "tq/alzegg/password_variants.h"

#include <algorithm>

#include "tq/core/codepage.h"
#include "tq/core/unicode.h"

namespace tq {

std::vector<std::string> password_variants(const std::string& password, int codepage) {
  const std::string nfc = to_nfc(password);
  std::vector<std::string> out;
  auto add = [&out](const std::string& form) {
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
  };
  std::string encoded;
  if (codepage != 0 && codepage != 65001 && encode_codepage(nfc, codepage, encoded)) add(encoded);
  if (codepage != 949 && encode_codepage(nfc, 949, encoded)) add(encoded);
  add(nfc);
  add(password);
  return out;
}

}  // namespace tq
