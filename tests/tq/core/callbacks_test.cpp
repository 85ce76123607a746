// The password and conflict callbacks: the buffer, its wiping, the answers an asker
// remembers, and that callbacks never run two at a time.
#include "tq/core/callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Steers one run of Password and records what that run saw. The test sets answer, fill_all,
// give_up and remember; the callback fills in the rest for checking once ask_password has
// returned.
struct PasswordScript {
  std::string answer;     // written into the buffer
  bool fill_all = false;  // all 4096 bytes, no terminating zero
  bool give_up = false;
  bool remember = true;
  char* kept = nullptr;   // the buffer pointer, kept past the call
  uint64_t capacity = 0;
  // Starts as neither "(null)" nor an item of the cases, so a callback that never ran cannot pass
  // the comparison.
  std::string item_seen = "unset";
  int attempt_seen = 0;
  bool buffer_was_zero = false;
};

bool Password(void* user, const char* archive, const char* item, int32_t attempt, char* buffer,
              uint64_t capacity, bool* remember) {
  auto* s = static_cast<PasswordScript*>(user);
  s->kept = buffer;
  s->capacity = capacity;
  // A null item is recorded as text, because building a std::string from a null pointer is
  // undefined.
  s->item_seen = item ? item : "(null)";
  s->attempt_seen = attempt;
  s->buffer_was_zero = true;
  for (uint64_t i = 0; i < capacity; ++i)
    if (buffer[i]) s->buffer_was_zero = false;
  EXPECT_TRUE(*remember) << "preset to true";
  EXPECT_STREQ(archive, "/a/secret.zip");
  if (s->fill_all) {
    std::memset(buffer, 'p', capacity);
  } else {
    // No terminating zero is written. The buffer arrives zeroed, so the 7 bytes of "hunter2" are
    // already followed by a zero at index 7.
    std::memcpy(buffer, s->answer.data(), s->answer.size());
  }
  *remember = s->remember;
  // Giving up comes after the write, so the "typed" case proves that text left in the buffer is
  // neither returned nor left behind.
  return !s->give_up;
}

TEST(AskPassword, BufferAndAnswers) {
  struct Case {
    PasswordScript script;
    std::string item;
    bool answered;
    std::string password;
    bool remember;
  };
  // The script values are answer, fill_all, give_up, remember. The last case fills all 4096 bytes
  // with no zero among them, so the length has to come from the capacity and the password is 4096
  // letters long.
  std::vector<Case> cases = {
      {{"hunter2"}, "dir/file.txt", true, "hunter2", true},
      {{"once", false, false, false}, "", true, "once", false},
      {{"typed", false, true}, "x", false, "", true},
      {{"", true}, "x", true, std::string(4096, 'p'), true},
  };
  // Iterates by reference because the callback writes its observations into c.script through the
  // user pointer.
  for (Case& c : cases) {
    tq_callbacks cb{&c.script, Password, nullptr};
    std::string password;
    bool remember = false;
    EXPECT_EQ(tq::ask_password(&cb, "/a/secret.zip", c.item, 3, password, remember), c.answered);
    EXPECT_EQ(password, c.password);
    if (c.answered) { EXPECT_EQ(remember, c.remember); }
    EXPECT_EQ(c.script.capacity, 4096u);
    EXPECT_EQ(c.script.attempt_seen, 3);
    EXPECT_TRUE(c.script.buffer_was_zero);
    EXPECT_EQ(c.script.item_seen, c.item.empty() ? "(null)" : c.item);
    // Whatever the callback wrote is gone once the call returns.
    ASSERT_NE(c.script.kept, nullptr);
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(c.script.kept[i], 0) << "byte " << i;
  }
}

// Covers both ways to have no password function: no callback table at all, and a table whose
// function is null. The caller's password must keep its old value in both.
TEST(AskPassword, WithoutAFunctionNothingHappens) {
  std::string password = "before";
  bool remember = false;
  EXPECT_FALSE(tq::ask_password(nullptr, "a", "b", 1, password, remember));
  tq_callbacks none{nullptr, nullptr, nullptr};
  EXPECT_FALSE(tq::ask_password(&none, "a", "b", 1, password, remember));
  EXPECT_EQ(password, "before");
}

