/*
 * Converts UTF-8 words to a code page by writing them one per line to a temporary file, running
 * iconv on it and cutting the output at line feeds. The single-word overload goes the same way
 * with a one-element list.
 */
#include "tests/tq/core/codepage_testutil.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace cptest {

std::vector<std::string> Encode(const std::vector<std::string>& utf8Words, int cp) {
  testsupport::TempDir dir;
  std::string joined;
  for (const auto& w : utf8Words) joined += w + "\n";
  testsupport::WriteText(dir / "in.txt", joined);
  const std::string out = (dir / "out.bin").string();
  auto r = testsupport::Run("iconv -f UTF-8 -t CP" + std::to_string(cp) + " " +
                            testsupport::Quote((dir / "in.txt").string()) + " > " + testsupport::Quote(out));
  EXPECT_EQ(r.exitCode, 0) << "iconv to CP" << cp << ": " << r.output;
  auto bytes = testsupport::ReadBytes(out);
  // Line feeds are plain bytes in every page here and never a trail byte.
  std::vector<std::string> words;
  std::string cur;
  for (uint8_t b : bytes) {
    if (b == '\n') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(b));
    }
  }
  EXPECT_EQ(words.size(), utf8Words.size());
  // The checks above do not end the function, so a failed conversion yields empty strings for
  // missing words and front() in the overload below still has an element.
  words.resize(utf8Words.size());
  return words;
}

std::string Encode(const std::string& utf8Word, int cp) {
  return Encode(std::vector<std::string>{utf8Word}, cp).front();
}

}  // namespace cptest
