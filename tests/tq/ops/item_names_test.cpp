// The name index of an addition over an archive's items: kind clashes reported once per
// blocking name, the items an input meets, and free names.
#include "tq/ops/item_names.h"

#include <gtest/gtest.h>

#include "tq/ops/archive.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"

namespace {

tq::Item ItemAt(const std::string& path, bool folder = false) {
  tq::Item i;
  i.path = path;
  i.flags = folder ? tq::kItemFolder : 0;
  return i;
}

tq::InputEntry Input(const std::string& name, bool folder = false) {
  tq::InputEntry e;
  e.archive_name = name;
  e.is_dir = folder;
  return e;
}

const std::string kCafeNfc = "caf\xc3\xa9", kCafeNfd = "cafe\xcc\x81";

std::vector<tq::Item> Items() {
  return {ItemAt("a"),          ItemAt("x/y"),         ItemAt("docs", true), ItemAt("docs/r"),
          ItemAt("notes"),      ItemAt("dup"),         ItemAt("dup"),        ItemAt("dup"),
          ItemAt(kCafeNfc),     ItemAt("d/b.txt"),     ItemAt("d/b (2).txt"), ItemAt("/lead/y"),
          ItemAt("e/f")};
}

TEST(ItemNames, KindClashesReportedOncePerBlockedParent) {
  const std::vector<tq::Item> items = Items();
  struct Case {
    tq::InputEntry input;
    bool clashes;
    std::string reported;  // detail of a new report entry, empty for none
  };
  const std::string why = "a file or folder with the same name is in the archive: ";
  const Case cases[] = {
      {Input("a/b/c.txt"), true, why + "a"},
      {Input("a/d.txt"), true, ""},  // the same blocked parent
      {Input("x"), true, why + "x"},  // an implied folder
      {Input("docs", true), false, ""},
      {Input("e", true), false, ""},
      {Input("notes", true), true, why + "notes"},
      {Input("notes", true), true, why + "notes"},  // its own name: every time
      {Input("dup"), false, ""},  // a replacement, decided by the caller
      {Input("/lead"), true, why + "/lead"},
      {Input("new/file"), false, ""},
  };
  std::vector<tq::InputEntry> inputs;
  for (const Case& c : cases) inputs.push_back(c.input);
  tq::ItemNames names(items, inputs);
  tq::OpEnv env(nullptr, nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.archive_name);
    const size_t before = env.report->entries.size();
    EXPECT_EQ(names.clashes(c.input, env), c.clashes);
    ASSERT_EQ(env.report->entries.size(), before + (c.reported.empty() ? 0 : 1));
    if (c.reported.empty()) continue;
    const tq_report::Entry& e = env.report->entries.back();
    EXPECT_EQ(e.path, c.input.archive_name);
    EXPECT_EQ(e.kind, static_cast<uint32_t>(TQ_PROBLEM_INPUT));
    EXPECT_EQ(e.detail, c.reported);
  }
}

TEST(ItemNames, FindAndUnused) {
  const std::vector<tq::Item> items = Items();
  tq::ItemNames names(items, {Input("d/b (3).txt")});
  EXPECT_EQ(names.find("dup"), (std::vector<uint64_t>{5, 6, 7})) << "ascending";
  EXPECT_EQ(names.find(kCafeNfd), (std::vector<uint64_t>{8})) << "NFD meets NFC";
  EXPECT_EQ(names.find("docs"), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(names.find("e").empty()) << "only implied";
  EXPECT_TRUE(names.find("").empty());
  // (2) is an item and (3) another input of the operation: the first free one is (4).
  EXPECT_EQ(names.unused("d/b.txt"), "d/b (4).txt");
  EXPECT_EQ(names.unused("d/b.txt"), "d/b (5).txt") << "an answer is taken from then on";
  EXPECT_EQ(names.unused("x"), "x (2)") << "never the plain name";
}

}  // namespace
