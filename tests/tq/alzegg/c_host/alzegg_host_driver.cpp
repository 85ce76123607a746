// Runs the C host on ALZ archives made by the test writer, and unalz on the same files.
#include <gtest/gtest.h>

#include <filesystem>

#include "alzegg_host.h"
#include "tests/support/TestSupport.h"
#include "tests/tq/alzegg/alz_writer_testutil.h"
#include "tests/tq/alzegg/egg_writer_testutil.h"
#include "tq/tq.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;

alztest::Bytes Text(size_t n, char c) { return alztest::Bytes(n, static_cast<uint8_t>(c)); }

// One entry is Deflate and one stored, so extraction goes through both. The host then reads item
// 1, the stored one, and compares its 300 bytes.
TEST(AlzEggCHost, OpensListsExtractsAndReadsAnAlz) {
  TempDir dir;
  alztest::Entry a;
  a.name = "first.txt";
  a.content = Text(5000, 'a');
  a.method = 2;
  alztest::Entry b;
  b.name = "f/second.bin";
  b.content = Text(300, 'b');
  b.method = 0;
  const std::string path = (dir / "t.alz").string();
  alztest::WriteFile(path, alztest::Build({a, b}));
  const std::string out = (dir / "out").string();
  EXPECT_EQ(alzegg_host_run(path.c_str(), TQ_FORMAT_ALZ, 2, "first.txt", out.c_str(), 1, b.content.data(),
                            b.content.size()),
            0);
  // Needs the `out` folder that the host has just filled. unalz unpacks the same archive into a
  // second folder, and diff -r compares the two trees, so writer and reader are both held against
  // another program. The && chain makes a failure of either command a non-zero exit code.
  auto r = testsupport::Run("unalz -d " + Quote((dir / "u").string()) + " " + Quote(path) + " >/dev/null && diff -r " +
                            Quote(out) + " " + Quote((dir / "u").string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// The same round for EGG, where each file carries an id. There is no second program to compare
// with here, so the host's own checks decide.
TEST(AlzEggCHost, OpensListsExtractsAndReadsAnEgg) {
  TempDir dir;
  eggtest::Archive a;
  eggtest::File first;
  first.id = 1;
  first.name = "first.txt";
  first.content = Text(5000, 'a');
  eggtest::File second;
  second.id = 2;
  second.name = "f/second.bin";
  second.content = Text(300, 'b');
  second.method = 0;
  a.files = {first, second};
  const std::string path = (dir / "t.egg").string();
  eggtest::WriteFile(path, eggtest::Build(a));
  const std::string out = (dir / "out").string();
  EXPECT_EQ(alzegg_host_run(path.c_str(), TQ_FORMAT_EGG, 2, "first.txt", out.c_str(), 1, second.content.data(),
                            second.content.size()),
            0);
}

}  // namespace
