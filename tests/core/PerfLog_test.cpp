// Every case runs in a process of its own: the log is configured once per process.
#include "core/PerfLog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <regex>
#include <thread>
#include <unistd.h>

#include "core/PlatformUtil.h"
#include "core/Settings.h"
#include "platform/prefs/Preferences.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace perf = pellcore::perf;

// Splits at line feeds and drops them; a carriage return would stay in the text. Bytes after the
// last line feed fail the test, since the writer has to end each line it writes, so this is called
// once nothing is being written any more.
std::vector<std::string> Lines(const fs::path& file) {
  auto bytes = testsupport::ReadBytes(file);
  std::vector<std::string> lines;
  std::string cur;
  for (uint8_t b : bytes) {
    if (b == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(b);
    }
  }
  EXPECT_TRUE(cur.empty()) << "file does not end with a line feed";
  return lines;
}

// The message of a line, without its "t=... [tag] " prefix.
std::string MessageOf(const std::string& line) {
  // The tag runs to the first closing bracket, so brackets in the message stay in the message. For
  // "t=0.012 [read] file 7" the result is "file 7".
  static const std::regex prefix(R"(^t=-?\d+\.\d{3} \[[^\]]*\] )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return "<no prefix: " + line + ">";
  return m.suffix();
}

// Reads the ring in memory and not the file, so it sees a line right after Log, without waiting
// for the writer.
std::string NewestMessage() {
  std::vector<std::string> lines;
  if (perf::SnapshotRecent(lines, 1) != 1) return "<none>";
  return MessageOf(lines[0]);
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Gives each test a log as in a fresh process and points the home, state and config folders into a
// temporary one, so that nothing of the user's own is read or written. Tests start a session, log,
// and read the file back after Shutdown, which returns only when the queued lines are written.
class PerfLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    perf::ResetForTesting();  // a fresh process's log, whatever the tests before did
    plat::prefs::ForgetAllForTesting();
    pellcore::reg::SetPreferencesDomainForTesting("org.pellora.perflog-test");
  }
  void TearDown() override {
    // The writer has to be stopped before tmp_ is removed, as its log file lies in there.
    perf::Shutdown();
    pellcore::reg::SetPreferencesDomainForTesting(nullptr);
  }
  fs::path Folder() const { return tmp_.path() / "state" / "Pellora"; }
  fs::path LogFile(const char* name = "perf.log") const { return Folder() / name; }

  // Declared first because the members below take its path; it is thus also destroyed last, after
  // the variables are restored.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  testsupport::ScopedEnv state_{"XDG_STATE_HOME", (tmp_.path() / "state").string()};
  testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()};
  testsupport::ScopedEnv env_{"PELLORA_PERFLOG", std::nullopt};
};

// One way to name a session: a null component is written as "?", and a null or empty file name
// means perf.log.
struct SessionCase {
  const char* name;
  const wchar_t* component;
  const wchar_t* fileName;
  const char* file;
  const char* componentText;
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }


class PerfLogSession : public PerfLogTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(PerfLogSession, FirstLinesOfANewFile) {
  const SessionCase& c = GetParam();
  fs::create_directories(Folder());
  testsupport::WriteText(LogFile(c.file), "line of an earlier run\n");
  // The first start empties the file left by the earlier run. The last argument turns the log on
  // here, although neither the variable nor the preference is set.
  perf::StartSession(c.component, c.fileName, true);
  ASSERT_TRUE(perf::IsActive());
  perf::Log("read", "file %d", 7);
  perf::Log(nullptr, "untagged");
  perf::Shutdown();
  EXPECT_FALSE(perf::IsActive());

  auto lines = Lines(LogFile(c.file));
  ASSERT_EQ(lines.size(), 4u);  // the earlier run's content is gone
  EXPECT_EQ(lines[0], std::string("t=0.000 [startup] session component=") + c.componentText);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(t=\d+\.\d{3} \[startup\] perf writer tid=\d+)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(t=\d+\.\d{3} \[read\] file 7)"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(t=\d+\.\d{3} \[\?\] untagged)"))) << lines[3];
}

