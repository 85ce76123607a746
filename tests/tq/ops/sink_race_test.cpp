// Someone else swaps folders of the destination for links to an outside folder while the
// sink works: nothing may be written, replaced, made or touched outside, whether the kernel
// resolves below the destination itself (openat2) or the sink walks step by step.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/tq/ops/fake_format_testutil.h"
#include "tq/core/platform.h"

namespace fs = std::filesystem;
using sinktest::Dir;
using sinktest::Extraction;
using sinktest::File;
using sinktest::Link;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

constexpr int64_t kTime = 1000000000;

// Everything a write, a replacement, a new entry, a time or an attribute would change.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  auto describe = [&](const fs::path& p, const std::string& key) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    char names[1024];
    ssize_t n = llistxattr(p.c_str(), names, sizeof names);
    if (n > 0) d += " xattr " + std::string(names, static_cast<size_t>(n));
    if (S_ISREG(st.st_mode)) d += " " + sinktest::Text(p);
    out[key] = d;
  };
  describe(folder, ".");
  for (const auto& e : fs::recursive_directory_iterator(folder))
    describe(e.path(), fs::relative(e.path(), folder).string());
  return out;
}

struct Openat2Missing {
  explicit Openat2Missing(bool missing) { tq::platform::set_openat2_missing_for_testing(missing); }
  ~Openat2Missing() { tq::platform::set_openat2_missing_for_testing(false); }
};

// A destination, an outside folder with a file the attacker wants overwritten, and an
// archive whose download mark every extracted entry would get.
class SinkRace : public ::testing::TestWithParam<bool> {
 protected:
  SinkRace() : missing(GetParam()) {
    fs::create_directories(dest);
    fs::create_directories(outside / "deeper");
    WriteText(outside / "profile", "victim");
    WriteText(archive, "archive");
    tq::platform::put_download_mark(archive.string(), "from the net");
    before = Snapshot(outside);
  }

  tq::SinkConfig Config() const {
    tq::SinkConfig c = sinktest::DiskConfig(dest);
    c.conflict = TQ_CONFLICT_REPLACE;
    c.archive_path = archive.string();
    return c;
  }

  // The folder becomes a link to the outside folder; the real one is moved aside.
  void Swap(const fs::path& folder) {
    static int n = 0;
    fs::rename(folder, dest / (".aside" + std::to_string(n++)));
    fs::create_symlink(outside, folder);
  }

  // Every kind of item in the swapped folder.
  static std::vector<sinktest::FakeItem> Items(const std::string& folder) {
    return {File(folder + "/profile", "attacker", 0755, kTime),
            File(folder + "/new.txt", "new", 0644, kTime),
            Dir(folder + "/made/", 0700, kTime),
            File(folder + "/made/inner.txt", "inner"),
            Link(folder + "/link", "profile"),
            Dir(folder + "/", 0700, kTime)};
  }

  void ExpectOutsideUntouched() {
    EXPECT_EQ(Snapshot(outside), before);
    EXPECT_EQ(sinktest::Text(outside / "profile"), "victim");
  }

  Openat2Missing missing;
  TempDir tmp;
  const fs::path dest = tmp / "dest";
  const fs::path outside = tmp / "outside";
  const fs::path archive = tmp / "archive.zip";
  std::map<std::string, std::string> before;
};

// The folder was made (and is known to the sink) by an earlier item.
TEST_P(SinkRace, FolderSwappedBetweenTwoItems) {
  Extraction x(Config());
  x.Feed({File("d/first.txt", "1")});
  Swap(dest / "d");
  x.Feed(Items("d"));
  x.Finish();
  ExpectOutsideUntouched();
}

