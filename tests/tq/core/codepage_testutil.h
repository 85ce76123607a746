// Legacy-encoded names for the code-page tests, made by the system's iconv tool.
#pragma once
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace cptest {

// The UTF-8 words in code page `cp` ("iconv -t CP<cp>"); one entry per word. A word the
// page cannot hold fails the calling test.
std::vector<std::string> Encode(const std::vector<std::string>& utf8Words, int cp);
std::string Encode(const std::string& utf8Word, int cp);

// Pins the user's languages (LANGUAGE, LC_ALL, LC_MESSAGES unset; LANG given) for the
// guard's lifetime. Code pages read them once per process, before the first use.
class PinnedLocale {
 public:
  explicit PinnedLocale(const char* lang)
      : language_("LANGUAGE", std::nullopt),
        all_("LC_ALL", std::nullopt),
        messages_("LC_MESSAGES", std::nullopt),
        lang_("LANG", std::string(lang)) {}

 private:
  testsupport::ScopedEnv language_, all_, messages_, lang_;
};

}  // namespace cptest