INSTANTIATE_TEST_SUITE_P(
    Names, PerfLogSession,
    ::testing::Values(SessionCase{"named", L"viewer", nullptr, "perf.log", "viewer"},
                      SessionCase{"unnamed", nullptr, L"", "perf.log", "?"},
                      SessionCase{"ownFile", L"browser", L"browse.txt", "browse.txt", "browser"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PerfLogTest, ConfiguredOncePerProcessEvenAfterShutdown) {
  perf::StartSession(L"first", nullptr, true);
  perf::StartSession(L"second", L"second.log", true);
  perf::Shutdown();
  // Shutdown does not make the log configurable again: neither a new start nor the switch below
  // brings it back.
  perf::StartSession(L"third", L"third.log", true);
  EXPECT_FALSE(perf::IsActive());
  perf::SetDiagLog(true, false);
  EXPECT_FALSE(perf::IsActive());
  perf::Log("read", "after shutdown");
  EXPECT_FALSE(fs::exists(LogFile("second.log")));
  EXPECT_FALSE(fs::exists(LogFile("third.log")));
  auto lines = Lines(LogFile());
  EXPECT_EQ(lines[0], "t=0.000 [startup] session component=first");
  EXPECT_FALSE(Contains(lines, "after shutdown"));
}

TEST_F(PerfLogTest, OffUntilStartedAndNothingIsKept) {
  perf::Log("read", "before start");
  EXPECT_FALSE(perf::IsActive());
  // Filled beforehand to show that the snapshot empties the vector even when it has no line to
  // give.
  std::vector<std::string> lines{"x"};
  EXPECT_EQ(perf::SnapshotRecent(lines, 10), 0u);
  EXPECT_TRUE(lines.empty());
}

struct FoldCase {
  const char* name;
  const char* message;
  const char* logged;
};
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }


class PerfLogFold : public PerfLogTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(PerfLogFold, LineBreaksBecomeOneLine) {
  perf::StartSession(L"fold", nullptr, true);
  perf::Log("read", "%s", GetParam().message);
  EXPECT_EQ(NewestMessage(), GetParam().logged);
  perf::Shutdown();
  auto lines = Lines(LogFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[2]), GetParam().logged);
}

// A run of breaks becomes one space, or none where a blank is next to it: "a \nb" gives "a b" and
// "a\n\tb" gives "a\tb". Breaks at the edges vanish, together with blanks after a trailing one. A
// message without a break is left as it is, its last space included.
INSTANTIATE_TEST_SUITE_P(
    Messages, PerfLogFold,
    ::testing::Values(FoldCase{"crlfRuns", "a\r\n\r\nb", "a b"},
                      FoldCase{"spaceBefore", "a \nb", "a b"},
                      FoldCase{"tabAfter", "a\n\tb", "a\tb"},
                      FoldCase{"lone CR", "x\ry", "x y"},
                      FoldCase{"edgesAndTrailingBlanks", "\nabc\n  ", "abc"},
                      FoldCase{"trailingTabAfterBreak", "abc\n\t", "abc"},
                      FoldCase{"onlyBreaks", "\r\n\n", ""},
                      FoldCase{"noBreakKeepsTrailingSpace", "abc ", "abc "}),
    [](const auto& info) {
      std::string n = info.param.name;
      // gtest takes only letters, digits and underscores in a test name: "lone CR" becomes
      // lone_CR.
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// Describes a message as before times 'a', then the character, then 'z' up to total. total must
// not be below before plus the bytes of ch, as the padding is an unsigned difference.
struct CutCase {
  const char* name;
  size_t before;     // ASCII bytes before the character
  const char* ch;    // a character (may be empty)
  size_t total;      // message length, padded with ASCII after the character
  size_t kept;       // bytes kept before the mark; 0 = no cut
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }


class PerfLogCut : public PerfLogTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PerfLogCut, LongMessageIsCutOnACharacterBoundary) {
  const CutCase& c = GetParam();
  std::string message(c.before, 'a');
  message += c.ch;
  message += std::string(c.total - message.size(), 'z');
  perf::StartSession(L"cut", nullptr, true);
  perf::Log("decode", "%s", message.c_str());
  std::string logged = NewestMessage();
  if (c.kept == 0) {
    EXPECT_EQ(logged, message);
  } else {
    // The mark is 3 bytes of ellipsis and 7 of "[trunc]". With 2,037 bytes kept that makes 2,047,
    // the longest message that stays uncut.
    EXPECT_EQ(logged, message.substr(0, c.kept) + "\xE2\x80\xA6[trunc]");
    EXPECT_LE(logged.size(), 2037u + 10u);
  }
  perf::Shutdown();
  auto lines = Lines(LogFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[2]), logged);
}

