/*
 * Turns the text chunks of a PNG, or the comment text of other images, into one record of
 * generator, prompts and parameters in ExifInfo. FinishPngAi tries the readers one after another
 * until one sets aiDone; FinishNonPngAi knows only the A1111 text form. The JSON readers parse a
 * slot, collect parameters through AiAddParam and finish with AiClaim, which has to come last
 * because it also looks at the collected parameters. It refuses only when there are none, so a
 * JSON reader that fails here leaves no parameters to the next one.
 */
#include "core/meta/AiMetadata.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "core/meta/AiJson.h"
#include "core/meta/LegacyText.h"
#include "core/meta/MetaDump.h"
#include "core/meta/TiffDirectories.h"

namespace pellcore {
namespace {

constexpr size_t kDumpTextLimit = 1048576;

// The view borrows from c and holds only as long as the chunks live unchanged.
std::string_view Slot(const AiChunks& c, AiSlot s) { return c.slots[s]; }

std::wstring Text(std::string_view bytes) { return AcpOrUtf8ToWide(bytes); }

bool NovelAi(const AiChunks& c, ExifInfo& info) {
  if (!Slot(c, kAiSoftware).starts_with("NovelAI")) return false;
  std::wstring prompt, negative;
  // The Software text alone selects this reader. A Comment that does not parse is no object, so
  // the prompt then comes from Description.
  const Json j = ParseAiJson(Slot(c, kAiComment));
  if (j.is_object()) {
    prompt = JsonPick(j, {"prompt"});
    negative = JsonPick(j, {"uc"});
    AiAddParam(info, L"Sampler", JsonPick(j, {"sampler"}));
    AiAddParam(info, L"Seed", JsonPick(j, {"seed"}));
    AiAddParam(info, L"Steps", JsonPick(j, {"steps"}));
    AiAddParam(info, L"CFG scale", JsonPick(j, {"scale"}));
    AiAddSize(info, j);
  }
  if (prompt.empty()) prompt = Text(Slot(c, kAiDescription));
  if (!Slot(c, kAiSource).empty()) AiAddParam(info, L"Model", Text(Slot(c, kAiSource)));
  return AiClaim(info, L"NovelAI", std::move(prompt), std::move(negative));
}

bool InvokeAi(const AiChunks& c, ExifInfo& info) {
  const Json j = ParseAiJson(Slot(c, kAiInvokeMetadata));
  if (!j.is_object()) return false;
  const std::wstring prompt = JsonPick(j, {"positive_prompt", "prompt"});
  const std::wstring negative = JsonPick(j, {"negative_prompt"});
  // The model may be an object with a name inside or a plain value; a null gives an empty text,
  // which AiAddParam ignores.
  if (auto m = j.find("model"); m != j.end())
    AiAddParam(info, L"Model", m->is_object() ? JsonPick(*m, {"name", "model_name", "key"}) : JsonToW(*m));
  AiAddParam(info, L"Sampler", JsonPick(j, {"scheduler", "sampler"}));
  AiAddParam(info, L"Seed", JsonPick(j, {"seed"}));
  AiAddParam(info, L"Steps", JsonPick(j, {"steps"}));
  AiAddParam(info, L"CFG scale", JsonPick(j, {"cfg_scale"}));
  AiAddSize(info, j);
  return AiClaim(info, L"InvokeAI", prompt, negative);
}

bool OlderInvokeAi(const AiChunks& c, ExifInfo& info) {
  const Json root = ParseAiJson(Slot(c, kAiSdMetadata));
  if (!root.is_object()) return false;
  auto image = root.find("image");
  // Prompt and sampling settings sit under "image" when that is an object, otherwise at the top
  // level; the model is read from the root in both cases.
  const Json& node = image != root.end() && image->is_object() ? *image : root;
  std::wstring prompt;
  if (auto p = node.find("prompt"); p != node.end()) {
    // For a list of prompt objects only the first entry is used. A list of anything else ends in
    // JsonToW and gives an empty prompt.
    if (p->is_array() && !p->empty() && (*p)[0].is_object())
      prompt = JsonPick((*p)[0], {"prompt"});
    else
      prompt = JsonToW(*p);
  }
  AiAddParam(info, L"Model", JsonPick(root, {"model_weights", "model"}));
  AiAddParam(info, L"Sampler", JsonPick(node, {"sampler"}));
  AiAddParam(info, L"Seed", JsonPick(node, {"seed"}));
  AiAddParam(info, L"Steps", JsonPick(node, {"steps"}));
  AiAddParam(info, L"CFG scale", JsonPick(node, {"cfg_scale"}));
  AiAddSize(info, node);
  return AiClaim(info, L"InvokeAI", std::move(prompt), L"");
}

// The first two runs of decimal digits (at most 6 kept each) of a resolution text.
bool ResolutionSize(const std::wstring& text, std::wstring& width, std::wstring& height) {
  std::wstring runs[2];
  int found = 0;
  for (size_t i = 0; i < text.size() && found < 2;) {
    if (text[i] < L'0' || text[i] > L'9') {
      ++i;
      continue;
    }
    // The whole run is consumed even after 6 digits are kept, so the surplus cannot pass for the
    // second number: "12345678x9" gives 123456 and 9, "(1152, 896)" gives 1152 and 896.
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
      if (runs[found].size() < 6) runs[found].push_back(text[i]);
      ++i;
    }
    ++found;
  }
  if (found < 2) return false;
  width = runs[0];
  height = runs[1];
  return true;
}

bool Fooocus(const AiChunks& c, ExifInfo& info) {
  const std::string_view scheme = Slot(c, kAiFooocusScheme);
  if (scheme.empty()) return false;
  // The scheme decides where the data is: A1111 text in "parameters", or else JSON in "Comment".
  if (scheme.starts_with("a1111")) {
    if (Slot(c, kAiParameters).empty()) return false;
    info.aiRaw = Text(Slot(c, kAiParameters));
    if (!NormalizeA1111(info.aiRaw, info)) return false;
    info.aiGenerator = L"Fooocus";
    return true;
  }
  const Json j = ParseAiJson(Slot(c, kAiComment));
  if (!j.is_object()) return false;
  const std::wstring prompt = JsonPick(j, {"prompt"});
  const std::wstring negative = JsonPick(j, {"negative_prompt"});
  AiAddParam(info, L"Model", JsonPick(j, {"base_model", "base_model_name"}));
  AiAddParam(info, L"Sampler", JsonPick(j, {"sampler_name", "sampler"}));
  AiAddParam(info, L"Scheduler", JsonPick(j, {"scheduler_name", "scheduler"}));
  AiAddParam(info, L"Seed", JsonPick(j, {"seed"}));
  AiAddParam(info, L"Steps", JsonPick(j, {"steps"}));
  AiAddParam(info, L"CFG scale", JsonPick(j, {"guidance_scale", "cfg"}));
  const std::wstring resolution = JsonPick(j, {"resolution"});
  // width and height are consulted only when there is no resolution text; one without two numbers
  // adds no Size.
  if (!resolution.empty()) {
    std::wstring w, h;
    if (ResolutionSize(resolution, w, h)) AiAddParam(info, L"Size", w + L"x" + h);
  } else {
    AiAddSize(info, j);
  }
  return AiClaim(info, L"Fooocus", prompt, negative);
}

bool Swarm(const AiChunks& c, ExifInfo& info) {
  if (!Slot(c, kAiSuiImageParams).empty() && NormalizeSwarm(Slot(c, kAiSuiImageParams), info)) return true;
  const std::string_view params = Slot(c, kAiParameters);
  // The substring test spares ordinary A1111 text, which shares this slot, a JSON parse.
  return params.size() >= 16 && params.find("sui_image_params") != std::string_view::npos &&
         NormalizeSwarm(params, info);
}

bool A1111(const AiChunks& c, ExifInfo& info) {
  if (Slot(c, kAiParameters).empty()) return false;
  info.aiRaw = Text(Slot(c, kAiParameters));
  if (!NormalizeA1111(info.aiRaw, info)) return false;
  info.aiGenerator = L"A1111";
  return true;
}

void DumpRows(const AiChunks& c, MetaDump& dump) {
  for (size_t i = 0; i < kAiSlotCount; ++i) {
    const std::string& slot = c.slots[i];
    if (slot.empty()) continue;
    // The limit counts bytes before conversion, so the slot's size, not the length of the wide
    // text, tells whether the row was cut.
    std::wstring text = Text(std::string_view(slot).substr(0, kDumpTextLimit));
    if (text.empty()) continue;
    if (slot.size() > kDumpTextLimit) text += L"\n\u2026 (truncated)";
    dump.ai.emplace_back(std::wstring(kAiKeywords[i].begin(), kAiKeywords[i].end()), std::move(text));
  }
}

}  // namespace

