/*
 * Checks the settings registry functions against a preferences store held in a temporary
 * directory. The fixture points XDG_CONFIG_HOME at that directory and selects a test domain, so
 * writes end up in one JSON file there. Tests then write through either the registry functions or
 * the raw preferences, drop the in-memory copy with ForgetAllForTesting, and look at what the disk
 * gives back. Domain, write suppression and the replace hook are process-wide, so TearDown puts
 * them back after each test.
 */
#include "core/Settings.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "core/PerfLog.h"
#include "platform/prefs/Preferences.h"
#include "tests/support/TestSupport.h"

namespace {

using plat::prefs::Value;
namespace fs = std::filesystem;
// Doubles as the file stem: File() appends ".json" to it, so the domain and the path it is stored
// under change together.
constexpr const char* kDomain = "org.pellora.settings-test";

class SettingsTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is already set here, because the fixture's members are constructed before
  // SetUp runs. Forgetting first drops values that an earlier test left in memory.
  void SetUp() override {
    plat::prefs::ForgetAllForTesting();
    pellcore::reg::SetPreferencesDomainForTesting(kDomain);
  }
  // Runs even when a test leaves early through a failed ASSERT, so suppression or a hook cannot
  // leak into the next one. The members are still alive at this point, so the temporary directory
  // still exists while the state is reset.
  void TearDown() override {
    pellcore::reg::SuppressWrites(false);
    pellcore::reg::SetPreferencesDomainForTesting(nullptr);
    plat::prefs::SetBeforeReplaceHookForTesting(nullptr);
    plat::prefs::ForgetAllForTesting();
  }
  fs::path File() const { return tmp_.path() / "Pellora" / (std::string(kDomain) + ".json"); }
  // Stores keys as another program would, straight into the preferences.
  void Store(const std::vector<std::pair<std::string, Value>>& values) {
    // A failed ASSERT in a helper returns from the helper, not from the test that called it; the
    // test goes on and fails at its later checks.
    ASSERT_TRUE(plat::prefs::SetMultiple(kDomain, values, {}));
    // Brings the values to disk. Without it, Keys(), which forgets the in-memory copy first, could
    // miss them.
    ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  }
  // A domain without a key list yields an empty vector, so callers cannot tell a missing store
  // from one without keys.
  std::vector<std::string> Keys() {
    plat::prefs::ForgetAllForTesting();  // what a fresh process finds on disk
    return plat::prefs::CopyKeyList(kDomain).value_or(std::vector<std::string>{});
  }

  // Must stay declared before config_, whose initializer uses tmp_.path(). Destruction runs in
  // reverse, so the variable's guard ends before the directory's.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", tmp_.path().string()};
};

// One stored value and what reading it as a number gives. `value` counts only when `reads` is
// true; refused rows carry a 0 that is not compared.
struct DwordCase {
  const char* name;
  Value stored;
  bool reads;
  uint32_t value;
};
// gtest finds this by argument-dependent lookup and shows the row's name in failures instead of a
// dump of its bytes.
void PrintTo(const DwordCase& c, std::ostream* os) { *os << c.name; }


class SettingsDword : public SettingsTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(SettingsDword, ReadsOnlyExactNumbersAndBooleans) {
  const DwordCase& c = GetParam();
  Store({{"FitMode", c.stored}});
  // A pattern that no row expects, so a failing read that still wrote to the output would be
  // noticed.
  uint32_t value = 0xA5A5A5A5;
  EXPECT_EQ(pellcore::reg::ReadDword(L"FitMode", value), c.reads);
  EXPECT_EQ(value, c.reads ? c.value : 0xA5A5A5A5u);  // untouched when it does not read
}