// The cut falls at byte 2,037 and moves back to the start of a character that crosses it: 3 bytes
// from 2,035 would end at 2,038, so 2,035 are kept, while 3 bytes from 2,034 end at 2,037 exactly
// and stay. A message of 2,047 fits; one of 2,048 drops to 2,037 to make room for the mark.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PerfLogCut,
    ::testing::Values(CutCase{"fitsExactly", 2047, "", 2047, 0},
                      CutCase{"oneTooLong", 2048, "", 2048, 2037},
                      CutCase{"ascii3000", 3000, "", 3000, 2037},
                      CutCase{"threeByteStraddles", 2035, "\xED\x95\x9C", 3000, 2035},
                      CutCase{"twoByteStraddles", 2036, "\xC3\xBC", 3000, 2036},
                      CutCase{"fourByteStraddles", 2034, "\xF0\x9F\x98\x80", 3000, 2034},
                      CutCase{"threeByteEndsAtCut", 2034, "\xED\x95\x9C", 3000, 2037},
                      CutCase{"fourByteStartsAtCut", 2037, "\xF0\x9F\x98\x80", 3000, 2037}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PerfLogTest, RingKeepsTheNewest512LinesOldestFirst) {
  perf::StartSession(L"ring", nullptr, true);
  for (int i = 0; i < 5; ++i) perf::Log("nav", "n=%d", i);
  std::vector<std::string> out;
  ASSERT_EQ(perf::SnapshotRecent(out, 3), 3u);
  EXPECT_EQ(MessageOf(out[0]), "n=2");
  EXPECT_EQ(MessageOf(out[2]), "n=4");

  for (int i = 5; i < 600; ++i) perf::Log("nav", "n=%d", i);
  ASSERT_EQ(perf::SnapshotRecent(out, 3), 3u);
  EXPECT_EQ(MessageOf(out[0]), "n=597");
  EXPECT_EQ(MessageOf(out[1]), "n=598");
  EXPECT_EQ(MessageOf(out[2]), "n=599");
  // A request above the ring's size is cut to 512. 600 messages and 2 startup lines make 602, so
  // the oldest 90 are gone.
  ASSERT_EQ(perf::SnapshotRecent(out, 100000), 512u);
  EXPECT_EQ(MessageOf(out[511]), "n=599");
  EXPECT_EQ(MessageOf(out[0]), "n=88");  // the two startup lines and n=0..87 fell out
  for (const auto& l : out) EXPECT_EQ(l.find('\n'), std::string::npos);
}

// aside is the name after rotation: ".old" goes before the last dot, or to the end where there is
// no dot, so "a.b.log" gives "a.b.old.log".
struct RotateCase {
  const char* name;
  const wchar_t* fileName;
  const char* file;
  const char* aside;
};
void PrintTo(const RotateCase& c, std::ostream* os) { *os << c.name; }


class PerfLogRotate : public PerfLogTest, public ::testing::WithParamInterface<RotateCase> {};

