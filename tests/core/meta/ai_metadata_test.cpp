// The AI-generation stages over PNG text chunks written by ImageMagick (tEXt, zTXt for long
// texts) and a chunk writer (iTXt), and over a JPEG user comment written by exiftool.
#include <gtest/gtest.h>

#include "core/meta/AiMetadata.h"
#include "core/meta/LegacyText.h"
#include "core/meta/MetaContainers.h"
#include "core/meta/MetaDump.h"
#include "tests/core/meta/meta_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace metatest;
using Params = std::vector<std::pair<std::wstring, std::wstring>>;
using testsupport::Quote;

// The three-line form: prompt, negative prompt, settings. Several tests below compare against its
// exact text, so a change here must be carried into their expected values.
const char kA1111[] =
    "a cat on a chair\nNegative prompt: blurry, lowres\n"
    "Steps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Size: 512x768, Model: sd15";

// Used under two keywords, its own and "parameters", to show that the JSON content decides the
// generator in the second case.
const char kSwarm[] =
    R"({"sui_image_params":{"prompt":"a lighthouse","negativeprompt":"fog","model":"flux","seed":5,)"
    R"("steps":20,"cfgscale":3.5,"width":1024,"height":768}})";

// One PNG to build and what must be read from it. An empty generator means that no stage may claim
// the record.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> set;  // -set keyword text
  std::vector<Bytes> itxt;                               // chunks added before IEND
  std::wstring generator;
  std::wstring prompt;
  std::wstring negative;
  // Left empty together with a named generator, this means "not compared"; see the check in the
  // test.
  Params params;
  // Keywords in the order the dump lists them, which need not be the order of set: the NovelAI row
  // sets Software first but expects Comment first.
  std::vector<std::wstring> dumpKeywords;
};

// Builds an iTXt chunk by hand, so that the compressed form can be tested without relying on what
// ImageMagick chooses to write.
Bytes ITxt(const std::string& keyword, bool compressed, const std::string& text) {
  Bytes d = B(keyword);
  // In order: the zero that ends the keyword, the compression flag, compression method 0, then the
  // terminators of an empty language tag and an empty translated keyword. Without one of them the
  // text would start at the wrong byte.
  Append(d, Bytes{0, static_cast<uint8_t>(compressed ? 1 : 0), 0, 0, 0});
  Append(d, compressed ? ZlibCompress(B(text)) : B(text));
  return PngChunk("iTXt", d);
}

// Expects a PNG that ends exactly with its IEND chunk; trailing bytes would put the new chunks in
// the wrong place.
Bytes InsertBeforeIend(Bytes png, const std::vector<Bytes>& chunks) {
  // IEND has no data, so it is 12 bytes: 4 for the length, 4 for the type and 4 for the CRC.
  const size_t iend = png.size() - 12;
  // Each insert goes to the same offset and pushes the earlier ones back, so walking the list in
  // reverse leaves the chunks in their given order. The iterator is computed anew each time
  // because an insert can reallocate the vector.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) png.insert(png.begin() + iend, it->begin(), it->end());
  return png;
}

