/*
 * Exercises the settings store from typed values in memory to the JSON file on disk. Changes are
 * made in memory, Synchronize merges them into the file, and ForgetAllForTesting drops the memory
 * so that the next read comes from disk as in a new process. That memory is shared by the whole
 * process, so the fixture clears it before and after each test. The fixture also points the
 * configuration folder at a temporary one, which keeps the user's own settings out of reach.
 */
#include "platform/prefs/Preferences.h"

#include <gtest/gtest.h>
#include <cmath>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

namespace {

using plat::prefs::Value;
namespace fs = std::filesystem;
constexpr const char* kDomain = "org.pellora.prefs-test";

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::prefs::ForgetAllForTesting(); }
  void TearDown() override {
    plat::prefs::SetBeforeReplaceHookForTesting(nullptr);
    plat::prefs::ForgetAllForTesting();
  }
  fs::path Folder() const { return tmp_.path() / "Pellora"; }
  fs::path File() const { return Folder() / (std::string(kDomain) + ".json"); }
  // Parsing throws on malformed JSON, so a half-written file fails the calling test.
  nlohmann::json FileJson() const {
    auto bytes = testsupport::ReadBytes(File());
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  }

  // Must be declared before config_, whose initialiser uses its path. Destruction runs the other
  // way, so the variable is restored before the folder is removed.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", tmp_.path().string()};
};

struct TypedCase {
  const char* name;
  Value value;
};
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }


// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class PreferencesTypes : public PreferencesTest, public ::testing::WithParamInterface<TypedCase> {};

// What a value was stored as is what a later process reads: the settings store tells a
// number from a boolean and a whole number from a fraction.
TEST_P(PreferencesTypes, ValueKeepsItsTypeAcrossProcesses) {
  const TypedCase& c = GetParam();
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "k", c.value));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  // Without this the read below would be answered from memory and prove nothing about the file.
  plat::prefs::ForgetAllForTesting();
  auto read = plat::prefs::CopyValue(kDomain, "k");
  ASSERT_TRUE(read.has_value());
  // The index tells which alternative the value holds. If 3.0 were written as 3, it would come
  // back as an integer and fail here, though the numbers are equal.
  EXPECT_EQ(read->index(), c.value.index());
  EXPECT_EQ(*read, c.value);
}

// 4294967295 does not fit a signed 32-bit integer, and INT64_MIN is the lowest value the integer
// alternative holds. The text row mixes multi-byte characters with a quote and a backslash, which
// JSON must escape.
INSTANTIATE_TEST_SUITE_P(
    Values, PreferencesTypes,
    ::testing::Values(TypedCase{"int", Value(int64_t{-1})},
                      TypedCase{"u32max", Value(int64_t{4294967295})},
                      TypedCase{"int64min", Value(int64_t{INT64_MIN})},
                      TypedCase{"boolTrue", Value(true)}, TypedCase{"boolFalse", Value(false)},
                      TypedCase{"wholeDouble", Value(3.0)}, TypedCase{"fraction", Value(2.5)},
                      TypedCase{"text", Value(std::string("사진 \xC3\xBC \"q\" \\"))},
                      TypedCase{"empty", Value(std::string())}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, ChangesStayInMemoryUntilSynchronised) {
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "a", Value(int64_t{1})));
  EXPECT_EQ(plat::prefs::CopyValue(kDomain, "a"), Value(int64_t{1}));
  EXPECT_FALSE(fs::exists(File()));
  // Forgetting discards changes that were never synchronised; it does not write them first.
  plat::prefs::ForgetAllForTesting();
  EXPECT_FALSE(plat::prefs::CopyValue(kDomain, "a").has_value());
}

TEST_F(PreferencesTest, KeyListAndMultipleRemoval) {
  // A domain with nothing stored gives no list at all, rather than an empty one.
  EXPECT_FALSE(plat::prefs::CopyKeyList(kDomain).has_value());
  ASSERT_TRUE(plat::prefs::SetMultiple(
      kDomain, {{"a", Value(int64_t{1})}, {"b", Value(true)}, {"Group\\c", Value(std::string("x"))}},
      {}));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  auto keys = plat::prefs::CopyKeyList(kDomain);
  ASSERT_TRUE(keys.has_value());
  // Keys come back in byte order, so the capital G (71) sorts before a (97).
  EXPECT_EQ(*keys, (std::vector<std::string>{"Group\\c", "a", "b"}));

  // Removing a key that does not exist is no error, and the other removals in the call still take
  // effect.
  ASSERT_TRUE(plat::prefs::SetMultiple(kDomain, {}, {"a", "Group\\c", "missing"}));
  keys = plat::prefs::CopyKeyList(kDomain);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, std::vector<std::string>{"b"});
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  plat::prefs::ForgetAllForTesting();
  EXPECT_EQ(*plat::prefs::CopyKeyList(kDomain), std::vector<std::string>{"b"});
}