// Answers are handed out in order, one for each call of Conflict, and asked lists the paths in the
// same order. Comparing asked with the expected list shows which questions were settled without a
// call.
struct ConflictScript {
  std::vector<std::pair<tq_conflict_action, bool>> answers;  // answer, apply to all
  std::vector<std::string> asked;
};

tq_conflict_action Conflict(void* user, const tq_conflict_info* info, bool* all) {
  auto* s = static_cast<ConflictScript*>(user);
  EXPECT_FALSE(*all) << "preset to false";
  s->asked.push_back(info->existing_path ? info->existing_path : "(null)");
  // The path was just pushed, so size() - 1 is the index of this call. One question more than
  // scripted makes at() throw instead of repeating an answer.
  auto [answer, to_all] = s->answers.at(s->asked.size() - 1);
  *all = to_all;
  return answer;
}

tq_conflict_info Info(const char* path) {
  // Value initialization zeroes the fields that are not set below.
  tq_conflict_info info{};
  info.existing_path = path;
  info.item_name = "item";
  return info;
}

TEST(ConflictAsker, ApplyToAllIsRememberedExceptForStop) {
  // Two answers serve six questions. Stop for all is used once and dropped, so /o/b is asked and
  // gets replace for all, and the remaining four are settled by that.
  ConflictScript s{{{TQ_CONFLICT_STOP, true}, {TQ_CONFLICT_REPLACE, true}}};
  tq_callbacks cb{&s, nullptr, Conflict};
  tq::ConflictAsker asker(&cb, 0);
  tq_conflict_action settled;
  EXPECT_FALSE(asker.settled(settled));
  EXPECT_EQ(asker.ask(Info("/o/a"), true), TQ_CONFLICT_STOP);
  EXPECT_FALSE(asker.settled(settled)) << "a stop for all is not kept";
  EXPECT_EQ(asker.ask(Info("/o/b"), true), TQ_CONFLICT_REPLACE);
  ASSERT_TRUE(asker.settled(settled));
  EXPECT_EQ(settled, TQ_CONFLICT_REPLACE);
  for (const char* p : {"/o/c", "/o/d", "/o/b"}) EXPECT_EQ(asker.ask(Info(p), true), TQ_CONFLICT_REPLACE);
  EXPECT_EQ(asker.ask_new(Info("/o/e")), TQ_CONFLICT_REPLACE);
  EXPECT_EQ(s.asked, (std::vector<std::string>{"/o/a", "/o/b"}));
}

TEST(ConflictAsker, PerNameMemory) {
  // The five answers go, in order, to /o/a, /o/a again with the memory bypassed, /o/b, then
  // ask_new for /o/a and for /o/z.
  ConflictScript s{{{TQ_CONFLICT_KEEP_BOTH, false},
                    {TQ_CONFLICT_SKIP, false},
                    {static_cast<tq_conflict_action>(0), false},
                    {TQ_CONFLICT_REPLACE, false},
                    {TQ_CONFLICT_MOVE_ASIDE, true}}};
  tq_callbacks cb{&s, nullptr, Conflict};
  tq::ConflictAsker asker(&cb, 0);
  EXPECT_EQ(asker.ask(Info("/o/a"), true), TQ_CONFLICT_KEEP_BOTH);
  EXPECT_EQ(asker.ask(Info("/o/a"), true), TQ_CONFLICT_KEEP_BOTH) << "asked once";
  // False skips the lookup but not the store: skip now takes the place of keep both for /o/a.
  EXPECT_EQ(asker.ask(Info("/o/a"), false), TQ_CONFLICT_SKIP) << "asked again";
  EXPECT_EQ(asker.ask(Info("/o/a"), true), TQ_CONFLICT_SKIP) << "the later answer was stored";
  EXPECT_EQ(asker.ask(Info("/o/b"), true), TQ_CONFLICT_SKIP) << "0 counts as skip";
  // ask_new neither reads nor writes the memory, but takes apply-to-all.
  EXPECT_EQ(asker.ask_new(Info("/o/a")), TQ_CONFLICT_REPLACE);
  // Still skip, although ask_new has just returned replace for the same path.
  EXPECT_EQ(asker.ask(Info("/o/a"), true), TQ_CONFLICT_SKIP);
  EXPECT_EQ(asker.ask_new(Info("/o/z")), TQ_CONFLICT_MOVE_ASIDE);
  // /o/y was never asked about. The apply-to-all given for /o/z answers it, and a null path as
  // well.
  EXPECT_EQ(asker.ask(Info("/o/y"), true), TQ_CONFLICT_MOVE_ASIDE);
  EXPECT_EQ(asker.ask(Info(nullptr), true), TQ_CONFLICT_MOVE_ASIDE);
  EXPECT_EQ(s.asked.size(), 5u);
}