// Rows with several sources pin the precedence: InvokeAI wins over a parameters text that would
// parse on its own, and a Fooocus scheme of "a1111" claims nothing without parameters, so the
// Swarm text is used instead.
std::vector<Case> Cases() {
  std::string longPrompt(3000, 'w');  // long enough for ImageMagick to write zTXt
  std::string longA1111 = longPrompt + "\nSteps: 9, Seed: 3";
  return {
      {"a1111", {{"parameters", kA1111}}, {}, L"A1111", L"a cat on a chair", L"blurry, lowres",
       {{L"Steps", L"20"}, {L"Sampler", L"Euler a"}, {L"CFG scale", L"7"}, {L"Seed", L"1234"}, {L"Size", L"512x768"},
        {L"Model", L"sd15"}},
       {L"parameters"}},
      {"a1111_long_in_ztxt", {{"parameters", longA1111}}, {}, L"A1111", std::wstring(3000, L'w'), L"",
       {{L"Steps", L"9"}, {L"Seed", L"3"}}, {L"parameters"}},
      {"a1111_in_compressed_itxt", {}, {ITxt("parameters", true, kA1111)}, L"A1111", L"a cat on a chair",
       L"blurry, lowres", {}, {L"parameters"}},
      {"invokeai_beats_a1111",
       {{"parameters", kA1111},
        {"invokeai_metadata",
         R"({"positive_prompt":"a fox","negative_prompt":"a dog","model":{"name":"sdxl","key":"k"},)"
         R"("scheduler":"euler","seed":7,"steps":30,"cfg_scale":7.5,"width":512,"height":768.0})"}},
       {}, L"InvokeAI", L"a fox", L"a dog",
       {{L"Model", L"sdxl"}, {L"Sampler", L"euler"}, {L"Seed", L"7"}, {L"Steps", L"30"}, {L"CFG scale", L"7.5"},
        {L"Size", L"512x768"}},
       {L"parameters", L"invokeai_metadata"}},
      {"novelai_description_and_source",
       {{"Software", "NovelAI"},
        {"Comment", R"({"prompt":"","uc":"bad hands","steps":28,"sampler":"k_euler","seed":42,"scale":11})"},
        {"Description", "a castle"},
        {"Source", "NovelAI Diffusion V3"}},
       {}, L"NovelAI", L"a castle", L"bad hands",
       {{L"Sampler", L"k_euler"}, {L"Seed", L"42"}, {L"Steps", L"28"}, {L"CFG scale", L"11"},
        {L"Model", L"NovelAI Diffusion V3"}},
       {L"Comment", L"Description", L"Software", L"Source"}},
      {"fooocus_a1111_without_parameters_claims_nothing",
       {{"fooocus_scheme", "a1111"}, {"sui_image_params", kSwarm}}, {}, L"SwarmUI", L"a lighthouse", L"fog",
       {{L"Model", L"flux"}, {L"Seed", L"5"}, {L"Steps", L"20"}, {L"CFG scale", L"3.5"}, {L"Size", L"1024x768"}},
       {L"fooocus_scheme", L"sui_image_params"}},
      {"fooocus_a1111",
       {{"fooocus_scheme", "a1111"}, {"parameters", "sky\nSteps: 4"}}, {}, L"Fooocus", L"sky", L"", {{L"Steps", L"4"}},
       {L"parameters", L"fooocus_scheme"}},
      {"fooocus_resolution",
       {{"fooocus_scheme", "fooocus"},
        {"Comment",
         R"({"prompt":"p","negative_prompt":"n","base_model":"juggernaut","sampler_name":"dpmpp","scheduler":"karras",)"
         R"j("seed":1,"steps":30,"guidance_scale":4,"resolution":"(1152, 896)"})j"}},
       {}, L"Fooocus", L"p", L"n",
       {{L"Model", L"juggernaut"}, {L"Sampler", L"dpmpp"}, {L"Scheduler", L"karras"}, {L"Seed", L"1"}, {L"Steps", L"30"},
        {L"CFG scale", L"4"}, {L"Size", L"1152x896"}},
       {L"Comment", L"fooocus_scheme"}},
      {"swarm_through_its_slot", {{"sui_image_params", kSwarm}}, {}, L"SwarmUI", L"a lighthouse", L"fog", {},
       {L"sui_image_params"}},
      {"swarm_through_parameters", {{"parameters", kSwarm}}, {}, L"SwarmUI", L"a lighthouse", L"fog", {},
       {L"parameters"}},
      {"comfyui_prompt_graph",
       {{"prompt",
         R"({"3":{"class_type":"KSampler","inputs":{"positive":["6",0],"negative":["7",0],"seed":8}},)"
         R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":"a red fox"}},)"
         R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":"watermark"}}})"}},
       {}, L"ComfyUI", L"a red fox", L"watermark", {{L"Seed", L"8"}}, {L"prompt"}},
      {"no_ai_chunks", {{"Title", "holiday"}}, {}, L"", L"", L"", {}, {}},
  };
}