INSTANTIATE_TEST_SUITE_P(
    Values, SettingsDword,
    ::testing::Values(DwordCase{"boolTrue", Value(true), true, 1},
                      DwordCase{"boolFalse", Value(false), true, 0},
                      DwordCase{"minusOne", Value(int64_t{-1}), true, 4294967295u},
                      DwordCase{"u32max", Value(int64_t{4294967295}), true, 4294967295u},
                      DwordCase{"lowBitsOfWide", Value(int64_t{0x100000007}), true, 7},
                      DwordCase{"wholeDouble", Value(3.0), true, 3},
                      DwordCase{"negativeWholeDouble", Value(-2.0), true, 4294967294u},
                      DwordCase{"fraction", Value(2.5), false, 0},
                      DwordCase{"beyondInt64", Value(1e19), false, 0},
                      DwordCase{"string", Value(std::string("5")), false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is stored. The outputs start with non-default values, so clearing them on a failed read
// would show up as well as overwriting them.
TEST_F(SettingsTest, MissingValueDoesNotRead) {
  uint32_t value = 9;
  std::wstring text = L"keep";
  EXPECT_FALSE(pellcore::reg::ReadDword(L"FitMode", value));
  EXPECT_FALSE(pellcore::reg::ReadString(L"Language", text));
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(text, L"keep");
}

TEST_F(SettingsTest, WrittenNumberKeepsItsUnsignedValue) {
  ASSERT_TRUE(pellcore::reg::WriteDword(L"CacheCapMB", 4294967295u));
  plat::prefs::ForgetAllForTesting();
  // The raw stored value is compared because ReadDword alone would hide a sign error: a stored -1
  // also reads back as 4294967295.
  EXPECT_EQ(plat::prefs::CopyValue(kDomain, "CacheCapMB"), Value(int64_t{4294967295}));
  uint32_t value = 0;
  ASSERT_TRUE(pellcore::reg::ReadDword(L"CacheCapMB", value));
  EXPECT_EQ(value, 4294967295u);
}

TEST_F(SettingsTest, StringsRoundTripOutsideAscii) {
  // Mixes backslashes, Hangul, an accented letter and a character above U+FFFF, which takes four
  // bytes in UTF-8.
  const std::wstring text = L"C:\\사진\\ü \U0001F600";
  ASSERT_TRUE(pellcore::reg::WriteString(L"AlbumFolder1", text));
  plat::prefs::ForgetAllForTesting();
  std::wstring read;
  ASSERT_TRUE(pellcore::reg::ReadString(L"AlbumFolder1", read));
  EXPECT_EQ(read, text);
  // The value exists but is text, so reading it as a number has to fail.
  uint32_t n = 0;
  EXPECT_FALSE(pellcore::reg::ReadDword(L"AlbumFolder1", n));
}

TEST_F(SettingsTest, NamesAndTextsWithoutUnicodeFormAreRefused) {
  // 0xD800 is a lone surrogate, and 0x110000 below is one past the last code point, 0x10FFFF.
  // Neither has a valid UTF-8 form.
  const wchar_t badName[] = {L'K', static_cast<wchar_t>(0xD800), 0};
  const std::wstring badText = {L'x', static_cast<wchar_t>(0x110000)};
  uint32_t value = 0;
  std::wstring text;
  EXPECT_FALSE(pellcore::reg::WriteDword(badName, 1));
  EXPECT_FALSE(pellcore::reg::ReadDword(badName, value));
  EXPECT_FALSE(pellcore::reg::WriteString(L"Language", badText));
  EXPECT_FALSE(pellcore::reg::WriteDword(nullptr, 1));
  EXPECT_FALSE(pellcore::reg::ReadDword(nullptr, value));
  EXPECT_FALSE(pellcore::reg::ReadString(nullptr, text));
  // The return values alone do not show that the refused writes left no key behind; this does.
  EXPECT_TRUE(Keys().empty());
}

TEST_F(SettingsTest, SuppressedWritesSucceedAndStoreNothing) {
  ASSERT_TRUE(pellcore::reg::WriteDword(L"FitMode", 1));
  pellcore::reg::SuppressWrites(true);
  EXPECT_TRUE(pellcore::reg::WritesSuppressed());
  EXPECT_TRUE(pellcore::reg::WriteDword(L"FitMode", 2));
  EXPECT_TRUE(pellcore::reg::WriteString(L"Language", L"ko"));
  // A null name is refused in normal operation, yet succeeds here: suppression takes precedence
  // over the check of the name.
  EXPECT_TRUE(pellcore::reg::WriteDword(nullptr, 3));
  uint32_t value = 0;
  // Suppression covers writes only; reads keep working and still find the 1 stored before it was
  // switched on.
  ASSERT_TRUE(pellcore::reg::ReadDword(L"FitMode", value));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(Keys(), std::vector<std::string>{"FitMode"});
}

// One reset call, the keys found afterwards.
struct ResetCase {
  const char* name;
  bool explorerOnly;
  // Matters only together with explorerOnly; the full reset is called without it.
  bool keepPlacement;
  std::vector<std::string> before;
  std::vector<std::string> after;
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }


class SettingsReset : public SettingsTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(SettingsReset, DeletesListedKeysOnly) {
  const ResetCase& c = GetParam();
  std::vector<std::pair<std::string, Value>> values;
  // Each key gets the same number, since the reset is judged by names and not by values.
  for (const auto& k : c.before) values.emplace_back(k, Value(int64_t{1}));
  Store(values);
  bool ok = c.explorerOnly ? pellcore::reg::ResetExplorerSettingsValues(c.keepPlacement)
                           : pellcore::reg::ResetSettingsValues();
  EXPECT_TRUE(ok);
  std::vector<std::string> expected = c.after;
  // The rows list keys in any handy order, while Keys() is expected in std::string order, in which
  // upper-case letters come before lower-case ones.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Keys(), expected);
}

// The keys in the first list but not in the second are the ones the reset must delete. A listed
// name counts only in its own group: Explorer\ViewMode goes, Editor\ViewMode stays. Prefix matches
// need the whole prefix: filever_2 and FILEVER_x go, while plain filever has no underscore and
// stays.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsReset,
    ::testing::Values(
        // Group and name compare without case; a deeper key is no value of the group.
        ResetCase{"explorerGroupAnyCase", true, false,
                  {"explorer\\ViewMode", "EXPLORER\\sortrev", "Explorer\\Sub\\ViewMode",
                   "Explorer\\semroot7", "Explorer", "Explorer\\", "ExplorerX\\ViewMode"},
                  {"Explorer", "Explorer\\", "Explorer\\Sub\\ViewMode", "ExplorerX\\ViewMode"}},
        ResetCase{"explorerAlsoStartModeAndPrint", true, false,
                  {"StartUiMode", "printfit", "PrintMarginB", "FitMode", "Explorer\\WindowX"},
                  {"FitMode"}},
        ResetCase{"explorerKeepsPlacement", true, true,
                  {"Explorer\\WindowX", "Explorer\\WindowMaximized", "Explorer\\TreePane",
                   "WindowX"},
                  {"Explorer\\WindowMaximized", "Explorer\\WindowX", "WindowX"}},
        // Prefixes apply within their own table's group only.
        ResetCase{"allPrefixWithoutGroup", false, false,
                  {"filever_2", "FILEVER_x", "Editor\\filever_2", "filever"},
                  {"Editor\\filever_2", "filever"}},
        ResetCase{"allEveryTable", false, false,
                  {"AiApiKeyEnc", "diaglog", "Editor\\EmojiRecent", "editor\\imagequality",
                   "Explorer\\SemRootA", "Explorer\\WindowH", "StartUiMode", "PrintScale",
                   "Editor\\ViewMode", "Unknown", "AiApiKeyEnc\\x", "Explorer\\AiModel"},
                  {"AiApiKeyEnc\\x", "Editor\\ViewMode", "Explorer\\AiModel", "Unknown"}}),
    [](const auto& info) { return std::string(info.param.name); });

// FitMode is in both domains and disappears only from the named one. Mine survives there because
// it is not a listed key, so a reset does not simply drop the domain.
TEST_F(SettingsTest, ResetOfNamedDomainLeavesTheCurrentOne) {
  Store({{"FitMode", Value(int64_t{1})}});
  const char* other = "org.pellora.settings-other";
  ASSERT_TRUE(plat::prefs::SetValue(other, "FitMode", Value(int64_t{2})));
  ASSERT_TRUE(plat::prefs::SetValue(other, "Mine", Value(int64_t{2})));
  ASSERT_TRUE(plat::prefs::Synchronize(other));
  EXPECT_TRUE(pellcore::reg::ResetSettingsValues(L"org.pellora.settings-other"));
  plat::prefs::ForgetAllForTesting();
  EXPECT_EQ(plat::prefs::CopyKeyList(other).value(), std::vector<std::string>{"Mine"});
  EXPECT_EQ(Keys(), std::vector<std::string>{"FitMode"});
}

// An empty name differs from no argument: without one the current domain is reset, with an empty
// one the call fails. The byte comparison shows that the file's content was not altered either.
TEST_F(SettingsTest, ResetOfEmptyDomainIsRefusedUntouched) {
  Store({{"FitMode", Value(int64_t{1})}});
  auto before = testsupport::ReadBytes(File());
  EXPECT_FALSE(pellcore::reg::ResetSettingsValues(L""));
  EXPECT_EQ(testsupport::ReadBytes(File()), before);
  EXPECT_EQ(Keys(), std::vector<std::string>{"FitMode"});
}

// Having nothing to delete counts as success, and the reset must not create a settings file as a
// side effect.
TEST_F(SettingsTest, ResetOfEmptyStoreSucceeds) {
  EXPECT_TRUE(pellcore::reg::ResetSettingsValues());
  EXPECT_TRUE(pellcore::reg::ResetExplorerSettingsValues(false));
  EXPECT_FALSE(fs::exists(File()));
}

// The process dies after the new file was written and before it replaced the old one:
// the settings on disk are the previous ones, whole.
TEST_F(SettingsTest, FileSurvivesACrashBetweenWrites) {
  ASSERT_TRUE(pellcore::reg::WriteDword(L"FitMode", 1));
  ASSERT_TRUE(pellcore::reg::WriteString(L"Language", L"ko"));
  // The block runs in a child process, so the hook and the child's in-memory values never reach
  // this one. Exit code 3 proves that the hook was hit; a child that got through both writes would
  // fail the expectation.
  EXPECT_EXIT(
      {
        plat::prefs::SetBeforeReplaceHookForTesting([] { _exit(3); });
        pellcore::reg::WriteDword(L"FitMode", 2);
        pellcore::reg::WriteString(L"Language", L"en");
      },
      ::testing::ExitedWithCode(3), "");
  // This process still remembers its own earlier writes. Forgetting them makes the reads below
  // come from the file.
  plat::prefs::ForgetAllForTesting();
  uint32_t fit = 0;
  std::wstring language;
  ASSERT_TRUE(pellcore::reg::ReadDword(L"FitMode", fit));
  ASSERT_TRUE(pellcore::reg::ReadString(L"Language", language));
  EXPECT_EQ(fit, 1u);
  EXPECT_EQ(language, L"ko");
  // The next write goes through and clears what the dead writer left.
  ASSERT_TRUE(pellcore::reg::WriteDword(L"FitMode", 4));
  // Counts whatever lies beside the settings file; a leftover from the dead child would make it
  // two.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(File().parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// API keys live in the settings: the file is private and the diagnostic log never
// carries their values.
TEST_F(SettingsTest, SecretsStayOutOfTheLogAndOthersCannotReadThem) {
  // Both variables must be set before StartSession, because the log is looked for under this state
  // directory below.
  testsupport::ScopedEnv state("XDG_STATE_HOME", (tmp_.path() / "state").string());
  testsupport::ScopedEnv home("HOME", tmp_.path().string());
  pellcore::perf::ResetForTesting();  // each fixture starts its own session
  pellcore::perf::StartSession(L"settings-test", nullptr, true);
  ASSERT_TRUE(pellcore::perf::IsActive());
  const std::wstring secret1 = L"sk-live-3f9a1c";
  const std::wstring secret2 = L"region-77d0e2";
  ASSERT_TRUE(pellcore::reg::WriteString(L"AiApiKeyEnc", secret1));
  ASSERT_TRUE(pellcore::reg::WriteString(L"RegionSearchApiKey", secret2));
  std::wstring read;
  ASSERT_TRUE(pellcore::reg::ReadString(L"RegionSearchApiKey", read));
  pellcore::perf::SetDiagLog(true, true);
  EXPECT_TRUE(pellcore::reg::ResetSettingsValues());
  // The session is ended before the log is read, so the file is not examined while it is still
  // being written.
  pellcore::perf::Shutdown();

  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  // 077 masks the group and other permission bits: mode 0600 gives 0, while 0644 would give 044
  // and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
  auto log = testsupport::ReadBytes(tmp_.path() / "state" / "Pellora" / "perf.log");
  std::string text(log.begin(), log.end());
  // Makes the two searches below meaningful, since an empty or wrong log would pass them too. They
  // look for just the beginning of each value, which also catches a shortened one.
  EXPECT_NE(text.find("session component=settings-test"), std::string::npos);
  EXPECT_EQ(text.find("sk-live"), std::string::npos);
  EXPECT_EQ(text.find("region-77"), std::string::npos);
}

}  // namespace
