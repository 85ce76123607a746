// The one ICC tag-table reader under each caller's rules: the description readers and the
// colour readers refuse different malformed tables, and the first matching entry decides.
#include "platform/formats/IccTags.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace pf = plat::formats;
using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

struct Tag {
  uint32_t sig, offset, size;
};

// A 200-byte profile with its header size and the table of the given entries.
Bytes Profile(const std::vector<Tag>& tags, uint32_t declaredSize = 200, uint32_t count = ~0u) {
  Bytes p(std::max<size_t>(200, 132 + 12 * tags.size()), 0);
  Put32(p, 0, declaredSize);
  Put32(p, 128, count == ~0u ? uint32_t(tags.size()) : count);
  for (size_t i = 0; i < tags.size(); ++i) {
    Put32(p, 132 + 12 * i, tags[i].sig);
    Put32(p, 136 + 12 * i, tags[i].offset);
    Put32(p, 140 + 12 * i, tags[i].size);
  }
  return p;
}

TEST(IccTags, EachCallersRules) {
  const uint32_t desc = pf::IccSignature("desc"), wtpt = pf::IccSignature("wtpt");
  struct Case {
    const char* name;
    Bytes profile;
    uint32_t sig;
    bool text, colour;  // found under kIccTextRules, kIccColourRules
  } cases[] = {
      {"found", Profile({{wtpt, 150, 20}, {desc, 170, 30}}), desc, true, true},
      {"absent", Profile({{wtpt, 150, 20}}), desc, false, false},
      {"first_entry_decides", Profile({{desc, 190, 20}, {desc, 150, 20}}), desc, false, false},
      {"ends_at_the_last_byte", Profile({{desc, 180, 20}}), desc, true, true},
      {"one_past_the_end", Profile({{desc, 181, 20}}), desc, false, false},
      {"offset_near_4g", Profile({{desc, 0xFFFFFFF0u, 0x20}}), desc, false, false},
      // The colour readers refuse a tag inside the header and a header claiming more bytes.
      {"tag_in_the_header", Profile({{desc, 100, 20}}), desc, true, false},
      {"declared_size_past_the_bytes", Profile({{desc, 150, 20}}, 201), desc, true, false},
      // A tag of 8..11 bytes is short for a description, not for the colour readers.
      {"nine_bytes", Profile({{desc, 150, 9}}), desc, false, true},
      {"seven_bytes", Profile({{desc, 150, 7}}), desc, false, false},
  };
  for (const Case& c : cases) {
    pf::IccTag tag;
    EXPECT_EQ(pf::FindIccTag(c.profile.data(), c.profile.size(), c.sig, pf::kIccTextRules, tag), c.text) << c.name;
    EXPECT_EQ(pf::FindIccTag(c.profile.data(), c.profile.size(), c.sig, pf::kIccColourRules, tag), c.colour)
        << c.name;
  }
}

TEST(IccTags, TagCountLimits) {
  std::vector<Tag> many(300, Tag{pf::IccSignature("cprt"), 150, 20});
  many.push_back({pf::IccSignature("desc"), 150, 20});
  Bytes p = Profile(many);
  Put32(p, 0, uint32_t(p.size()));
  pf::IccTag tag;
  EXPECT_FALSE(pf::FindIccTag(p.data(), p.size(), pf::IccSignature("desc"), pf::kIccTextRules, tag));
  ASSERT_TRUE(pf::FindIccTag(p.data(), p.size(), pf::IccSignature("desc"), pf::kIccColourRules, tag));
  EXPECT_EQ(tag.data, p.data() + 150);
  EXPECT_EQ(tag.size, 20u);
  // A count whose table would pass the bytes, and a profile shorter than the table's start.
  const Bytes q = Profile({{pf::IccSignature("desc"), 150, 20}}, 200, 6);
  EXPECT_FALSE(pf::FindIccTag(q.data(), q.size(), pf::IccSignature("desc"), pf::kIccColourRules, tag));
  EXPECT_FALSE(pf::FindIccTag(q.data(), 131, pf::IccSignature("desc"), pf::kIccTextRules, tag));
  EXPECT_FALSE(pf::FindIccTag(nullptr, 200, pf::IccSignature("desc"), pf::kIccTextRules, tag));
}

}  // namespace