// A link at each depth of a three-level path, planted before the extraction or between
// two of its items.
TEST_P(SinkRace, LinkAtEveryDepth) {
  const char* levels[] = {"a", "a/b", "a/b/c"};
  for (const char* level : levels) {
    for (bool between : {false, true}) {
      SCOPED_TRACE(std::string(level) + (between ? ", swapped between items" : ", planted"));
      fs::remove_all(dest);
      fs::create_directories(dest / "a" / "b" / "c");
      if (!between) Swap(dest / level);
      Extraction x(Config());
      if (between) {
        x.Feed({File("a/b/c/first.txt", "1")});
        Swap(dest / level);
      }
      const auto answers = x.Feed(Items("a/b/c"));
      x.Finish();
      ExpectOutsideUntouched();
      if (!between) {
        // Nothing is held yet: the link is met and refused.
        EXPECT_EQ(answers[0], 1);
        EXPECT_FALSE(x.Entries("a/b/c/profile", TQ_PROBLEM_UNSAFE_LINK).empty()) << x.Dump();
      }
    }
  }
}

// A second thread keeps swapping folders while extractions run: folders met for the
// first time, folders met again and the links and folder metadata of the end.
TEST_P(SinkRace, SwappingThreadPlacesNothingOutside) {
  constexpr int kFolders = 4;
  for (int j = 0; j < kFolders; ++j) fs::create_directories(dest / ("d" + std::to_string(j)));
  std::atomic<bool> done{false};
  std::thread racer([&] {
    for (int round = 0; round < 10000; ++round) {
      const fs::path folder = dest / ("d" + std::to_string(round % kFolders));
      const fs::path aside = dest / ("r" + std::to_string(round % kFolders));
      // A link for a while, then the folder again, so that the sink meets both.
      if ((round / kFolders) % 2 == 0) {
        if (rename(folder.c_str(), aside.c_str()) == 0) symlink(outside.c_str(), folder.c_str());
      } else if (unlink(folder.c_str()) == 0 && rename(aside.c_str(), folder.c_str()) != 0) {
        // The sink made the folder anew in that instant: keep its own.
        rename(aside.c_str(), (dest / ("lost" + std::to_string(round))).c_str());
      }
    }
    done = true;
  });
  int batch = 0;
  while (!done) {
    Extraction x(Config());
    std::vector<sinktest::FakeItem> items;
    for (int j = 0; j < kFolders; ++j) {
      const std::string sub = "d" + std::to_string(j) + "/s" + std::to_string(batch);
      for (const auto& item : Items(sub)) items.push_back(item);
    }
    x.Feed(items, 2);
    x.Finish();
    ++batch;
  }
  racer.join();
  EXPECT_GT(batch, 0);
  ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(Resolution, SinkRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StepByStep" : "Openat2"; });

// A destination that is empty or cannot be made: every item is refused with its error and
// nothing is written anywhere, neither below the working folder nor below the root.
TEST(SinkDestination, EmptyOrUnmakeableRefusesEveryItem) {
  TempDir tmp;
  WriteText(tmp / "file", "x");
  const std::string unique = "pellora-sink-" + std::to_string(getpid());
  struct Case {
    const char* label;
    std::string destination;
    int error;
  } cases[] = {
      {"empty", "", ENOENT},
      {"a file in the way", (tmp / "file" / "below").string(), ENOTDIR},
      {"a name too long", (tmp / "made" / std::string(300, 'n')).string(), ENAMETOOLONG},
  };
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    fs::current_path(work.path());
    {
      Extraction x(sinktest::DiskConfig(c.destination));
      EXPECT_EQ(x.sink->dest_errno, c.error);
      const std::vector<sinktest::FakeItem> items = {
          File("tmp/" + unique, "x"), File("plain.txt", "y"), Dir("folder/"),
          Link("link", "plain.txt")};
      const auto answers = x.Feed(items);
      EXPECT_EQ(answers[0], 1);
      EXPECT_EQ(answers[1], 1);
      EXPECT_EQ(x.Finish(), TQ_FINISHED_WITH_ERRORS);
      for (const auto& item : items) {
        const auto refused = x.Entries(item.name, TQ_PROBLEM_WRITE);
        ASSERT_EQ(refused.size(), 1u) << item.name << "\n" << x.Dump();
        EXPECT_EQ(refused[0].error_number, c.error);
      }
      EXPECT_EQ(x.env.report->files.load(), 0u);
      EXPECT_EQ(x.env.report->dirs.load(), 0u);
    }
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(work.path()));
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / unique));
    EXPECT_FALSE(fs::exists(tmp / "made"));
  }
}

}  // namespace