TEST_P(PerfLogRotate, FileIsMovedAsideAtTheLimit) {
  const RotateCase& c = GetParam();
  perf::SetRotateLimitForTesting(4096);
  perf::StartSession(L"rotate", c.fileName, true);
  // 100 lines of about 80 bytes: one rotation, the rest too small for a second.
  for (int i = 0; i < 100; ++i) perf::Log("read", "line %03d %s", i, std::string(50, 'r').c_str());
  perf::Shutdown();

  auto old = Lines(Folder() / c.aside);
  ASSERT_GE(old.size(), 2u);
  EXPECT_EQ(old[0], "t=0.000 [startup] session component=rotate");
  uint64_t oldBytes = fs::file_size(Folder() / c.aside);
  EXPECT_GE(oldBytes, 4096u);
  // The old file has reached the limit before it is moved and may go past it; the slack is 100
  // lines of 200 bytes, more than the test writes.
  EXPECT_LT(oldBytes, 4096u + 100 * 200);

  auto fresh = Lines(LogFile(c.file));
  ASSERT_GE(fresh.size(), 1u);
  EXPECT_TRUE(std::regex_match(fresh[0], std::regex(R"(t=\d+\.\d{3} \[startup\] log rotated moved=1)")))
      << fresh[0];
  // Every line is in exactly one of the two files, in order.
  std::vector<std::string> all = old;
  all.insert(all.end(), fresh.begin() + 1, fresh.end());
  int next = 0;
  for (const auto& l : all) {
    if (MessageOf(l).rfind("line ", 0) != 0) continue;
    EXPECT_EQ(MessageOf(l).substr(0, 8), "line " + std::string(next < 10 ? "00" : next < 100 ? "0" : "") +
                                              std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PerfLogRotate,
    ::testing::Values(RotateCase{"default", nullptr, "perf.log", "perf.old.log"},
                      RotateCase{"noDot", L"trace", "trace", "trace.old"},
                      RotateCase{"twoDots", L"a.b.log", "a.b.log", "a.b.old.log"}),
    [](const auto& info) { return std::string(info.param.name); });

// The aside name is taken by a folder: the file is kept, appended to, and the move is tried
// again after another MiB.
TEST_F(PerfLogTest, FailedMoveKeepsAppending) {
  // A folder with something in it cannot be replaced by renaming a file onto it, so the move fails
  // for root as well.
  fs::create_directories(Folder() / "perf.old.log" / "keep");
  perf::SetRotateLimitForTesting(2048);
  perf::StartSession(L"rotate", nullptr, true);
  // 60 lines of some 84 bytes make about 5,000, more than twice the limit, so a retry at each
  // further 2,048 bytes would leave more than one notice.
  for (int i = 0; i < 60; ++i) perf::Log("read", "line %d %s", i, std::string(60, 'r').c_str());
  perf::Shutdown();
  auto lines = Lines(LogFile());
  EXPECT_EQ(lines[0], "t=0.000 [startup] session component=rotate");
  int failed = 0;
  for (const auto& l : lines)
    if (MessageOf(l) == "log rotated moved=0") ++failed;
  EXPECT_EQ(failed, 1);  // the retry waits for another MiB
  EXPECT_TRUE(Contains(lines, "line 59 "));
  EXPECT_TRUE(fs::is_directory(Folder() / "perf.old.log" / "keep"));
}

struct EnvCase {
  const char* name;
  std::optional<std::string> env;
  std::optional<uint32_t> pref;
  bool forced;
  bool starts;
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }


class PerfLogEnv : public PerfLogTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(PerfLogEnv, EnvironmentDecidesBeforeThePreference) {
  const EnvCase& c = GetParam();
  testsupport::ScopedEnv env("PELLORA_PERFLOG", c.env);
  if (c.pref) {
    ASSERT_TRUE(pellcore::reg::WriteDword(L"DiagLog", *c.pref));
  }
  // Starts as the opposite of the expected state, so that a value written and a value left alone
  // can be told apart. With "0" over a preference of 1, on goes from true to false; with "10" over
  // the same preference it stays false although the log starts.
  bool on = !c.starts;
  EXPECT_EQ(perf::DiagLogForcedByEnv(&on), c.forced);
  EXPECT_EQ(on, c.forced ? c.starts : !c.starts);  // left alone when not forced
  perf::StartSession(L"env", nullptr, false);
  EXPECT_EQ(perf::IsActive(), c.starts);
  EXPECT_EQ(fs::exists(LogFile()), c.starts);
}

// Only exactly "1" or "0" decides. Other values, such as an empty one, "10" or a full-width digit,
// leave it to the preference, where 1 and 7 both mean on and a missing one means off.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerfLogEnv,
    ::testing::Values(EnvCase{"oneOverPrefOff", "1", 0u, true, true},
                      EnvCase{"oneWithoutPref", "1", std::nullopt, true, true},
                      EnvCase{"zeroOverPrefOn", "0", 1u, true, false},
                      EnvCase{"tenPrefOn", "10", 1u, false, true},
                      EnvCase{"tenPrefOff", "10", 0u, false, false},
                      EnvCase{"wordPrefOn", "yes", 7u, false, true},
                      EnvCase{"emptyPrefOn", "", 1u, false, true},
                      EnvCase{"unsetPrefOn", std::nullopt, 1u, false, true},
                      EnvCase{"unsetNoPref", std::nullopt, std::nullopt, false, false},
                      EnvCase{"fullwidthOne", "\xEF\xBC\x91", 0u, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PerfLogTest, SwitchIsIgnoredWhileTheEnvironmentDecides) {
  testsupport::ScopedEnv env("PELLORA_PERFLOG", "1");
  perf::StartSession(L"env", nullptr, false);
  ASSERT_TRUE(perf::IsActive());
  perf::SetDiagLog(false, true);
  EXPECT_TRUE(perf::IsActive());
  uint32_t stored = 9;
  ASSERT_TRUE(pellcore::reg::ReadDword(L"DiagLog", stored));
  EXPECT_EQ(stored, 0u);  // the preference is still stored
}

TEST_F(PerfLogTest, SwitchingOffAndOnAppendsToTheSameFile) {
  perf::StartSession(L"viewer", nullptr, false);
  EXPECT_FALSE(perf::IsActive());
  perf::SetDiagLog(true, true);
  ASSERT_TRUE(perf::IsActive());
  perf::Log("nav", "first");
  // Not stored, as the last argument is false: the preference keeps the 1 from the first switch.
  perf::SetDiagLog(false, false);
  EXPECT_FALSE(perf::IsActive());
  perf::Log("nav", "while off");
  perf::SetDiagLog(true, false);
  ASSERT_TRUE(perf::IsActive());
  perf::Log("nav", "second");
  perf::Shutdown();

  uint32_t stored = 0;
  ASSERT_TRUE(pellcore::reg::ReadDword(L"DiagLog", stored));
  EXPECT_EQ(stored, 1u);
  std::vector<std::string> messages;
  for (const auto& l : Lines(LogFile())) messages.push_back(MessageOf(l));
  // Switching on again adds a new session line and does not empty the file. Switching off leaves a
  // notice of its own, and what was logged while off is nowhere.
  std::vector<std::string> expected = {"session component=viewer (diag log on)", "first",
                                       "diag log off (user)", "session component=viewer (diag log on)",
                                       "second"};
  std::vector<std::string> seen;
  // Writer lines are left out here, because they carry a thread id, and counted below: two, one
  // for each time the log was switched on.
  for (const auto& m : messages)
    if (m.rfind("perf writer", 0) != 0) seen.push_back(m);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("perf writer tid=", 0) == 0; }),
            2);
}

