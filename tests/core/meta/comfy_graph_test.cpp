// ComfyUI prompt graphs and workflows, including a hostile self-linked graph.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/meta/AiMetadata.h"

namespace {

using nlohmann::json;
using Params = std::vector<std::pair<std::wstring, std::wstring>>;

json Encoder(const std::string& text) { return {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", text}}}}; }
// A link is an array of the source node's id and its output index; the tests use output 0
// throughout.
json Link(const std::string& id) { return json::array({id, 0}); }

// Drops the return value of NormalizeComfy, so callers judge success by the record, for example by
// aiDone.
pellcore::ExifInfo Read(const json& prompt, const json& workflow = nullptr) {
  pellcore::ExifInfo info;
  // A null JSON value would dump as the text "null"; it is passed as an empty string instead,
  // meaning that the chunk is absent.
  const std::string p = prompt.is_null() ? "" : prompt.dump(), w = workflow.is_null() ? "" : workflow.dump();
  pellcore::NormalizeComfy(p, w, info);
  return info;
}

// The expected order is fixed by the reader: sampler settings first, then model, then size. Whole
// numbers lose their fraction, so a denoise of 1.0 reads "1" while a cfg of 7.5 stays.
TEST(ComfyGraph, SamplerLinksLoadersAndLatentSize) {
  json g;
  g["3"] = {{"class_type", "KSampler"},
            {"inputs",
             {{"positive", Link("6")}, {"negative", Link("7")}, {"seed", 42}, {"steps", 20}, {"cfg", 7.5},
              {"sampler_name", "euler"}, {"scheduler", "normal"}, {"denoise", 1.0}}}};
  g["6"] = Encoder("a red fox");
  // An encoder with empty text is a valid negative prompt and gives an empty string.
  g["7"] = Encoder("");
  g["4"] = {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "four.safetensors"}}}};
  // The JSON type sorts object keys as text, so "10" comes before "4" in the dumped graph. The
  // first loader in that order gives the model, hence ten.safetensors although node 4 is assigned
  // first.
  g["10"] = {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "ten.safetensors"}}}};
  g["5"] = {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 832}, {"height", 1216}, {"batch_size", 1}}}};
  const pellcore::ExifInfo info = Read(g);
  EXPECT_EQ(info.aiGenerator, L"ComfyUI");
  EXPECT_EQ(info.aiPrompt, L"a red fox");
  EXPECT_EQ(info.aiNegative, L"");
  EXPECT_EQ(info.aiParams, (Params{{L"Sampler", L"euler"}, {L"Scheduler", L"normal"}, {L"Seed", L"42"}, {L"Steps", L"20"},
                                   {L"CFG scale", L"7.5"}, {L"Denoise", L"1"}, {L"Model", L"ten.safetensors"},
                                   {L"Size", L"832x1216"}}));
}

TEST(ComfyGraph, ConditioningOneComesFirstAndAdvancedSamplerGivesNoiseSeed) {
  json g;
  g["1"] = {{"class_type", "KSamplerAdvanced"}, {"inputs", {{"positive", Link("2")}, {"noise_seed", 99}}}};
  // Both inputs lead to text, but the prompt is only "first": the branches are not joined.
  g["2"] = {{"class_type", "ConditioningCombine"},
            {"inputs", {{"conditioning_2", Link("4")}, {"conditioning_1", Link("3")}}}};
  g["3"] = Encoder("first");
  g["4"] = Encoder("second");
  const pellcore::ExifInfo info = Read(g);
  EXPECT_EQ(info.aiPrompt, L"first");
  EXPECT_EQ(info.aiParams, (Params{{L"Seed", L"99"}}));
}

