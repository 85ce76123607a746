// How the password book chooses a form for an item: from proven and known passwords,
// through trials and evidence, and by asking the user when nothing known fits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tq/core/password_probe.h"
#include "tq/core/password_book.h"

namespace {

// Unequal as strings, so a check that accepts one of them refuses the other.
const std::string kNfd = "caf" "e\xcc\x81";
const std::string kNfc = "caf\xc3\xa9";

// A probe whose checks accept exactly the given forms and count their calls.
struct FakeItem {
  std::vector<std::string> quick_ok;  // forms that pass the quick test
  std::vector<std::string> right;     // forms the trial proves (others are refuted)
  bool trial_undecided = false;       // trial cannot tell
  bool has_trial = true;
  // Atomic, so that the counts hold even when a probe is used from another thread.
  std::atomic<int> quick_calls{0}, trials{0}, evidence_calls{0};
  int evidence_answer = -2;  // -2: no evidence test

  // The lambdas keep a pointer to this item, so it must outlive the probe. Changes to quick_ok,
  // right or trial_undecided reach a probe already made; has_trial and whether there is an
  // evidence test are fixed here.
  tq::PasswordProbe probe(uint64_t item, bool strong) {
    tq::PasswordProbe p;
    p.item = item;
    p.forms = [](const std::string& text) { return std::vector<std::string>{text}; };
    p.codepage = 949;
    p.quick_check = [this](const std::string& f) {
      ++quick_calls;
      return std::find(quick_ok.begin(), quick_ok.end(), f) != quick_ok.end();
    };
    // Strong means that passing the quick test counts as good proof by itself, as with a real
    // verifier; otherwise it is like a check byte that wrong passwords sometimes pass.
    p.trust_quick_check = strong;
    if (has_trial)
      p.trial = [this](const std::string& f) {
        // The answers are 1 for proven, 0 for refuted and -1 for undecided.
        ++trials;
        if (trial_undecided) return -1;
        return std::find(right.begin(), right.end(), f) != right.end() ? 1 : 0;
      };
    // With -2 the function stays unset, which is how a probe says that it has no evidence test.
    if (evidence_answer != -2)
      p.evidence = [this](const std::string&) {
        ++evidence_calls;
        return evidence_answer;
      };
    return p;
  }
};

// A password callback that answers from a script and records what it was asked.
struct Prompter {
  std::vector<std::string> answers;  // the last one repeats; empty: refuse
  bool remember = true;
  std::vector<int> attempts;
  std::vector<std::string> items;

