// Choosing the reader: signature against extension, with the 7-Zip library present or not.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tq/api/open_any.h"
#include "tq/core/platform.h"
#include "tq/sevenzip/backend.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;

// Opens small fixture files through open_any and compares the result code and the chosen format
// with tables of cases. The fixtures are made once for the suite; the static Open turns a fixture
// name into a call, and RunCases receives it as a plain function pointer. One table holds with and
// without the 7-Zip library, and the other two each describe one of these states. The state
// without it is checked in a second run of this same program.
struct Case {
  const char* what;
  std::string file;  // name inside the fixture folder
  tq_result want;
  tq_format format;  // when opened
};

class OpenAny : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string d = Quote(dir->path().string());
    // The doubled backslashes reach the shell as single ones, and printf turns \001 into one byte.
    // seven_named.zip is a plain copy of the 7z file, so name and content disagree, and
    // stubbed.bin has 700 random bytes in front of the ZIP.
    auto r = testsupport::Run(
        "cd " + d + " && echo hello > a.txt && zip -q plain.zip a.txt && "
        "7z a -t7z seven.7z a.txt > /dev/null && cp seven.7z seven_named.zip && "
        "head -c 700 /dev/urandom > stub && cat stub plain.zip > stubbed.bin && "
        "printf 'ALZ\\001restCLZ\\001' > x.alz && printf 'EGGArest' > x.egg && "
        "printf 'Rar!\\032\\007\\000rest' > x.rar && head -c 300 /dev/urandom > noise.bin");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // The format is read from the archive object, so a failed open that yields none gives
  // TQ_FORMAT_NONE. The archive is closed again on return.
  static tq_result Open(const std::string& name, tq_format* format) {
    tq::OpenParams p;
    p.path = (dir->path() / name).string();
    std::unique_ptr<tq::Archive> out;
    const tq_result r = tq::open_any(p, out);
    *format = out ? out->format() : TQ_FORMAT_NONE;
    return r;
  }
  static TempDir* dir;
};
TempDir* OpenAny::dir = nullptr;

const std::vector<Case> kCommon = {
    {"a ZIP", "plain.zip", TQ_OK, TQ_FORMAT_ZIP},
    {"a ZIP behind a stub, by content alone", "stubbed.bin", TQ_OK, TQ_FORMAT_ZIP},
    {"ALZ by signature", "x.alz", TQ_OK, TQ_FORMAT_ALZ},
    {"EGG by signature (a head too short)", "x.egg", TQ_NOT_ARCHIVE, TQ_FORMAT_NONE},
};

// These go to the backend first; when it cannot read them the ZIP reader fails too.
const std::vector<Case> kToTheBackend = {
    {"7z named .zip", "seven_named.zip", TQ_OK, TQ_FORMAT_7Z},
    {"7z", "seven.7z", TQ_OK, TQ_FORMAT_7Z},
    {"a RAR signature the library cannot read", "x.rar", TQ_NOT_ARCHIVE, TQ_FORMAT_NONE},
    {"no signature", "noise.bin", TQ_NOT_ARCHIVE, TQ_FORMAT_NONE},
};
// Without the library they give 11 at once.
const std::vector<Case> kWithoutTheBackend = {
    {"7z named .zip", "seven_named.zip", TQ_NO_SEVENZIP, TQ_FORMAT_NONE},
    {"RAR", "x.rar", TQ_NO_SEVENZIP, TQ_FORMAT_NONE},
    {"no signature", "noise.bin", TQ_NO_SEVENZIP, TQ_FORMAT_NONE},
};

void RunCases(const std::vector<Case>& cases, tq_result (*open)(const std::string&, tq_format*)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq_format f = -1;
    EXPECT_EQ(open(c.file, &f), c.want);
    EXPECT_EQ(f, c.format);
  }
}

TEST_F(OpenAny, WithTheBackendPresent) {
  if (!tq::sevenzip_available()) GTEST_SKIP() << "no 7z.so";
  RunCases(kCommon, Open);
  RunCases(kToTheBackend, Open);
}

// The library is bound once per process: the cases run again in a fresh process that
// looks for it where it is not.
TEST_F(OpenAny, WithoutTheBackend) {
  testsupport::ScopedEnv marker("OPEN_ANY_WITHOUT_BACKEND", "1");
  // The link is read in this process, before the shell starts, so it names the test program and
  // not the shell.
  auto r = testsupport::Run(Quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
                            " --gtest_filter=OpenAny.WithoutTheBackendChild 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // A skipped child would exit with 0 as well. Asking for one passed test proves that the cases
  // ran.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST_F(OpenAny, WithoutTheBackendChild) {
  // In an ordinary run this has to skip before the next line, or later tests in the same process
  // would be left without the library.
  if (!getenv("OPEN_ANY_WITHOUT_BACKEND")) GTEST_SKIP() << "runs inside WithoutTheBackend";
  // Has to come before the first call that looks for the library, since a binding made earlier
  // would stay.
  tq::platform::set_sevenzip_candidates_for_test(std::vector<std::string>{"/nonexistent/7z.so"});
  ASSERT_FALSE(tq::sevenzip_available());
  RunCases(kCommon, Open);
  RunCases(kWithoutTheBackend, Open);
}

}  // namespace
