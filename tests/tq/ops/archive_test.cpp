// The archive base: remembered files and their stamps, the late-nanoseconds rule, the
// base operations, and the open parameters.
#include "tq/ops/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tq/ops/op_env.h"

namespace {

using testsupport::TempDir;

// A concrete archive with as little of its own as possible: reading answers TQ_OK without touching
// its arguments, so what the tests observe comes from the base class.
class TestArchive : public tq::Archive {
 public:
  tq_format format() const override { return 1; }
  std::string format_name() const override { return "TEST"; }
  tq_result extract(const std::vector<uint32_t>&, tq::ExtractSink&, tq::OpEnv&) override {
    return TQ_OK;
  }
  tq_result read_item(uint64_t, uint64_t, tq::OpEnv&, tq::ItemBytes&, bool&) override {
    return TQ_OK;
  }
  // Counts its calls, so a test can tell whether settle_late_times got as far as this hook.
  void settle_streams() override { ++settled; }
  std::vector<std::string> volume_paths() const override {
    // While extra is empty the base answers; a test that wants several volumes fills extra, and
    // remember_files then stamps those paths.
    return extra.empty() ? tq::Archive::volume_paths() : extra;
  }
  int settled = 0;
  std::vector<std::string> extra;
};

// Moves a file's modification time by one nanosecond, keeping the seconds.
void NudgeNanoseconds(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // utimensat sets both times, so the access time is handed back as it was read.
  struct timespec t[2] = {st.st_atim, st.st_mtim};
  // Nanoseconds must stay below one billion, so the top value steps down instead of carrying into
  // the seconds: 5 becomes 6, but 999999999 becomes 999999998.
  t[1].tv_nsec = t[1].tv_nsec == 999999999 ? t[1].tv_nsec - 1 : t[1].tv_nsec + 1;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Pins both file times to known values, so that a test does not depend on the clock or on how
// finely it ticks.
void SetTime(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec t[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

TEST(Archive, InMemoryRemembersNothing) {
  static const uint8_t block[4] = {1, 2, 3, 4};
  TestArchive a;
  a.memory = block;
  a.memory_size = 4;
  // A path is set as well, to show that the memory block alone decides: nothing on disk is stamped
  // under this name.
  a.path = "name.zip";
  EXPECT_TRUE(a.volume_paths().empty());
  a.remember_files(false);
  EXPECT_FALSE(a.changed_on_disk());
  EXPECT_EQ(a.main_stamp(), tq::FileStamp{});
  EXPECT_TRUE(a.remembered_ids().empty());
}

TEST(Archive, BaseOperationsAreUnsupported) {
  TestArchive a;
  tq::OpEnv env(nullptr, nullptr, nullptr);
  EXPECT_EQ(a.set_codepage(949), TQ_UNSUPPORTED);
  EXPECT_EQ(a.remove({0}, env), TQ_UNSUPPORTED);
  // The creation options are creation's record; the base never looks at them.
  alignas(16) unsigned char options[512] = {};
  EXPECT_EQ(a.add({"/x"}, "", *reinterpret_cast<const tq_create_options*>(options), env),
            TQ_UNSUPPORTED);
  a.path = "/some/a.zip";
  EXPECT_EQ(a.volume_paths(), std::vector<std::string>{"/some/a.zip"});
}

TEST(Archive, ChangeDetection) {
  TempDir dir;
  const std::string main = (dir / "a.zip").string(), second = (dir / "a.z01").string();
  testsupport::WriteText(main, "main");
  testsupport::WriteText(second, "second");
  TestArchive a;
  a.path = main;
  // The order matters: main_stamp is checked against the first path, and ids[1] below is expected
  // to belong to the second.
  a.extra = {main, second};
  a.remember_files(false);
  EXPECT_FALSE(a.changed_on_disk());
  EXPECT_EQ(a.main_stamp(), tq::file_stamp(main));
  auto ids = a.remembered_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], (tq::FileId{tq::file_stamp(second).dev, tq::file_stamp(second).ino}));

  // Size and seconds stay the same here, so only a comparison of nanoseconds can notice the
  // change, and only in the second volume.
  NudgeNanoseconds(second);
  EXPECT_TRUE(a.changed_on_disk()) << "a nanosecond-only change counts before a rewrite";
  // Remembering again makes the current stamps the new baseline, which clears the change just
  // seen.
  a.remember_files(false);
  EXPECT_FALSE(a.changed_on_disk());
  // The text grows from 6 to 7 bytes, so the change shows in the size even if both writes got the
  // same time.
  testsupport::WriteText(second, "second!");
  EXPECT_TRUE(a.changed_on_disk());
}

TEST(Archive, AStampThatFailedStaysChanged) {
  TempDir dir;
  const std::string main = (dir / "a.zip").string();
  TestArchive a;
  a.path = main;
  // Remembering a missing file does not fail, but it leaves a stamp that matches nothing and an id
  // list without that file.
  a.remember_files(false);  // the file is not there yet
  EXPECT_TRUE(a.changed_on_disk());
  EXPECT_TRUE(a.remembered_ids().empty());
  testsupport::WriteText(main, "now it is");
  EXPECT_TRUE(a.changed_on_disk()) << "a failed stamp never matches";
}

TEST(Archive, LateNanosecondsAfterARewrite) {
  TempDir dir;
  const std::string main = (dir / "a.zip").string();
  testsupport::WriteText(main, "v1");
  SetTime(main, 1600000000, 100);
  TestArchive a;
  a.path = main;
  a.remember_files(false);
  // The library rewrites the archive; the stamp changes, so late changes are tolerated.
  testsupport::WriteText(main, "v2-longer");
  SetTime(main, 1700000000, 200);
  // Passing true says that the library itself has just rewritten the file. The new stamp differs
  // from the remembered one in size (2 to 9 bytes) and in time, and that difference turns the
  // tolerance on.
  a.remember_files(true);
  SetTime(main, 1700000000, 999);
  EXPECT_FALSE(a.changed_on_disk()) << "only the nanoseconds moved";
  // Settling adopts the late nanoseconds, 200 becoming 999 in the main stamp, and calls
  // settle_streams once.
  a.settle_late_times();
  EXPECT_EQ(a.settled, 1);
  EXPECT_EQ(a.main_stamp().mtime_nsec, 999);
  // The nanoseconds keep their settled value, so the one-second step is the only difference left
  // to detect.
  SetTime(main, 1700000001, 999);
  EXPECT_TRUE(a.changed_on_disk()) << "seconds still count";
}

TEST(Archive, RewriteWithAnUnchangedStampKeepsTheStrictRule) {
  TempDir dir;
  const std::string main = (dir / "a.zip").string();
  testsupport::WriteText(main, "same");
  SetTime(main, 1600000000, 100);
  TestArchive a;
  a.path = main;
  a.remember_files(false);
  // The same flag as after a rewrite, but the stamp equals the remembered one, so the tolerance
  // stays off and a single nanosecond, 100 to 101, counts as a change below.
  a.remember_files(true);  // identical stamp: not a late-times archive
  SetTime(main, 1600000000, 101);
  EXPECT_TRUE(a.changed_on_disk());
  a.settle_late_times();
  EXPECT_EQ(a.settled, 0) << "nothing to settle without late times";
  EXPECT_EQ(a.main_stamp().mtime_nsec, 100);
}

TEST(Archive, DistinctPaths) {
  TestArchive a;
  for (const char* p : {"A.txt", "a.txt", "A.txt", "dir/A.txt"}) {
    tq::Item item;
    item.path = p;
    a.items.push_back(item);
  }
  // Paths are compared exactly: the repeated A.txt counts once, while a.txt and dir/A.txt each
  // count for themselves.
  EXPECT_EQ(tq::distinct_paths(a), 3u);
}

TEST(OpenParams, CopyAssignmentCopiesEveryField) {
  static const uint8_t block[2] = {9, 9};
  tq_callbacks cb{};
  tq::OpenParams p;
  p.path = "/a.zip";
  p.memory = block;
  p.memory_size = 2;
  p.password = "pw";
  p.passwords = {"x", "y"};
  p.codepage = 949;
  p.callbacks = &cb;
  tq::OpenParams q;
  q.password = "an older, longer password";
  // The target starts with more and longer values than the source, so anything left over from
  // before the assignment would show: three passwords have to become two.
  q.passwords = {"1", "2", "3"};
  q = p;
  EXPECT_EQ(q.path, "/a.zip");
  EXPECT_EQ(q.memory, block);
  EXPECT_EQ(q.memory_size, 2u);
  EXPECT_EQ(q.password, "pw");
  EXPECT_EQ(q.passwords, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(q.codepage, 949);
  EXPECT_EQ(q.callbacks, &cb);
  EXPECT_EQ(q.progress, nullptr);
}

TEST(OpEnv, FallsBackToItsOwnObjects) {
  tq_progress progress;
  tq_report report;
  tq::OpEnv given(nullptr, &progress, &report, 3, 1);
  EXPECT_EQ(given.progress, &progress);
  EXPECT_EQ(given.report, &report);
  EXPECT_EQ(given.threads, 3u);
  EXPECT_EQ(given.order, 1u);
  tq::OpEnv own(nullptr, nullptr, nullptr);
  // The fallback pointers lead into the OpEnv object itself, so they are good only as long as it
  // lives.
  EXPECT_EQ(own.progress, &own.own_progress);
  EXPECT_EQ(own.report, &own.own_report);
}

}  // namespace