TEST_F(PerfLogTest, ShutdownWritesEveryQueuedLine) {
  perf::StartSession(L"drain", nullptr, true);
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) perf::Log("decode", "thread %d line %d", t, i);
    });
  // All logging ends before Shutdown, so each of the 4 * 5,000 = 20,000 lines is queued by then
  // and has to be in the file.
  for (auto& th : threads) th.join();
  perf::Shutdown();
  auto lines = Lines(LogFile());
  EXPECT_EQ(lines.size(), 2u + kThreads * kLines);
  std::vector<int> nextOf(kThreads, 0);
  for (const auto& l : lines) {
    int t, i;
    if (sscanf(MessageOf(l).c_str(), "thread %d line %d", &t, &i) != 2) continue;
    ASSERT_EQ(i, nextOf[t]) << "lines of one thread out of order";
    ++nextOf[t];
  }
  for (int n : nextOf) EXPECT_EQ(n, kLines);
}

// A home and a file name outside ASCII, and "%ls" texts outside ASCII: the log formats in
// UTF-8 without touching the process locale.
TEST_F(PerfLogTest, NonAsciiPathsLogAsUtf8) {
  fs::path home = tmp_.path() / "홈 ü";
  testsupport::ScopedEnv h("HOME", home.string());
  testsupport::ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(perf::LogFolder(), pellcore::Utf8ToWide(home.string()) + L"/.local/state/Pellora");
  perf::StartSession(L"뷰어", L"기록.log", true);
  ASSERT_TRUE(perf::IsActive());
  perf::Log("read", "open %ls (%zu bytes)", L"/사진/é \U0001F600.jpg", size_t{12});
  perf::Log("read", "bad %ls", L"\xD800");  // no UTF-8 form: the line is dropped
  perf::Log("read", "after");
  perf::Shutdown();
  // With a null argument setlocale only asks. "C" is what a program starts with, so a change made
  // by the log would show.
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");

  auto lines = Lines(home / ".local" / "state" / "Pellora" / "기록.log");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "t=0.000 [startup] session component=뷰어");
  EXPECT_EQ(MessageOf(lines[2]), "open /사진/é \xF0\x9F\x98\x80.jpg (12 bytes)");
  EXPECT_EQ(MessageOf(lines[3]), "after");
}