// A chain sampler -> n1 -> ... -> nK where only nK holds the text.
json Chain(int k) {
  // Needs k of at least 1. With k = 1 the loop adds nothing and n1 is the encoder itself.
  json g;
  g["0"] = {{"class_type", "KSampler"}, {"inputs", {{"positive", Link("n1")}}}};
  for (int i = 1; i < k; ++i)
    g["n" + std::to_string(i)] = {{"class_type", "Reroute"}, {"inputs", {{"conditioning", Link("n" + std::to_string(i + 1))}}}};
  g["n" + std::to_string(k)] = Encoder("deep");
  return g;
}

// Pins the depth bound from both sides. In Chain(5) the text sits in n5, the fifth node after the
// sampler; in Chain(6) it is one link further and the prompt stays empty.
TEST(ComfyGraph, TheFifthNodeAlongTheLinksIsFoundTheSixthIsNot) {
  EXPECT_EQ(Read(Chain(5)).aiPrompt, L"deep");
  EXPECT_EQ(Read(Chain(6)).aiPrompt, L"");
}

// Node 1 is not taken for a sampler, so its link to "from graph" is never followed and the
// workflow supplies everything. There the first two non-empty encoder texts become prompt and
// negative; the empty one is skipped and the third ignored.
TEST(ComfyGraph, WorkflowWhenTheGraphGivesNothing) {
  json g;
  g["1"] = {{"class_type", 7}, {"inputs", {{"positive", Link("2")}}}};  // a number is no class
  g["2"] = Encoder("from graph");
  json wf = {{"nodes",
              json::array({{{"type", "CLIPTextEncode"}, {"widgets_values", {"positive words"}}},
                           {{"type", "CLIPTextEncode"}, {"widgets_values", {""}}},
                           {{"type", "CLIPTextEncode"}, {"widgets_values", {"negative words"}}},
                           {{"type", "CLIPTextEncode"}, {"widgets_values", {"third"}}},
                           {{"type", "CheckpointLoaderSimple"}, {"widgets_values", {"model.ckpt"}}},
                           {{"type", "KSampler"}, {"widgets_values", {1234, "randomize", 25, 6.5, "dpmpp_2m", "karras", 1}}},
                           {{"type", "Note"}}})}};
  const pellcore::ExifInfo info = Read(g, wf);
  EXPECT_EQ(info.aiGenerator, L"ComfyUI");
  EXPECT_EQ(info.aiPrompt, L"positive words");
  EXPECT_EQ(info.aiNegative, L"negative words");
  EXPECT_EQ(info.aiParams, (Params{{L"Model", L"model.ckpt"}, {L"Seed", L"1234"}, {L"Steps", L"25"}, {L"CFG scale", L"6.5"},
                                   {L"Sampler", L"dpmpp_2m"}, {L"Scheduler", L"karras"}}));
  // Two empty objects are valid JSON but hold nothing to use, so the record must remain unclaimed.
  EXPECT_FALSE(Read(json::object(), json::object()).aiDone);
}

// One node linking to itself through 100,000 conditioning inputs: without a bound the
// resolution visits 100,000^5 links and never ends (this case runs under the ctest time-out).
TEST(ComfyGraph, SelfLinkedGraphEndsAtOnce) {
  std::string text = R"({"1":{"class_type":"KSampler","inputs":{"positive":["1",0])";
  // Each link adds at most 29 bytes, so the whole text stays under 2.9 million bytes.
  for (int i = 0; i < 100000; ++i) text += ",\"conditioning_" + std::to_string(i) + "\":[\"1\",0]";
  text += R"(}},"2":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"m"}}})";
  // Keeps the length limit from ending the case early; the graph has to be parsed and walked.
  ASSERT_LE(text.size(), pellcore::kAiTextLimit);
  pellcore::ExifInfo info;
  ASSERT_TRUE(pellcore::NormalizeComfy(text, "", info));
  EXPECT_EQ(info.aiPrompt, L"");
  // The loader is still read after the walk finds no text, so a bounded search doesn't discard the
  // rest of the graph.
  EXPECT_EQ(info.aiParams, (Params{{L"Model", L"m"}}));
}

}  // namespace