// The position in this table is the slot number: AiSlotOfKeyword returns it and DumpRows labels
// slots by it, so the order must match AiSlot.
const std::array<std::string_view, kAiSlotCount> kAiKeywords = {
    "parameters", "prompt",           "workflow",     "Comment",        "Description",      "Software",
    "Source",     "invokeai_metadata", "sd-metadata", "fooocus_scheme", "sui_image_params"};

// The match is exact and case-sensitive. An unknown keyword gives kAiSlotCount, which is no valid
// index and must be tested before use.
size_t AiSlotOfKeyword(std::string_view keyword) {
  for (size_t i = 0; i < kAiSlotCount; ++i)
    if (kAiKeywords[i] == keyword) return i;
  return kAiSlotCount;
}

// Appends to out, and text already there counts towards the limit. On damaged or truncated data
// the steps inflated before the error are kept.
void InflateBounded(const uint8_t* bytes, size_t size, std::string& out) {
  if (!bytes || size == 0) return;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return;
  zs.next_in = const_cast<Bytef*>(bytes);
  zs.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
  constexpr size_t kStep = 65536;
  std::string step(kStep, '\0');
  // Tested before each step, so the last one may overshoot the limit by up to 65535 bytes; the
  // resize at the end cuts that off.
  while (out.size() <= kAiTextLimit - 1) {
    zs.next_out = reinterpret_cast<Bytef*>(step.data());
    zs.avail_out = static_cast<uInt>(kStep);
    const int r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;  // this step's bytes are dropped
    const size_t made = kStep - zs.avail_out;
    out.append(step.data(), made);
    if (r == Z_STREAM_END || made == 0) break;
  }
  inflateEnd(&zs);
  if (out.size() > kAiTextLimit) out.resize(kAiTextLimit);
}