// A host that exits without Shutdown leaves the writer running: the process still ends
// normally instead of tearing down a running thread.
TEST_F(PerfLogTest, ExitWithoutShutdownEndsCleanly) {
  EXPECT_EXIT(
      {
        perf::StartSession(L"exit", nullptr, true);
        for (int i = 0; i < 1000; ++i) perf::Log("nav", "n=%d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(LogFile()));
}

TEST_F(PerfLogTest, ScopeTimerLogsLabelAndElapsed) {
  perf::StartSession(L"timer", nullptr, true);
  { perf::ScopeTimer timer("convert", "icc"); }
  { perf::ScopeTimer timer("convert", nullptr); }
  std::vector<std::string> out;
  // Each timer logs when its block ends. A null label is logged as empty text, which leaves two
  // spaces before the time.
  ASSERT_EQ(perf::SnapshotRecent(out, 2), 2u);
  EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(t=\d+\.\d{3} \[convert\] icc \d+\.\d{3}ms)")))
      << out[0];
  EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(t=\d+\.\d{3} \[convert\]  \d+\.\d{3}ms)")))
      << out[1];
}

TEST_F(PerfLogTest, LogFolderFollowsTheStateFolder) {
  EXPECT_EQ(perf::LogFolder(), pellcore::Utf8ToWide((tmp_.path() / "state").string()) + L"/Pellora");
  // A relative path is not accepted for the state folder, as the XDG rules ask, and HOME is used
  // instead. The folder is worked out at the call, so the change is seen at once.
  testsupport::ScopedEnv relative("XDG_STATE_HOME", "relative");
  EXPECT_EQ(perf::LogFolder(),
            pellcore::Utf8ToWide((tmp_.path() / "home").string()) + L"/.local/state/Pellora");
}

// Without HOME and without a password entry there is no log folder: the log stays off.
// The child half runs under a user id that has no password entry.
TEST(PerfLogNoHome, LogStaysOff) {
  // The parent half below runs this same test again in a new process with the variable set; the
  // return keeps the child from doing so in turn.
  if (std::getenv("PELLORA_NOHOME_CHILD")) {
    ASSERT_EQ(getpwuid(getuid()), nullptr);
    ASSERT_EQ(std::getenv("HOME"), nullptr);
    EXPECT_TRUE(perf::LogFolder().empty());
    perf::StartSession(L"nohome", nullptr, true);
    EXPECT_FALSE(perf::IsActive());
    perf::Log("read", "nowhere");
    std::vector<std::string> out;
    EXPECT_EQ(perf::SnapshotRecent(out, 10), 0u);
    perf::Shutdown();
    return;
  }
  if (getuid() != 0 || !testsupport::HaveTool("setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run as a user without a password entry";
  uid_t uid = 64999;
  while (getpwuid(uid)) --uid;
  testsupport::TempDir dir;
  // The child has another user id and may have no access to the folder of the test binary, hence a
  // copy that it can reach.
  const std::string exe = testsupport::ReachableCopyOfSelf(dir).string();
  std::string id = std::to_string(uid);
  auto r = testsupport::Run("env -u HOME -u XDG_STATE_HOME PELLORA_NOHOME_CHILD=1 setpriv --reuid=" + id +
                            " --regid=" + id + " --clear-groups " + testsupport::Quote(exe) +
                            " --gtest_filter=PerfLogNoHome.LogStaysOff");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Needed beside the exit code: a filter that matches no test also ends with 0.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
