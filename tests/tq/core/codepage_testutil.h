// Legacy-encoded names for the code-page tests, made by the system's iconv tool.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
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

// Code pages read the user's languages once per process, so a case with a locale of its
// own runs in a fresh run of the test binary (a "threadsafe" death test re-executes it):
// it then holds whether ctest runs one case per process or the binary runs alone.
template <typename Body>
void InFreshProcess(Body body) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace cptest
