// How move_new takes its new name. Where the file system cannot rename exclusively, a
// regular file must be placed by a hard link, which fails atomically on a taken name; a
// look-then-rename would replace a file created between the two calls. The directory's
// inotify events tell the two ways apart.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/Rename.h"
#include "tests/support/TestSupport.h"
#include "tq/core/output_place.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Events on the watched folder since the watch began, as "kind name" lines.
std::vector<std::string> Drain(int fd) {
  std::vector<std::string> seen;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
      const std::string name = e->len ? e->name : "";
      if (e->mask & IN_CREATE) seen.push_back("create " + name);
      if (e->mask & IN_DELETE) seen.push_back("delete " + name);
      if (e->mask & IN_MOVED_FROM) seen.push_back("moved_from " + name);
      if (e->mask & IN_MOVED_TO) seen.push_back("moved_to " + name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  return seen;
}

struct Case {
  const char* label;
  int rename_fault;  // 0: the real exclusive rename
  bool folder;
  std::vector<std::string> events;
};

TEST(MoveNew, TakesTheNameAtomically) {
  const Case cases[] = {
      {"exclusive rename, file", 0, false, {"moved_from from", "moved_to to"}},
      {"exclusive rename, folder", 0, true, {"moved_from from", "moved_to to"}},
      {"no exclusive rename (EINVAL), file", EINVAL, false, {"create to", "delete from"}},
      {"no exclusive rename (ENOTSUP), file", ENOTSUP, false, {"create to", "delete from"}},
      // A folder cannot be hard-linked: it is renamed after the check.
      {"no exclusive rename, folder", EINVAL, true, {"moved_from from", "moved_to to"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path from = dir / "from", to = dir / "to";
    if (c.folder)
      fs::create_directory(from);
    else
      testsupport::WriteText(from, "new");
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_DELETE | IN_MOVE), 0);
    plat::SetRenameFailureForTest(c.rename_fault);
    const bool moved = tq::move_new(from.string(), to.string());
    plat::SetRenameFailureForTest(0);
    EXPECT_TRUE(moved);
    EXPECT_EQ(Drain(fd), c.events);
    close(fd);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_TRUE(c.folder ? fs::is_directory(to) : fs::is_regular_file(to));
    if (!c.folder) { EXPECT_EQ(fs::hard_link_count(to), 1u); }
  }
}

}  // namespace