TEST_F(PreferencesTest, RefusedMultipleChangesNothing) {
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "a", Value(int64_t{1})));
  // One refused removal name fails the whole call. The valid removal of "a" and the new "b" must
  // not be applied either, so all names have to be checked before the first change.
  EXPECT_FALSE(plat::prefs::SetMultiple(kDomain, {{"b", Value(int64_t{2})}}, {"a", ""}));
  EXPECT_EQ(plat::prefs::CopyValue(kDomain, "a"), Value(int64_t{1}));
  EXPECT_FALSE(plat::prefs::CopyValue(kDomain, "b").has_value());
}

struct RefusedValue {
  const char* name;
  std::string key;
  Value value;
};
void PrintTo(const RefusedValue& c, std::ostream* os) { *os << c.name; }


class PreferencesRefused : public PreferencesTest,
                           public ::testing::WithParamInterface<RefusedValue> {};

TEST_P(PreferencesRefused, NothingIsStored) {
  const RefusedValue& c = GetParam();
  EXPECT_FALSE(plat::prefs::SetValue(kDomain, c.key, c.value));
  // Still having no key list shows that the refused call did not even start an empty domain.
  EXPECT_FALSE(plat::prefs::CopyKeyList(kDomain).has_value());
}

// The byte FF never occurs in UTF-8, C3 alone lacks its second byte, and ED A0 80 would encode the
// surrogate U+D800, which UTF-8 forbids. JSON has no notation for NaN or infinity, so these could
// not be written back as numbers.
INSTANTIATE_TEST_SUITE_P(
    Values, PreferencesRefused,
    ::testing::Values(RefusedValue{"emptyKey", "", Value(int64_t{1})},
                      RefusedValue{"keyNotUtf8", "a\xFF", Value(int64_t{1})},
                      RefusedValue{"stringNotUtf8", "k", Value(std::string("\xC3"))},
                      RefusedValue{"surrogateInString", "k", Value(std::string("\xED\xA0\x80"))},
                      RefusedValue{"nan", "k", Value(std::nan(""))},
                      RefusedValue{"infinity", "k", Value(HUGE_VAL)}),
    [](const auto& info) { return std::string(info.param.name); });

// A domain names a file: one that could point elsewhere is refused before any file work.
TEST_F(PreferencesTest, DomainThatIsNoPlainNameIsRefused) {
  // The explicit length 3 keeps the embedded NUL, which would otherwise end the string at "a". The
  // 201 characters probe the upper limit on length.
  for (const std::string& domain : std::vector<std::string>{
           "", ".", "..", "../escape", "a/b", std::string("a\0b", 3), std::string(201, 'd')}) {
    SCOPED_TRACE(domain);
    EXPECT_FALSE(plat::prefs::ValidDomain(domain));
    EXPECT_TRUE(plat::prefs::DomainFile(domain).empty());
    EXPECT_FALSE(plat::prefs::SetValue(domain, "k", Value(int64_t{1})));
    EXPECT_FALSE(plat::prefs::Synchronize(domain));
  }
  // Not even the Pellora folder may appear, so the refusal has to come before any folder is
  // created.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Settings may hold keys for outside services: the file and its folder stay private, also
// under a permissive umask and over a file someone made readable.
TEST_F(PreferencesTest, FileIsReadableByItsOwnerOnly) {
  // With a mask of 0 the kernel removes no permission bits, so 0600 and 0700 can only come from
  // the store's own calls.
  mode_t old = umask(0);
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "RegionSearchApiKey", Value(std::string("k-1"))));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The loosened mode must not carry over to the new file when the next write replaces this one.
  ASSERT_EQ(chmod(File().c_str(), 0644), 0);
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "RegionSearchApiKey", Value(std::string("k-2"))));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  umask(old);
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file is replaced whole: a reader that opened the old file (here: a hard link to it)
// still sees the complete old content.
TEST_F(PreferencesTest, FileIsReplacedNotRewrittenInPlace) {
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "n", Value(int64_t{1})));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  fs::path old = tmp_.path() / "old.json";
  // The link names the same inode as the file. A write in place would change what both names show,
  // while a rename leaves the link on the old inode.
  fs::create_hard_link(File(), old);
  auto before = testsupport::ReadBytes(old);

  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "n", Value(int64_t{2})));
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "long", Value(std::string(10000, 'x'))));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  EXPECT_EQ(testsupport::ReadBytes(old), before);
  EXPECT_EQ(FileJson()["n"], 2);
}