TEST(ConflictAsker, FixedActionsAndMissingCallbacks) {
  ConflictScript s;
  tq_callbacks cb{&s, nullptr, Conflict};
  // A nonzero action settles every question in advance. The script has no answers, so a call of
  // Conflict would throw.
  tq::ConflictAsker fixed(&cb, TQ_CONFLICT_REPLACE);
  tq_conflict_action a;
  ASSERT_TRUE(fixed.settled(a));
  EXPECT_EQ(a, TQ_CONFLICT_REPLACE);
  EXPECT_EQ(fixed.ask(Info("/x"), true), TQ_CONFLICT_REPLACE);
  EXPECT_TRUE(s.asked.empty());

  // A null table and a table with null functions must behave alike, settled on skip from the
  // start. Deleting the null pointer in the first round does nothing.
  for (const tq_callbacks* none : {static_cast<const tq_callbacks*>(nullptr), static_cast<const tq_callbacks*>(new tq_callbacks{})}) {
    tq::ConflictAsker asker(none, 0);
    ASSERT_TRUE(asker.settled(a));
    EXPECT_EQ(a, TQ_CONFLICT_SKIP);
    EXPECT_EQ(asker.ask(Info("/x"), true), TQ_CONFLICT_SKIP);
    EXPECT_EQ(asker.ask_new(Info("/x")), TQ_CONFLICT_SKIP);
    delete none;
  }
}

// Counts how many callbacks are running at once.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void Enter() {
    int now = ++inside;
    int seen = most.load();
    // Raises most to now unless it is already as high. A failed exchange reloads seen, so the loop
    // ends once another thread has stored an equal or larger value.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Give another thread every chance to come in while this one is inside.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --inside;
  }
};

// Sets one byte only; the password comes out as "x" because the rest of the buffer is zero.
bool OverlapPassword(void* user, const char*, const char*, int32_t, char* buffer, uint64_t,
                     bool*) {
  static_cast<Overlap*>(user)->Enter();
  buffer[0] = 'x';
  return true;
}

tq_conflict_action OverlapConflict(void* user, const tq_conflict_info*, bool*) {
  static_cast<Overlap*>(user)->Enter();
  return TQ_CONFLICT_SKIP;
}

// Odd threads ask for passwords and even ones about conflicts, 150 calls of each kind, so an
// overlap between the two kinds shows up too. ask_new is used because it does not remember a name,
// which keeps every round calling back.
TEST(Callbacks, NeverRunTwoAtATime) {
  Overlap overlap;
  tq_callbacks cb{&overlap, OverlapPassword, OverlapConflict};
  // Holds the threads back until all six exist, so that they start together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      tq::ConflictAsker asker(&cb, 0);  // separate askers: only the process lock is shared
      for (int i = 0; i < 50; ++i) {
        if (t % 2) {
          std::string pw;
          bool remember;
          EXPECT_TRUE(tq::ask_password(&cb, "a", "i", 1, pw, remember));
          EXPECT_EQ(pw, "x");
        } else {
          asker.ask_new(Info("/o/x"));
        }
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Exactly 1: a 0 would mean that no callback ran, a 2 that two overlapped.
  EXPECT_EQ(overlap.most.load(), 1);
}

}  // namespace