// Each row goes through the whole path: ImageMagick writes the PNG, the handmade chunks are
// spliced in, and a single parse fills both the record and the dump.
TEST(AiStages, PngTextChunksOfEachGenerator) {
  if (!testsupport::HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  testsupport::TempDir dir;
  for (const Case& c : Cases()) {
    std::string cmd = "/usr/bin/convert -size 4x4 xc:red";
    // Quoted for the shell, since the values hold newlines, spaces and JSON quotes.
    for (const auto& [k, v] : c.set) cmd += " -set " + Quote(k) + " " + Quote(v);
    const auto path = dir / (std::string(c.name) + ".png");
    // Standard error is merged into the output so that a failed conversion shows its message in
    // the assertion below.
    const auto r = testsupport::Run(cmd + " " + Quote(path.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes png = InsertBeforeIend(testsupport::ReadBytes(path), c.itxt);
    pellcore::ExifInfo info;
    pellcore::MetaDump dump;
    ASSERT_TRUE(pellcore::ParsePngContainer(png.data(), png.size(), info, &dump)) << c.name;
    EXPECT_EQ(info.aiGenerator, c.generator) << c.name;
    EXPECT_EQ(info.aiPrompt, c.prompt) << c.name;
    EXPECT_EQ(info.aiNegative, c.negative) << c.name;
    // Parameters are skipped only for rows that name a generator but list none, such as the two
    // plain Swarm rows. With no generator the list must really be empty.
    if (!c.params.empty() || c.generator.empty()) { EXPECT_EQ(info.aiParams, c.params) << c.name; }
    EXPECT_EQ(info.aiDone, !c.generator.empty()) << c.name;
    // Only the keywords are compared here; the texts of the dump rows are checked in the tests
    // below.
    std::vector<std::wstring> keywords;
    for (const auto& row : dump.ai) keywords.push_back(row.first);
    EXPECT_EQ(keywords, c.dumpKeywords) << c.name;
  }
}

// The record and the dump are filled independently: a set aiDone protects the record, yet the
// chunk must still appear in the dump.
TEST(AiStages, AClaimedRecordIsLeftAloneAndOnlyListed) {
  pellcore::AiChunks chunks;
  chunks.slots[pellcore::kAiParameters] = kA1111;
  pellcore::ExifInfo info;
  // Stands for a stage that ran earlier and claimed the record; the parameters text would
  // otherwise be parsed as A1111.
  info.aiDone = true;
  info.aiGenerator = L"earlier";
  pellcore::MetaDump dump;
  pellcore::FinishPngAi(chunks, info, &dump);
  EXPECT_EQ(info.aiGenerator, L"earlier");
  // Not even the raw text may be stored in a record that is already claimed.
  EXPECT_TRUE(info.aiRaw.empty());
  ASSERT_EQ(dump.ai.size(), 1u);
  EXPECT_EQ(dump.ai[0].second, L"a cat on a chair\nNegative prompt: blurry, lowres\nSteps: 20, Sampler: Euler a, CFG scale: 7, "
                               L"Seed: 1234, Size: 512x768, Model: sd15");
}

// The input is 2,097,152 characters; the first 1,048,576 stay, and the truncation note comes on
// top of that limit rather than being counted within it.
TEST(AiStages, DumpTextsAreCutAtOneMebibyte) {
  pellcore::AiChunks chunks;
  chunks.slots[pellcore::kAiWorkflow] = std::string(2u << 20, 'w');
  pellcore::ExifInfo info;
  pellcore::MetaDump dump;
  pellcore::FinishPngAi(chunks, info, &dump);
  ASSERT_EQ(dump.ai.size(), 1u);
  EXPECT_EQ(dump.ai[0].second, std::wstring(1u << 20, L'w') + L"\n\u2026 (truncated)");
}

// P0 to P47 fill the 48 places, so P48 and P49 are dropped without disturbing the entries already
// stored.
TEST(AiParams, FortyEightAtMostAndTheFirstValueOfANameWins) {
  pellcore::ExifInfo info;
  for (int i = 0; i < 50; ++i) pellcore::AiAddParam(info, L"P" + std::to_wstring(i), L"v");
  // Neither this repeat of P0 nor the empty value after it may change the list: P0 still holds "v"
  // and the last entry is still P47.
  pellcore::AiAddParam(info, L"P0", L"second");
  pellcore::AiAddParam(info, L"Empty", L"");
  ASSERT_EQ(info.aiParams.size(), 48u);
  EXPECT_EQ(info.aiParams[0].second, L"v");
  EXPECT_EQ(info.aiParams.back().first, L"P47");
}

// Tests both sides of the length limit with the same JSON, so that only the size differs.
TEST(AiJsonLimits, FourMebibytesParsedOneByteMoreNot) {
  std::string json = R"({"sui_image_params":{"prompt":"edge","pad":")";
  const std::string tail = R"("}})";
  // The padding is whatever the opening and the three closing bytes leave free, which makes the
  // total exactly the limit.
  json += std::string(pellcore::kAiTextLimit - json.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(json.size(), pellcore::kAiTextLimit);
  pellcore::ExifInfo exact;
  EXPECT_TRUE(pellcore::NormalizeSwarm(json, exact));
  EXPECT_EQ(exact.aiPrompt, L"edge");
  // The extra byte goes inside the pad string, ahead of the closing quote. The JSON stays valid,
  // so a refusal can only come from its length.
  json.insert(json.size() - tail.size(), "x");
  pellcore::ExifInfo over;
  EXPECT_FALSE(pellcore::NormalizeSwarm(json, over));
  // A refused text must leave no partial result behind.
  EXPECT_TRUE(over.aiPrompt.empty());
}

