// A1111-style parameter text into prompt, negative prompt and settings.
#include <gtest/gtest.h>

#include "core/meta/AiMetadata.h"

namespace {

using Params = std::vector<std::pair<std::wstring, std::wstring>>;

// One row of the table. result is compared with both the return value and aiDone, so the two must
// agree.
struct Case {
  const char* name;
  const wchar_t* text;
  bool result;
  const wchar_t* prompt;
  const wchar_t* negative;
  // Compared as a whole vector, so the order in the text counts as well as the names and values.
  Params params;
};

// Two rows are easy to misread. A name given twice keeps both values ("Steps" 20 and 30), but of
// two pieces without a colon only the first is kept, under an empty name. Quoted pieces keep their
// quotes, and the commas and colons inside them split nothing.
const Case kCases[] = {
    {"three_lines",
     L"a cat on a chair\nNegative prompt: blurry, lowres\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Size: 512x768, Model: sd15",
     true, L"a cat on a chair", L"blurry, lowres",
     {{L"Steps", L"20"}, {L"Sampler", L"Euler a"}, {L"CFG scale", L"7"}, {L"Seed", L"1234"}, {L"Size", L"512x768"}, {L"Model", L"sd15"}}},
    {"quoted_piece_with_commas_and_colons",
     L"fox\nSteps: 20, Lora hashes: \"a: 1, b: 2\", Seed: 5", true, L"fox", L"",
     {{L"Steps", L"20"}, {L"Lora hashes", L"\"a: 1, b: 2\""}, {L"Seed", L"5"}}},
    {"only_settings", L"Steps: 20, Sampler: Euler", true, L"", L"", {{L"Steps", L"20"}, {L"Sampler", L"Euler"}}},
    {"no_settings_negative_to_the_end", L"a tree\nNegative prompt: ugly\nmore ugly\n", true, L"a tree",
     L"ugly\nmore ugly", {}},
    {"kept_inner_blank_line", L"\n\nline one\n\nline three\n\nSteps: 1", true, L"line one\n\nline three", L"",
     {{L"Steps", L"1"}}},
    {"indented_settings_line", L"prompt\n   Steps: 3, Seed: 9", true, L"prompt", L"", {{L"Steps", L"3"}, {L"Seed", L"9"}}},
    {"indented_negative_line_is_prompt", L"prompt\n  Negative prompt: no\nSteps: 3", true, L"prompt\nNegative prompt: no",
     L"", {{L"Steps", L"3"}}},
    {"negative_after_settings_not_looked_at", L"p\nSteps: 3\nNegative prompt: late", true, L"p", L"",
     {{L"Steps", L"3"}, {L"Negative prompt", L"late"}}},
    {"crlf", L"a cat\r\nNegative prompt: dog\r\nSteps: 20, Seed: 1\r\n", true, L"a cat", L"dog",
     {{L"Steps", L"20"}, {L"Seed", L"1"}}},
    {"name_twice", L"x\nSteps: 20, Steps: 30", true, L"x", L"", {{L"Steps", L"20"}, {L"Steps", L"30"}}},
    {"two_unnamed_pieces", L"x\nSteps: 2, first, second", true, L"x", L"", {{L"Steps", L"2"}, {L"", L"first"}}},
    {"lines_after_settings", L"x\nSteps: 2\nTemplate: a, b\n\nHires upscaler: none", true, L"x", L"",
     {{L"Steps", L"2"}, {L"Template", L"a, b"}, {L"Hires upscaler", L"none"}}},
    {"negative_continues_until_settings", L"p\nNegative prompt: a\nb\nSteps: 1", true, L"p", L"a\nb", {{L"Steps", L"1"}}},
    {"neither_line", L"just a prompt\nwith two lines", false, L"(kept)", L"(kept)", {}},
};

TEST(NormalizeA1111, Cases) {
  for (const Case& c : kCases) {
    pellcore::ExifInfo info;
    // Seeded so that both outcomes show: a text with neither marker line must leave "(kept)" in
    // place, while a successful parse must overwrite it, with an empty string if the text has no
    // negative prompt.
    info.aiPrompt = L"(kept)";
    info.aiNegative = L"(kept)";
    EXPECT_EQ(pellcore::NormalizeA1111(c.text, info), c.result) << c.name;
    EXPECT_EQ(info.aiPrompt, c.prompt) << c.name;
    EXPECT_EQ(info.aiNegative, c.negative) << c.name;
    EXPECT_EQ(info.aiParams, c.params) << c.name;
    EXPECT_EQ(info.aiDone, c.result) << c.name;
  }
}

// The cap counts "Steps" too: Steps plus K0 to K46 makes 48, so K47 to K59 are dropped.
TEST(NormalizeA1111, SettingsStopAtFortyEight) {
  std::wstring text = L"p\nSteps: 1";
  for (int i = 0; i < 60; ++i) text += L", K" + std::to_wstring(i) + L": v";
  // A later line must not slip past the cap once the settings line has filled it.
  text += L"\nAfter: x";
  pellcore::ExifInfo info;
  ASSERT_TRUE(pellcore::NormalizeA1111(text, info));
  ASSERT_EQ(info.aiParams.size(), 48u);
  EXPECT_EQ(info.aiParams.back().first, L"K46");
}

}  // namespace
