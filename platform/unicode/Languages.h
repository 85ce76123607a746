// The user's preferred languages, as BCP 47 tags ("ko-KR"), from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG in that order of precedence.
#pragma once
#include <string>
#include <vector>

namespace plat {

// All preferred languages in order; empty for the C or POSIX locale.
std::vector<std::string> PreferredLanguages();

}  // namespace plat