// A writer that died left its temporary behind; the next write removes it.
TEST_F(PreferencesTest, LeftoverTemporaryIsSwept) {
  fs::create_directories(Folder());
  fs::path stale = Folder() / (std::string(kDomain) + ".json.tmp-AbC123");
  testsupport::WriteText(stale, "{\"half\":");
  // Shares the folder and the suffix but belongs to another domain, whose writer may still be at
  // work, so the sweep has to match the domain's own file name.
  fs::path otherDomain = Folder() / "org.other.json.tmp-AbC123";
  testsupport::WriteText(otherDomain, "{");
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "a", Value(true)));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(otherDomain));
}

// Another process stored a key since this one read the file: synchronising keeps it.
TEST_F(PreferencesTest, SynchroniseKeepsWhatAnotherProcessStored) {
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "mine", Value(int64_t{1})));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "mine", Value(int64_t{2})));
  // The file now disagrees with the pending change: it says 1 for "mine" where memory says 2. The
  // merge takes the pending value for keys changed here and the file's value for the rest, giving
  // 2 and "t".
  testsupport::WriteText(File(), R"({"mine": 1, "theirs": "t"})");
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  // Synchronising also refreshes memory, so the other process's key is readable without forgetting
  // first.
  EXPECT_EQ(plat::prefs::CopyValue(kDomain, "theirs"), Value(std::string("t")));
  auto j = FileJson();
  EXPECT_EQ(j["mine"], 2);
  EXPECT_EQ(j["theirs"], "t");
}

// A file that does not parse reads as empty, and is kept aside rather than lost when the
// domain is written again.
TEST_F(PreferencesTest, UnreadableFileIsKeptAside) {
  fs::create_directories(Folder());
  testsupport::WriteText(File(), "{\"broken\": ");
  EXPECT_FALSE(plat::prefs::CopyKeyList(kDomain).has_value());
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "a", Value(int64_t{5})));
  ASSERT_TRUE(plat::prefs::Synchronize(kDomain));
  EXPECT_EQ(FileJson()["a"], 5);
  fs::path aside = File();
  // += appends to the file name itself, where / would have added a path component.
  aside += ".bad";
  auto kept = testsupport::ReadBytes(aside);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "{\"broken\": ");
}

TEST_F(PreferencesTest, FailedWriteKeepsChangesPending) {
  fs::create_directories(File());  // a folder where the file should be: rename fails
  ASSERT_TRUE(plat::prefs::SetValue(kDomain, "a", Value(int64_t{7})));
  EXPECT_FALSE(plat::prefs::Synchronize(kDomain));
  EXPECT_EQ(plat::prefs::CopyValue(kDomain, "a"), Value(int64_t{7}));
  // Works because the folder is empty. The next Synchronize then succeeds without a new SetValue,
  // which shows that the failed one kept the change pending.
  fs::remove(File());
  EXPECT_TRUE(plat::prefs::Synchronize(kDomain));
  EXPECT_EQ(FileJson()["a"], 7);
  // The failed attempt must also have cleaned up its own temporary file.
  for (const auto& e : fs::directory_iterator(Folder()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(PreferencesTest, FolderFollowsHomeWhenNoConfigFolderIsSet) {
  testsupport::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
  testsupport::ScopedEnv home("HOME", tmp_.path().string());
  EXPECT_EQ(plat::prefs::DomainFile("d"), tmp_.path() / ".config" / "Pellora" / "d.json");
  // A relative path counts as unset, so the result is again the one under HOME. It also shows that
  // the folder is worked out from the environment at the time of the call.
  testsupport::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(plat::prefs::DomainFile("d"), tmp_.path() / ".config" / "Pellora" / "d.json");
}

}  // namespace