  // Static, so it fits the C callback type; the object comes back through the user pointer.
  static bool call(void* user, const char*, const char* item, int32_t attempt, char* buffer,
                   uint64_t capacity, bool* remember) {
    auto* self = static_cast<Prompter*>(user);
    // Recorded before a refusal can return, so the size of attempts counts the refused prompts
    // too.
    self->attempts.push_back(attempt);
    self->items.push_back(item ? item : "");
    if (self->answers.empty()) return false;
    // The size already includes this prompt, hence the -1. With two answers, the third prompt
    // takes min(3, 2) - 1 = 1, the last one again.
    const std::string& a = self->answers[std::min(self->attempts.size(), self->answers.size()) - 1];
    snprintf(buffer, capacity, "%s", a.c_str());
    *remember = self->remember;
    return true;
  }
  // Holds the address of this object, so the Prompter must stay in place while the callbacks are
  // in use.
  tq_callbacks callbacks() { return tq_callbacks{this, &Prompter::call, nullptr}; }
};

// The loop uses five item numbers, so the saving cannot come from something remembered about one
// item: a proven form needs just one quick test on each.
TEST(PasswordSearch, ProvenStrongFormIsTakenAtOnceWithoutTrials) {
  tq::PasswordBook book("/a.egg");
  book.add("pw", true, false);
  book.prove("pw");
  FakeItem item;
  item.quick_ok = {"pw"};
  item.right = {"pw"};
  for (uint64_t i = 0; i < 5; ++i) {
    tq::PasswordPick pick;
    ASSERT_TRUE(book.find_bytes("x", nullptr, item.probe(i, true), pick));
    EXPECT_EQ(pick.bytes, "pw");
    EXPECT_TRUE(pick.certain);
    EXPECT_FALSE(pick.last_resort);
  }
  EXPECT_EQ(item.trials, 0);
  EXPECT_EQ(item.quick_calls, 5) << "one quick test per item, nothing more";
}

TEST(PasswordSearch, ChoicesWithoutAPrompt) {
  struct Case {
    const char* what;
    bool given, proven, rejected_here, strong, undecided;
    int evidence;  // -2: none
    bool found;
    bool certain, last_resort;
  };
  // Each row finds the password; what differs is how far it may be relied on. right stays empty,
  // so the trial refutes the form unless the row is undecided.
  const Case cases[] = {
      // A proven form that failed this item is still the one: the failure is damage.
      {"proven but rejected here", true, true, true, false, false, -2, true, true, false},
      // A listed password that passes the check byte but is refuted, with nothing else.
      {"refuted listed form", false, false, false, false, false, -2, true, true, true},
      {"refuted, evidence for it", false, false, false, false, false, 1, true, true, false},
      {"refuted, evidence against", false, false, false, false, false, 0, true, true, true},
      {"refuted given password", true, false, false, false, false, -2, true, true, false},
      {"undecided listed form", false, false, false, false, true, -2, true, false, false},
      {"undecided given form", true, false, false, false, true, -2, true, true, false},
      {"rejected here, not proven", false, false, true, false, false, -2, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::PasswordBook book("/a.alz");
    book.add("pw", c.given, false);
    // Proof belongs to the whole book, while the rejection below is tied to item 7, the number the
    // probe also carries.
    if (c.proven) book.prove("pw");
    if (c.rejected_here) book.reject(7, "pw");
    FakeItem item;
    item.quick_ok = {"pw"};
    item.trial_undecided = c.undecided;
    item.evidence_answer = c.evidence;
    tq::PasswordPick pick;
    ASSERT_EQ(book.find_bytes("x", nullptr, item.probe(7, c.strong), pick), c.found);
    EXPECT_EQ(pick.bytes, "pw");
    EXPECT_EQ(pick.certain, c.certain);
    EXPECT_EQ(pick.last_resort, c.last_resort);
    // Evidence for a form proves it as much as an earlier proof does; being given or merely picked
    // does not.
    EXPECT_EQ(book.is_proven("pw"), c.proven || c.evidence == 1);
  }
}

// The quick test is the gate: a form that fails it never reaches the trial, which is the costly
// step. With no callbacks there is nobody to ask, so the search ends in failure.
TEST(PasswordSearch, NothingPassesTheQuickTest) {
  tq::PasswordBook book;
  book.add("pw", true, false);
  FakeItem item;  // accepts nothing
  tq::PasswordPick pick;
  EXPECT_FALSE(book.find_bytes("x", nullptr, item.probe(0, false), pick));
  EXPECT_EQ(item.trials, 0);
}

// Only the NFD text is added, yet the item accepts only NFC. The proof is recorded for the form
// that worked.
TEST(PasswordSearch, TheNfcFormIsASecondCandidate) {
  tq::PasswordBook book;
  book.add(kNfd, true, false);
  FakeItem item;
  item.quick_ok = {kNfc};
  item.right = {kNfc};
  tq::PasswordPick pick;
  ASSERT_TRUE(book.find_bytes("x", nullptr, item.probe(0, false), pick));
  EXPECT_EQ(pick.bytes, kNfc);
  EXPECT_TRUE(book.is_proven(kNfc));
}

// The bytes of a password depend on the code page, so forms kept for one page must not be used for
// another. The page is written into the fake form to make a mix-up visible.
TEST(PasswordSearch, FormsAreRecomputedForAnotherCodePage) {
  tq::PasswordBook book;
  book.add("pw", true, false);
  FakeItem item;
  item.quick_ok = {"pw@949"};
  item.right = {"pw@949", "pw@932"};
  int made = 0;
  auto probe_for = [&](int codepage) {
    tq::PasswordProbe p = item.probe(0, false);
    p.codepage = codepage;
    p.forms = [&made, codepage](const std::string& text) {
      // Counts how often the forms are really computed, which shows whether the cache was used.
      ++made;
      return std::vector<std::string>{text + "@" + std::to_string(codepage)};
    };
    return p;
  };
  tq::PasswordPick pick;
  ASSERT_TRUE(book.find_bytes("x", nullptr, probe_for(949), pick));
  ASSERT_TRUE(book.find_bytes("x", nullptr, probe_for(949), pick));
  EXPECT_EQ(made, 1) << "cached for the same code page";
  item.quick_ok = {"pw@932"};  // another item, another code page
  ASSERT_TRUE(book.find_bytes("x", nullptr, probe_for(932), pick));
  EXPECT_EQ(pick.bytes, "pw@932");
  EXPECT_EQ(made, 2);
}

// The answer is kept for each form: two questions about "a" and one about "b" cost two calls.
// begin_operation drops the answers, so the next question costs a third. A probe without an
// evidence test gives -1.
TEST(PasswordSearch, EvidenceIsAskedOncePerOperation) {
  tq::PasswordBook book;
  FakeItem item;
  item.evidence_answer = 0;
  tq::PasswordProbe probe = item.probe(0, false);
  EXPECT_EQ(book.cached_evidence(probe, "a"), 0);
  EXPECT_EQ(book.cached_evidence(probe, "a"), 0);
  EXPECT_EQ(book.cached_evidence(probe, "b"), 0);
  EXPECT_EQ(item.evidence_calls, 2);
  book.begin_operation();
  EXPECT_EQ(book.cached_evidence(probe, "a"), 0);
  EXPECT_EQ(item.evidence_calls, 3);
  FakeItem without;
  EXPECT_EQ(book.cached_evidence(without.probe(0, false), "a"), -1);
}

TEST(PasswordSearch, StrongMissesCapTheCandidatesTried) {
  tq::PasswordBook book;
  for (int i = 0; i < 51; ++i) book.add("wrong" + std::to_string(i), false, false);
  FakeItem item;
  item.quick_ok = {"late#0", "given#0"};
  // Without a trial the strong quick test alone decides, so each failed form counts as a strong
  // miss.
  item.has_trial = false;
  // 1,000 forms per password: 51,000 failed strong tests in one pick.
  auto probe = [&]() {
    tq::PasswordProbe p = item.probe(0, true);
    p.forms = [](const std::string& text) {
      std::vector<std::string> forms;
      for (int k = 0; k < 1000; ++k) forms.push_back(text + "#" + std::to_string(k));
      return forms;
    };
    return p;
  };
  tq::PasswordPick pick;
  std::optional<std::string> fallback;
  // Runs through all 51 passwords without a hit, which takes the count of misses past the cap.
  EXPECT_FALSE(book.pick(probe(), pick, fallback));
  book.add("late", false, false);
  EXPECT_FALSE(book.pick(probe(), pick, fallback)) << "past the cap a new listed password waits";
  // A given password is tried even past the cap; only listed ones wait.
  book.add("given", true, false);
  ASSERT_TRUE(book.pick(probe(), pick, fallback));
  EXPECT_EQ(pick.bytes, "given#0");
  // Starts the count again. Both "late" and "given" would pass now, and the given one is taken.
  book.begin_operation();
  book.add("given", false, false);  // stays given: nothing is taken away
  ASSERT_TRUE(book.pick(probe(), pick, fallback));
  EXPECT_EQ(pick.bytes, "given#0");
  // The control: in a new book the same listed password is found, so it was the cap that held it
  // back above.
  tq::PasswordBook fresh;
  fresh.add("late", false, false);
  ASSERT_TRUE(fresh.pick(probe(), pick, fallback));
  EXPECT_EQ(pick.bytes, "late#0");
}

TEST(PasswordSearch, StrongMissesStartAgainWithTheOperation) {
  tq::PasswordBook book;
  for (int i = 0; i < 51; ++i) book.add("wrong" + std::to_string(i), false, false);
  // Added before the first pick, as the 52nd password. The cap is crossed within that pick, which
  // must still go through to the end and reach it.
  book.add("late", false, false);
  FakeItem item;
  item.quick_ok = {"late#0"};
  item.has_trial = false;
  tq::PasswordProbe probe = item.probe(0, true);
  probe.forms = [](const std::string& text) {
    std::vector<std::string> forms;
    for (int k = 0; k < 1000; ++k) forms.push_back(text + "#" + std::to_string(k));
    return forms;
  };
  tq::PasswordPick pick;
  std::optional<std::string> fallback;
  ASSERT_TRUE(book.pick(probe, pick, fallback)) << "the first pick still sees every candidate";
  ASSERT_TRUE(book.pick(probe, pick, fallback)) << "late passed once: it stays in the running";
  // Added once the misses are over the cap, so it waits although it would pass; begin_operation
  // lets it in.
  book.add("later", false, false);
  // The probe made earlier sees this change, since its quick check reads the item's list at each
  // call.
  item.quick_ok = {"later#0"};
  EXPECT_FALSE(book.pick(probe, pick, fallback));
  book.begin_operation();
  ASSERT_TRUE(book.pick(probe, pick, fallback));
  EXPECT_EQ(pick.bytes, "later#0");
}

// The limit is on prompts in one operation, not on the attempt number: after an earlier rejection
// the numbers run from 2 to 101, still a hundred prompts.
TEST(PasswordSearch, PromptsCountUpToAHundredThenGiveUp) {
  struct Case {
    bool rejected_before;
    int first_number;
  };
  for (Case c : {Case{false, 1}, Case{true, 2}}) {
    tq::PasswordBook book("/a.zip");
    if (c.rejected_before) book.reject(3, "old");
    FakeItem item;  // no typed form passes the quick test
    Prompter user;
    user.answers = {"typo"};
    tq_callbacks cb = user.callbacks();
    tq::PasswordPick pick;
    EXPECT_FALSE(book.find_bytes("dir/item.txt", &cb, item.probe(3, false), pick));
    // Must hold before the loop indexes attempts.
    ASSERT_EQ(user.attempts.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(user.attempts[i], c.first_number + i);
    EXPECT_EQ(user.items.front(), "dir/item.txt");
    // The typed form failed the quick test each time, so no trial was spent on it.
    EXPECT_EQ(item.trials, 0);
    // Given up for the rest of the operation.
    EXPECT_FALSE(book.find_bytes("other", &cb, item.probe(4, false), pick));
    EXPECT_EQ(user.attempts.size(), 100u);
    // A new operation may ask again. Item 4 has no rejection on record, so its numbering starts at
    // 1 in both cases.
    book.begin_operation();
    item.quick_ok = {"typo"};
    item.right = {"typo"};
    ASSERT_TRUE(book.find_bytes("other", &cb, item.probe(4, false), pick));
    EXPECT_EQ(user.attempts.size(), 101u);
    EXPECT_EQ(user.attempts.back(), 1);
  }
}

// The refusal holds for the whole operation and not just for the item it was made on: the second
// item fails without a prompt.
TEST(PasswordSearch, ARefusedPromptEndsAskingForTheOperation) {
  tq::PasswordBook book;
  FakeItem item;
  Prompter user;  // refuses
  tq_callbacks cb = user.callbacks();
  tq::PasswordPick pick;
  EXPECT_FALSE(book.find_bytes("a", &cb, item.probe(0, false), pick));
  EXPECT_FALSE(book.find_bytes("b", &cb, item.probe(1, false), pick));
  EXPECT_EQ(user.attempts.size(), 1u);
}

// With a weak check the typed password still has to pass the trial. "wrong" gets through the check
// byte, is refuted and recorded against item 2, and the next prompt carries number 2.
TEST(PasswordSearch, RefutedTypedPasswordIsRejectedAndAskedAgain) {
  tq::PasswordBook book;
  FakeItem item;
  item.quick_ok = {"wrong", "right"};  // both pass the check byte
  item.right = {"right"};
  Prompter user;
  user.answers = {"wrong", "right"};
  tq_callbacks cb = user.callbacks();
  tq::PasswordPick pick;
  ASSERT_TRUE(book.find_bytes("a", &cb, item.probe(2, false), pick));
  EXPECT_EQ(user.attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(pick.bytes, "right");
  EXPECT_TRUE(pick.certain);
  EXPECT_TRUE(book.is_proven("right"));
  EXPECT_TRUE(book.is_given("right"));
  // The refuted one is never tried again for that item.
  book.add("wrong", true, false);
  // Reset so that the second search is counted alone. "wrong" is now given and passes the check
  // byte, but the proven "right" is taken without a trial.
  item.trials = 0;
  ASSERT_TRUE(book.find_bytes("a", &cb, item.probe(2, false), pick));
  EXPECT_EQ(pick.bytes, "right");
  EXPECT_EQ(item.trials, 0);
}

// A matching verifier outweighs the trial: the user is not asked again, and a later failure would
// point to damage. Since nothing confirmed the password, it is not marked as proven.
TEST(PasswordSearch, UnderAStrongCheckARefutedTypedPasswordIsStillTaken) {
  tq::PasswordBook book;
  FakeItem item;
  item.quick_ok = {"pw"};  // verifier matches, the trial says no
  Prompter user;
  user.answers = {"pw"};
  tq_callbacks cb = user.callbacks();
  tq::PasswordPick pick;
  ASSERT_TRUE(book.find_bytes("a", &cb, item.probe(0, true), pick));
  EXPECT_EQ(user.attempts.size(), 1u);
  EXPECT_EQ(pick.bytes, "pw");
  EXPECT_FALSE(book.is_proven("pw"));
}

// Typing a password again after it failed counts as a decision by the user: it is taken as certain
// and no trial is run. It then shows as is, although it is not proven.
TEST(PasswordSearch, InsistingOnARejectedPassword) {
  tq::PasswordBook book;
  book.reject(5, "pw");
  FakeItem item;
  item.quick_ok = {"pw"};
  Prompter user;
  user.answers = {"pw"};
  tq_callbacks cb = user.callbacks();
  tq::PasswordPick pick;
  ASSERT_TRUE(book.find_bytes("a", &cb, item.probe(5, false), pick));
  EXPECT_EQ(pick.bytes, "pw");
  EXPECT_TRUE(pick.certain);
  EXPECT_EQ(item.trials, 0);
  EXPECT_TRUE(book.shows_as_is("pw"));
  EXPECT_FALSE(book.is_proven("pw"));
}

// An answer the user does not want remembered serves the rest of the operation as a temporary
// password, then leaves both the known and the proven lists.
TEST(PasswordSearch, APasswordNotRememberedIsGoneAfterTheOperation) {
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    tq::PasswordBook book;
    FakeItem item;
    item.quick_ok = item.right = {"secret"};
    Prompter user;
    user.answers = {"secret"};
    user.remember = remember;
    tq_callbacks cb = user.callbacks();
    tq::PasswordPick pick;
    ASSERT_TRUE(book.find_bytes("a", &cb, item.probe(0, false), pick));
    EXPECT_TRUE(book.is_proven("secret"));
    // Later items of the same operation use it without asking.
    ASSERT_TRUE(book.find_bytes("b", &cb, item.probe(1, false), pick));
    EXPECT_EQ(user.attempts.size(), 1u);
    book.begin_operation();
    EXPECT_EQ(book.is_proven("secret"), remember);
    EXPECT_EQ(book.known(), remember ? std::vector<std::string>{"secret"}
                                     : std::vector<std::string>{});
  }
}

// The first thread is held inside its prompt until the second has tested the known passwords in
// vain and is about to ask. The second must then find the first one's answer in the book and not
// prompt.
TEST(PasswordSearch, ASecondPromptingThreadUsesTheFirstOnesAnswer) {
  tq::PasswordBook book("/a.zip");
  // Gives the second thread a password to test before it asks; that test is where it signals.
  book.add("wrong", false, false);
  std::mutex m;
  std::condition_variable cv;
  bool first_prompting = false, second_waiting = false;
  int prompts = 0;
  // The time limit turns a missed signal into a failed test instead of a hang. Checking the flag
  // under the mutex also covers a signal raised before the wait began.
  auto wait_for = [&](bool& flag) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return flag; });
  };
  auto raise = [&](bool& flag) {
    std::lock_guard<std::mutex> lock(m);
    flag = true;
    cv.notify_all();
  };
  struct Ctx {
    std::function<bool(char*, uint64_t)> answer;
  } ctx;
  ctx.answer = [&](char* buffer, uint64_t capacity) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(m);
      // Only the first prompt waits. A second one would answer at once, so a book that asked twice
      // shows up in the count and does not block.
      first = ++prompts == 1;
    }
    if (first) {
      raise(first_prompting);
      // Answer only once the second thread is on its way to the prompt.
      if (!wait_for(second_waiting)) return false;
    }
    snprintf(buffer, capacity, "right");
    return true;
  };
  // A lambda without captures converts to a plain function pointer; the context travels through
  // the user pointer and must outlive both threads.
  tq_callbacks cb{&ctx,
                  [](void* user, const char*, const char*, int32_t, char* buffer, uint64_t capacity,
                     bool*) { return static_cast<Ctx*>(user)->answer(buffer, capacity); },
                  nullptr};
  // One item for each thread, so the book and the prompt are all they share.
  FakeItem first_item, second_item;
  first_item.quick_ok = second_item.quick_ok = {"right"};
  first_item.right = second_item.right = {"right"};
  tq::PasswordProbe first_probe = first_item.probe(1, false);
  tq::PasswordProbe second_probe = second_item.probe(2, false);
  // The second thread's quick test of the known wrong password happens after it read the
  // book's generation and before it waits for the prompt.
  second_probe.quick_check = [&](const std::string& f) {
    if (f == "wrong") raise(second_waiting);
    return f == "right";
  };
  tq::PasswordPick first_pick, second_pick;
  bool first_ok = false, second_ok = false;
  std::thread first([&] { first_ok = book.find_bytes("one", &cb, first_probe, first_pick); });
  // The second thread starts only once the first is inside the callback, which fixes who prompts.
  ASSERT_TRUE(wait_for(first_prompting));
  std::thread second([&] { second_ok = book.find_bytes("two", &cb, second_probe, second_pick); });
  // The results are plain variables written by the threads, so both joins must come before they
  // are read.
  first.join();
  second.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(second_pick.bytes, "right");
  EXPECT_TRUE(second_pick.certain);
}