// The first value for a name wins, the unnamed one included. Empty values are ignored, so callers
// can pass a JsonPick result untested.
void AiAddParam(ExifInfo& info, const std::wstring& name, const std::wstring& value) {
  if (value.empty() || info.aiParams.size() >= kAiMaxParams) return;
  for (const auto& p : info.aiParams)
    if (p.first == name) return;
  info.aiParams.emplace_back(name, value);
}

// Line ends are stripped only at the back, which removes the carriage return left when CRLF text
// is split at line feeds.
std::wstring AiTrim(std::wstring_view t) {
  size_t b = 0, e = t.size();
  while (b < e && (t[b] == L' ' || t[b] == L'\t')) ++b;
  while (e > b && (t[e - 1] == L' ' || t[e - 1] == L'\t' || t[e - 1] == L'\n' || t[e - 1] == L'\r')) --e;
  return std::wstring(t.substr(b, e - b));
}

Json ParseAiJson(std::string_view text) {
  if (text.empty() || text.size() > kAiTextLimit) return Json(Json::value_t::discarded);
  // The flags turn exceptions off and reject comments; a failed parse gives a discarded value, for
  // which is_object() is false.
  return Json::parse(text.begin(), text.end(), nullptr, false, false);
}

std::wstring JsonToW(const Json& v) {
  if (v.is_string()) return AcpOrUtf8ToWide(v.get_ref<const std::string&>());
  // Must come before the signed test, which is true for unsigned numbers as well:
  // 18446744073709551615 would otherwise print as -1.
  if (v.is_number_unsigned()) return Fmt(L"%llu", static_cast<unsigned long long>(v.get<uint64_t>()));
  if (v.is_number_integer()) return Fmt(L"%lld", static_cast<long long>(v.get<int64_t>()));
  if (v.is_boolean()) return v.get<bool>() ? L"true" : L"false";
  if (v.is_number_float()) return TrimZeros(v.get<double>());
  return {};
}

