// What a writing operation's report says about where its output went.
#include "tq/ops/output_report.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tq/core/volume_writer.h"
#include "tq/ops/op_env.h"
#include "tq/tq.h"

namespace {

// Checks what a finished write leaves in the report: the path of the output, and one note entry
// when the output got another name than the one requested. The first test fills an OutputPlace by
// hand and passes it to report_output. The second lets prepare, open, write and commit of a real
// VolumeWriter settle the place, and reads the result back through the exported queries as well.
TEST(OutputReport, PathAndNote) {
  struct Case {
    const char* what;
    tq::OutputMode mode;
    bool split, single_volume;
    std::string path;
    std::string output;
    bool note;
  };
  // With split set, the expected output is the path plus .001, unless single_volume says the plain
  // name was kept. An update in place reports no path at all. The one row whose path differs from
  // the requested /d/out.zip is the one that expects a note.
  const Case cases[] = {
      {"one file", tq::OutputMode::New, false, false, "/d/out.zip", "/d/out.zip", false},
      {"volumes", tq::OutputMode::Replace, true, false, "/d/out.zip", "/d/out.zip.001", false},
      {"one volume under the plain name", tq::OutputMode::New, true, true, "/d/out.zip",
       "/d/out.zip", false},
      {"a free name", tq::OutputMode::New, false, false, "/d/out (2).zip", "/d/out (2).zip", true},
      {"updated in place", tq::OutputMode::Update, false, false, "/d/out.zip", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::OutputPlace place;
    place.mode = c.mode;
    place.split = c.split;
    place.single_volume = c.single_volume;
    place.requested = "/d/out.zip";
    place.path = c.path;
    tq::report_output(env, place);
    EXPECT_EQ(env.report->output, c.output);
    ASSERT_EQ(env.report->entries.size(), c.note ? 1u : 0u);
    if (!c.note) continue;
    const tq_report::Entry& e = env.report->entries[0];
    // Both names in the note are last components without the folder: the requested one as path,
    // the one really used as detail.
    EXPECT_EQ(e.path, "out.zip");
    EXPECT_EQ(e.kind, static_cast<uint32_t>(TQ_PROBLEM_NOTE));
    EXPECT_EQ(e.detail, "out (2).zip");
    EXPECT_EQ(env.report->serious(), 0u);
  }
}

TEST(OutputReport, AnOutputCreatedMeanwhileMovesOursToAFreeName) {
  testsupport::TempDir dir;
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::FailureWatch watch(&env.report->error_number);
  tq::OutputPlace place;
  int error;
  ASSERT_EQ(place.prepare((dir / "out.zip").string(), false, tq::OutputMode::New, error), TQ_OK);
  tq::VolumeWriter writer;
  ASSERT_EQ(writer.open(place, 0), TQ_OK);
  ASSERT_TRUE(writer.write("ours", 4));
  // The name was free when prepare looked. The file appears between open and commit, so commit is
  // what meets it and has to turn to another name instead of overwriting it.
  testsupport::WriteText(dir / "out.zip", "theirs");
  ASSERT_EQ(writer.commit(), TQ_OK);
  tq::report_output(env, writer.place());
  EXPECT_EQ(env.report->output, (dir / "out (2).zip").string());
  EXPECT_STREQ(tq_report_output(env.report), (dir / "out (2).zip").c_str());
  ASSERT_EQ(tq_report_count(env.report), 1u);
  const char *path, *detail;
  int32_t kind;
  ASSERT_TRUE(tq_report_get(env.report, 0, &path, &kind, &detail));
  EXPECT_STREQ(path, "out.zip");
  EXPECT_EQ(kind, TQ_PROBLEM_NOTE);
  EXPECT_STREQ(detail, "out (2).zip");
  EXPECT_EQ(testsupport::ReadBytes(dir / "out.zip").size(), 6u) << "theirs is untouched";
}

}  // namespace