// find looks for one password for the whole archive and leaves the verdict to the caller's test.
// Known passwords are tried first, so the first row asks nobody; a typed one is also tried in NFC,
// within the same prompt.
TEST(PasswordSearch, ArchiveWidePasswords) {
  struct Case {
    const char* what;
    std::vector<std::string> known;
    std::vector<std::string> typed;
    std::string accepted;
    bool found;
    size_t prompts;
  };
  const Case cases[] = {
      {"a known one", {"no", "yes"}, {}, "yes", true, 0},
      {"typed after a wrong one", {"no"}, {"nope", "yes"}, "yes", true, 2},
      {"typed in NFD, accepted in NFC", {}, {kNfd}, kNfc, true, 1},
      {"refused", {"no"}, {}, "", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::PasswordBook book;
    for (const std::string& k : c.known) book.add(k, false, false);
    Prompter user;
    user.answers = c.typed;
    tq_callbacks cb = user.callbacks();
    std::string out;
    // An empty accepted string stands for a test that nothing passes, as in the refused row.
    auto test = [&](const std::string& t) { return !c.accepted.empty() && t == c.accepted; };
    EXPECT_EQ(book.find("", &cb, test, out), c.found);
    EXPECT_EQ(user.attempts.size(), c.prompts);
    // A failed search has no result to compare.
    if (!c.found) continue;
    EXPECT_EQ(out, c.accepted);
    EXPECT_EQ(book.is_given(c.accepted), !c.typed.empty()) << "a typed password is given";
  }
  tq::PasswordBook book;
  std::string out;
  EXPECT_FALSE(book.find("", nullptr, [](const std::string&) { return true; }, out))
      << "nothing known and nobody to ask";
}

// The same limit of a hundred prompts as for items, with numbers from 1 to 100. The second call
// returns without asking, since giving up lasts for the operation.
TEST(PasswordSearch, ArchiveWideGivesUpAfterAHundredPrompts) {
  tq::PasswordBook book;
  Prompter user;
  user.answers = {"no"};
  tq_callbacks cb = user.callbacks();
  std::string out;
  auto never = [](const std::string&) { return false; };
  EXPECT_FALSE(book.find("", &cb, never, out));
  EXPECT_EQ(user.attempts.size(), 100u);
  EXPECT_EQ(user.attempts.back(), 100);
  EXPECT_FALSE(book.find("", &cb, never, out));
  EXPECT_EQ(user.attempts.size(), 100u);
}

}  // namespace
