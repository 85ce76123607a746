/*
 * Checks that OpenRegularFile yields a descriptor and a filled stat for regular files, and
 * otherwise -1 with the reason in errno. Real files, a FIFO and a link cover the refusals, and
 * replacement status functions show that the caller's version is the one consulted.
 */
#include "platform/fs/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/TestSupport.h"

using testsupport::TempDir;
using testsupport::WriteText;

namespace {

TEST(RegularFile, OpensARegularFileBlocking) {
  TempDir dir;
  WriteText(dir / "f", "12345");
  struct stat st {};
  const int fd = plat::OpenRegularFile((dir / "f").string(), st);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(st.st_size, 5);
  const int flags = fcntl(fd, F_GETFL);
  // The caller gets ordinary blocking reads, and the descriptor closes on exec so that child
  // programs do not inherit it.
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

// Each refusal names its reason in errno; the FIFO has no writer and must not block.
TEST(RegularFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  WriteText(dir / "f", "x");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  const struct {
    const char* name;
    int extraFlags;
    int err;
  } cases[] = {
      {"", 0, EISDIR},           // the folder itself
      {"pipe", 0, EINVAL},       //
      {"missing", 0, ENOENT},    //
      {"link", O_NOFOLLOW, ELOOP},
  };
  for (const auto& c : cases) {
    struct stat st {};
    // Cleared for each case, so the previous case's reason cannot pass for this one.
    errno = 0;
    EXPECT_EQ(plat::OpenRegularFile((dir / c.name).string(), st, c.extraFlags), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
  }
  // The same link opens without O_NOFOLLOW, so it was the flag that caused ELOOP.
  struct stat st {};
  const int fd = plat::OpenRegularFile((dir / "link").string(), st);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

int g_statCalls = 0;
// The real fstat runs first, so the file still counts as regular; only the size changes, from 3 to
// 10.
int SizeTen(int fd, const std::string&, struct stat& st) {
  ++g_statCalls;
  if (fstat(fd, &st) != 0) return -1;
  st.st_size = 10;
  return 0;
}
// Leaves errno untouched, so with errno at 0 beforehand the EIO has to come from OpenRegularFile.
int Failing(int, const std::string&, struct stat&) { return -1; }

TEST(RegularFile, TakesTheStatusFromTheCallersFunction) {
  TempDir dir;
  WriteText(dir / "f", "abc");
  struct stat st {};
  const int fd = plat::OpenRegularFile((dir / "f").string(), st, 0, SizeTen);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(g_statCalls, 1);
  EXPECT_EQ(st.st_size, 10);
  close(fd);
  errno = 0;
  EXPECT_EQ(plat::OpenRegularFile((dir / "f").string(), st, 0, Failing), -1);
  EXPECT_EQ(errno, EIO);  // a status call that failed without saying why
}

}  // namespace
