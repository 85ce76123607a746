/*
 * Checks when log lines are copied to standard error and what form they take there. The tests set
 * the environment variable, create a handle, then capture standard error around the log calls and
 * compare the text. The mirror setting is state of the whole process, so the parameterised test
 * rereads it after changing the variable and before logging.
 */
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

struct MirrorCase {
  const char* name;
  // With nullopt the variable is absent, which is a different case from holding "0".
  std::optional<std::string> env;
  bool mirrored;
};
void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }


class LogMirror : public ::testing::TestWithParam<MirrorCase> {};

// The variable is read once per process; each case reads it afresh as a new process would.
TEST_P(LogMirror, StandardErrorOnlyWhenAsked) {
  const MirrorCase& c = GetParam();
  testsupport::ScopedEnv env("PELLORA_QL_LOG", c.env);
  plat::RereadLogEnvironmentForTesting();
  plat::LogHandle log = plat::LogCreate("org.pellora.ql", "render");
  ::testing::internal::CaptureStderr();
  plat::LogInfo(log, "render %s %dx%d", "a.webp", 640, 480);
  plat::LogDebug(log, "cover %zu", size_t{3});
  // Ending the capture also gives standard error back, so it comes before the expectations and
  // runs in both branches.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plat::LogMirrorsToStderr(), c.mirrored);
  if (c.mirrored) {
    EXPECT_EQ(err,
              "org.pellora.ql[render] info: render a.webp 640x480\n"
              "org.pellora.ql[render] debug: cover 3\n");
  } else {
    EXPECT_EQ(err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Env, LogMirror,
                         ::testing::Values(MirrorCase{"one", "1", true},
                                           MirrorCase{"zero", "0", false},
                                           MirrorCase{"unset", std::nullopt, false},
                                           MirrorCase{"word", "yes", false},
                                           MirrorCase{"eleven", "11", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogLines, LongMessageIsCutToOneLine) {
  testsupport::ScopedEnv env("PELLORA_QL_LOG", "1");
  plat::LogHandle log = plat::LogCreate("s", "c");
  ::testing::internal::CaptureStderr();
  plat::LogInfo(log, "%s", std::string(5000, 'x').c_str());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // Uncut, the line would be 5012 bytes: 11 for "s[c] info: ", 5000 for the message and 1 for the
  // newline. The cut must therefore still leave room for the newline.
  EXPECT_LT(err.size(), 5000u);
}

}  // namespace