std::wstring JsonPick(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return {};
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    std::wstring text = JsonToW(*it);
    // A key whose value is null, empty or a container does not end the search: with "sampler_name"
    // null and "sampler" "euler", the result is "euler".
    if (!text.empty()) return text;
  }
  return {};
}

void AiAddSize(ExifInfo& info, const Json& object) {
  if (!object.is_object()) return;
  auto w = object.find("width"), h = object.find("height");
  // Both sides must be JSON numbers; 1024 and 768 give "1024x768", while numbers stored as strings
  // add nothing.
  if (w == object.end() || h == object.end() || !w->is_number() || !h->is_number()) return;
  AiAddParam(info, L"Size", JsonToW(*w) + L"x" + JsonToW(*h));
}

bool AiClaim(ExifInfo& info, const wchar_t* generator, std::wstring prompt, std::wstring negative) {
  // Parameters alone are enough for a claim, even with both prompts empty.
  if (prompt.empty() && negative.empty() && info.aiParams.empty()) return false;
  info.aiGenerator = generator;
  info.aiPrompt = std::move(prompt);
  info.aiNegative = std::move(negative);
  info.aiDone = true;
  return true;
}

bool NormalizeSwarm(std::string_view text, ExifInfo& info) {
  const Json root = ParseAiJson(text);
  if (!root.is_object()) return false;
  auto inner = root.find("sui_image_params");
  // The settings may be wrapped in "sui_image_params" or be the root object itself.
  const Json& j = inner != root.end() && inner->is_object() ? *inner : root;
  const std::wstring prompt = JsonPick(j, {"prompt"});
  const std::wstring negative = JsonPick(j, {"negativeprompt", "negative_prompt"});
  AiAddParam(info, L"Model", JsonPick(j, {"model"}));
  AiAddParam(info, L"Sampler", JsonPick(j, {"sampler", "comfyuisampler"}));
  AiAddParam(info, L"Scheduler", JsonPick(j, {"scheduler", "comfyuischeduler"}));
  AiAddParam(info, L"Seed", JsonPick(j, {"seed"}));
  AiAddParam(info, L"Steps", JsonPick(j, {"steps"}));
  AiAddParam(info, L"CFG scale", JsonPick(j, {"cfgscale", "cfg_scale"}));
  AiAddSize(info, j);
  return AiClaim(info, L"SwarmUI", prompt, negative);
}

void FinishPngAi(const AiChunks& c, ExifInfo& info, MetaDump* dump) {
  const bool any = std::any_of(c.slots.begin(), c.slots.end(), [](const std::string& s) { return !s.empty(); });
  if (any) {
    // The order matters where readers share a slot: NovelAi and Fooocus both read "Comment", and
    // Swarm must see "parameters" before A1111. If aiDone is already set on entry, no reader runs.
    if (!info.aiDone) NovelAi(c, info);
    if (!info.aiDone) InvokeAi(c, info);
    if (!info.aiDone) OlderInvokeAi(c, info);
    if (!info.aiDone) Fooocus(c, info);
    if (!info.aiDone) Swarm(c, info);
    if (!info.aiDone && (!c.slots[kAiPrompt].empty() || !c.slots[kAiWorkflow].empty()))
      NormalizeComfy(c.slots[kAiPrompt], c.slots[kAiWorkflow], info);
    if (!info.aiDone) A1111(c, info);
  }
  // The dump does not depend on a claim, so chunks that no reader understood are listed too.
  if (dump) DumpRows(c, *dump);
}

void FinishNonPngAi(ExifInfo& info) {
  // The comment is taken over only when no raw text was stored before, and only if it contains one
  // of the two markers.
  if (info.aiRaw.empty() && (info.comment.find(L"Steps:") != std::wstring::npos ||
                             info.comment.find(L"Negative prompt:") != std::wstring::npos)) {
    info.aiRaw = std::move(info.comment);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    info.comment.clear();
  }
  if (!info.aiRaw.empty() && !info.aiDone && NormalizeA1111(info.aiRaw, info)) info.aiGenerator = L"A1111";
}

}  // namespace pellcore
