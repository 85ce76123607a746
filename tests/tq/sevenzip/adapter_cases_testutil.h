// Every adapter class handed to the plug-in, with the interfaces it must answer: one row
// per class, so a new adapter joins the QueryInterface table by adding its row here.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tq/sevenzip/sz_abi.h"

struct AdapterCase {
  std::string name;
  std::function<tq::sz::IUnknown*()> make;  // a new object, no reference taken
  std::vector<std::string> answers;
};
void PrintTo(const AdapterCase& c, std::ostream* os);

std::vector<AdapterCase> AdapterCases();