// The same text arrives through EXIF instead of a PNG chunk and must end up in the same fields.
TEST(AiStages, JpegUserCommentWithParametersBecomesA1111) {
  if (!testsupport::HaveTool("exiftool") || !testsupport::HaveTool("cjpeg")) GTEST_SKIP() << "tools missing";
  testsupport::TempDir dir;
  const auto path = dir / "ai.jpg";
  const auto r = testsupport::Run("/usr/bin/convert -size 8x8 xc:blue " + Quote(path.string()) +
                                  " && exiftool -q -overwrite_original -UserComment=" + Quote(kA1111) + " " +
                                  Quote(path.string()) + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const Bytes jpeg = testsupport::ReadBytes(path);
  pellcore::ExifInfo info;
  ASSERT_TRUE(pellcore::ParseExifFull(jpeg.data(), jpeg.size(), nullptr, info));
  // The text moves out of the ordinary comment: aiRaw holds it unchanged, and comment stays empty
  // so that it isn't shown twice.
  EXPECT_EQ(info.aiRaw, pellcore::AcpOrUtf8ToWide(kA1111));
  EXPECT_EQ(info.comment, L"");
  EXPECT_EQ(info.aiGenerator, L"A1111");
  EXPECT_EQ(info.aiPrompt, L"a cat on a chair");
  pellcore::MetaDump dump;
  // The dump is a separate parse of the same bytes. It lists the user comment as "parameters", the
  // keyword a PNG would have used.
  ASSERT_TRUE(pellcore::ParseMetaDump(jpeg.data(), jpeg.size(), L"jpg", dump));
  ASSERT_EQ(dump.ai.size(), 1u);
  EXPECT_EQ(dump.ai[0].first, L"parameters");
}

}  // namespace
