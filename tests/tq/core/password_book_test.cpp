// The password book's bookkeeping: candidates, proven and rejected forms, verdicts, and
// the wiping of secrets.
#include "tq/core/password_book.h"

#include <gtest/gtest.h>

namespace {

// The same word in six and in five bytes. As strings they differ, so the book has to hold both to
// match either.
const std::string kNfd = "caf" "e\xcc\x81";
const std::string kNfc = "caf\xc3\xa9";

// The flags of add are given, then temporary. Repeating a password neither duplicates nor moves
// it, and the NFC form inherits the given mark. Adding a temporary password again without the flag
// makes it last past begin_operation.
TEST(PasswordBook, CandidatesAndTheirOrder) {
  tq::PasswordBook book("/a.zip");
  EXPECT_EQ(book.archive_name, "/a.zip");
  book.add("listed", false, false);
  book.add(kNfd, true, false);  // also stored in NFC
  book.add(kNfd, true, false);  // nothing new
  book.add("listed", true, false);
  EXPECT_EQ(book.known(), (std::vector<std::string>{"listed", kNfd, kNfc}));
  EXPECT_TRUE(book.is_given(kNfc));
  book.add("temporary", false, true);
  book.add("kept", false, true);
  book.add("kept", false, false);  // added for good: stays
  book.begin_operation();
  EXPECT_EQ(book.known(), (std::vector<std::string>{"listed", kNfd, kNfc, "kept"}));
}

// A proof lives no longer than its password: begin_operation drops "once" from the proven forms
// too. Proving twice leaves one entry.
TEST(PasswordBook, ProvenFormsOfATemporaryPasswordGoAfterTheOperation) {
  tq::PasswordBook book;
  book.add("once", true, true);
  book.add("always", true, false);
  book.prove("once");
  book.prove("always");
  book.prove("always");
  EXPECT_EQ(book.proven(), (std::vector<std::string>{"once", "always"}));
  EXPECT_TRUE(book.shows_as_is("once"));
  book.begin_operation();
  EXPECT_EQ(book.proven(), std::vector<std::string>{"always"});
  EXPECT_FALSE(book.is_proven("once"));
}

// A checksum failure alone cannot tell a wrong password from damage, so judge rewrites it unless
// the password was proven earlier. Success is what proves one.
TEST(PasswordBook, Verdicts) {
  struct Case {
    int problem;
    bool proven_before;
    int problem_after;
    std::string detail_after;
    bool proven_after;
  };
  const Case cases[] = {
      {TQ_PROBLEM_NONE, false, TQ_PROBLEM_NONE, "d", true},
      {TQ_PROBLEM_PASSWORD, false, TQ_PROBLEM_PASSWORD, "d", false},
      {TQ_PROBLEM_DAMAGED, false, TQ_PROBLEM_DAMAGED, "d", false},
      {TQ_PROBLEM_CRC, false, TQ_PROBLEM_PASSWORD, "wrong password or damaged (d)", false},
      {TQ_PROBLEM_CRC, true, TQ_PROBLEM_CRC, "d", true},  // the password is right: damage
  };
  for (const Case& c : cases) {
    // A new book for each row, because judge may record a proof that would change the next one.
    tq::PasswordBook book;
    if (c.proven_before) book.prove("pw");
    int problem = c.problem;
    std::string detail = "d";
    book.judge(4, "pw", true, problem, detail);
    EXPECT_EQ(problem, c.problem_after);
    EXPECT_EQ(detail, c.detail_after);
    EXPECT_EQ(book.is_proven("pw"), c.proven_after);
  }
}

// Another password is worth trying only when the checksum failed and the pick was not certain.
TEST(PasswordBook, RetryOther) {
  tq::PasswordBook book;
  tq::PasswordPick unsure{"pw", false, false}, sure{"pw", true, false};
  EXPECT_TRUE(book.retry_other(1, unsure, TQ_PROBLEM_CRC));
  for (int p : {TQ_PROBLEM_NONE, TQ_PROBLEM_PASSWORD, TQ_PROBLEM_WRITE, TQ_PROBLEM_DAMAGED})
    EXPECT_FALSE(book.retry_other(1, unsure, p)) << p;
  EXPECT_FALSE(book.retry_other(1, sure, TQ_PROBLEM_CRC));
}

TEST(PasswordBook, WipeStringClearsTheWholeBuffer) {
  std::string secret(100, 's');
  secret.resize(10);  // the tail of the longer text is still in the buffer
  // Both are taken before the wipe, as the loop below reads the full capacity and not just the ten
  // characters in use. The text is 100 long so that it lies on the heap, outside the string
  // object.
  const char* data = secret.data();
  const size_t capacity = secret.capacity();
  tq::wipe_string(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), data) << "the buffer is kept, so it can be looked at";
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], 0) << i;
}

}  // namespace
