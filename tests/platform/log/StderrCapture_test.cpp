#include "platform/log/StderrCapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string>* g_lines = nullptr;
void Keep(const char* library, const char* line) { g_lines->push_back(std::string(library) + ": " + line); }

// A library's lines written while captures are alive (two overlapping here) reach the sink
// once, line by line, when the last ends; standard error itself gets only what is written
// outside them.
TEST(StderrCapture, LibraryLinesGoToTheSinkNotToStandardError) {
  std::vector<std::string> lines;
  g_lines = &lines;
  ::testing::internal::CaptureStderr();
  std::fprintf(stderr, "before\n");
  {
    plat::StderrCapture outer("libjxl", Keep);
    std::fprintf(stderr, "./lib/jxl/decode.cc: missing input\n");
    {
      plat::StderrCapture inner("libjxl", Keep);
      const char raw[] = "frame processing failed\n\nno newline";
      ASSERT_EQ(write(STDERR_FILENO, raw, sizeof raw - 1), ssize_t(sizeof raw - 1));
    }
    EXPECT_TRUE(lines.empty());
  }
  std::fprintf(stderr, "after\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "before\nafter\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"libjxl: ./lib/jxl/decode.cc: missing input",
                                             "libjxl: frame processing failed", "libjxl: no newline"}));
  g_lines = nullptr;
}

}  // namespace
