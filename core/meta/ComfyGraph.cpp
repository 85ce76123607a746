// ComfyUI metadata: the executed prompt graph (sampler node, its linked text encoders,
// loaders and latent size), else the editor's workflow read by widget position.
#include <map>
#include <utility>

#include "core/meta/AiJson.h"
#include "core/meta/AiMetadata.h"

namespace pellcore {
namespace {

// Text refuses a value at depth 5, so a prompt is followed through five nodes at most, at depths 0
// to 4. A string held directly by the fifth node is still read; a link leaving it is not followed.
constexpr int kMaxDepth = 5;
// Link steps one graph may cost in all. With the results kept per (node, depth) below, no
// graph needs more than its links times the depth; a hostile one stops here.
constexpr int kVisitBudget = 10000;

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

std::string ClassType(const Json& node) {
  auto c = node.find("class_type");
  return c != node.end() && c->is_string() ? c->get<std::string>() : std::string();
}

// A link is an array that starts with the id of the source node as a string, as in ["6", 0]. The
// output index after it is not looked at.
bool IsLink(const Json& v) { return v.is_array() && !v.empty() && v[0].is_string(); }

// Turns a sampler input into prompt text by following links backwards through the graph. It keeps
// a reference to the graph, and the memo is keyed by node address, so the graph must outlive the
// resolver and stay unchanged. One budget covers both the positive and the negative lookup.
class Resolver {
 public:
  explicit Resolver(const Json& graph) : graph_(graph) {}

  std::wstring Text(const Json& value, int depth) {
    if (depth >= kMaxDepth) return {};
    if (value.is_string()) return JsonToW(value);
    if (!IsLink(value)) return {};
    auto node = graph_.find(value[0].get_ref<const std::string&>());
    if (node == graph_.end()) return {};
    // Depth belongs to the key because the cutoff can shorten the result: a node reached at depth
    // 4 may give nothing where the same node at depth 1 gives text.
    const auto key = std::make_pair(&*node, depth);
    if (auto done = memo_.find(key); done != memo_.end()) return done->second;
    if (--budget_ < 0) return {};
    // The result is stored only after the node is finished, so a cycle is not stopped by the memo
    // but by the growing depth. A node linked to itself runs at depths 0 to 4 and the next call
    // returns empty.
    std::wstring text = NodeText(*node, depth + 1);
    memo_.emplace(key, text);
    return text;
  }

 private:
  // Tries the known text inputs in the listed order, then conditioning inputs, which lead through
  // nodes that only pass an encoder's result along. The depth given here is already the one for
  // the node's own links.
  std::wstring NodeText(const Json& node, int depth) {
    if (!node.is_object()) return {};
    auto inputs = node.find("inputs");
    if (inputs == node.end() || !inputs->is_object()) return {};
    for (const char* name : {"text", "text_g", "text_l", "wildcard_text", "populated_text"}) {
      auto in = inputs->find(name);
      if (in == inputs->end()) continue;
      // A literal string ends the search even when it is empty, whereas a link that resolves to
      // nothing lets the next name have its turn.
      if (in->is_string()) return JsonToW(*in);
      if (in->is_array()) {
        std::wstring t = Text(*in, depth);
        if (!t.empty()) return t;
      }
    }
    for (auto it = inputs->begin(); it != inputs->end(); ++it) {
      const std::string& name = it.key();
      if (!IsLink(*it) || !(Contains(name, "conditioning") || name == "positive" || name == "negative")) continue;
      std::wstring t = Text(*it, depth);
      if (!t.empty()) return t;
    }
    return {};
  }

  const Json& graph_;
  std::map<std::pair<const Json*, int>, std::wstring> memo_;
  int budget_ = kVisitBudget;
};

// Reads the settings from one sampler node and the model and size from loader nodes anywhere in
// the graph, then leaves the claim to AiClaim.
bool FromGraph(std::string_view text, ExifInfo& info) {
  const Json graph = ParseAiJson(text);
  if (!graph.is_object() || graph.empty()) return false;
  const Json* chosen = nullptr;
  const Json* first = nullptr;
  for (auto it = graph.begin(); it != graph.end(); ++it) {
    if (!it->is_object()) continue;
    const std::string type = ClassType(*it);
    if (!Contains(type, "KSampler") && type != "SamplerCustom" && type != "SamplerCustomAdvanced") continue;
    auto inputs = it->find("inputs");
    if (inputs == it->end() || !inputs->is_object()) continue;
    if (!first) first = &*inputs;
    // The first sampler with a "positive" input wins and ends the scan. Otherwise the first
    // matching node with inputs is used, which can supply settings while both prompts stay empty.
    // The substring test also lets in types such as KSamplerAdvanced and KSamplerSelect.
    if (inputs->contains("positive")) {
      chosen = &*inputs;
      break;
    }
  }
  if (!chosen) chosen = first;
  std::wstring prompt, negative;
  if (chosen) {
    Resolver resolver(graph);
    if (auto p = chosen->find("positive"); p != chosen->end()) prompt = resolver.Text(*p, 0);
    if (auto n = chosen->find("negative"); n != chosen->end()) negative = resolver.Text(*n, 0);
    AiAddParam(info, L"Sampler", JsonPick(*chosen, {"sampler_name"}));
    AiAddParam(info, L"Scheduler", JsonPick(*chosen, {"scheduler"}));
    // KSamplerAdvanced names its seed input noise_seed, hence the second name.
    AiAddParam(info, L"Seed", JsonPick(*chosen, {"seed", "noise_seed"}));
    AiAddParam(info, L"Steps", JsonPick(*chosen, {"steps"}));
    AiAddParam(info, L"CFG scale", JsonPick(*chosen, {"cfg"}));
    AiAddParam(info, L"Denoise", JsonPick(*chosen, {"denoise"}));
  }
  // This pass does not check that a loader is linked to the chosen sampler. With several loaders
  // the first non-empty name in iteration order stays, because AiAddParam keeps the first value.
  for (auto it = graph.begin(); it != graph.end(); ++it) {
    if (!it->is_object()) continue;
    auto inputs = it->find("inputs");
    if (inputs == it->end() || !inputs->is_object()) continue;
    const std::string type = ClassType(*it);
    if (Contains(type, "CheckpointLoader"))
      AiAddParam(info, L"Model", JsonPick(*inputs, {"ckpt_name"}));
    else if (Contains(type, "UNETLoader") || Contains(type, "UnetLoader"))
      AiAddParam(info, L"Model", JsonPick(*inputs, {"unet_name"}));
    else if (Contains(type, "EmptyLatentImage") || Contains(type, "EmptySD3LatentImage"))
      AiAddSize(info, *inputs);
  }
  return AiClaim(info, L"ComfyUI", std::move(prompt), std::move(negative));
}

// Follows no links: the first non-empty CLIPTextEncode text in node order becomes the prompt and
// the second the negative prompt. Any later ones are ignored.
bool FromWorkflow(std::string_view text, ExifInfo& info) {
  const Json root = ParseAiJson(text);
  if (!root.is_object()) return false;
  auto nodes = root.find("nodes");
  if (nodes == root.end() || !nodes->is_array()) return false;
  std::wstring texts[2];
  int collected = 0;
  for (const Json& node : *nodes) {
    if (!node.is_object()) continue;
    auto t = node.find("type");
    const std::string type = t != node.end() && t->is_string() ? t->get<std::string>() : std::string();
    auto w = node.find("widgets_values");
    if (w == node.end() || !w->is_array() || w->empty()) continue;
    const Json& values = *w;
    if (Contains(type, "CLIPTextEncode")) {
      if (values[0].is_string() && collected < 2) {
        std::wstring s = JsonToW(values[0]);
        if (!s.empty()) texts[collected++] = std::move(s);
      }
    } else if (Contains(type, "CheckpointLoader")) {
      if (values[0].is_string()) AiAddParam(info, L"Model", JsonToW(values[0]));
    } else if (type == "KSampler" || type == "KSamplerAdvanced") {
      // The widgets of KSampler are seed, seed control, steps, cfg, sampler and scheduler, so
      // steps sit at index 2 and the scheduler at 5. KSamplerAdvanced has one more widget in
      // front, which moves them to 3 and 6. Index off + 1, the seed control, is skipped on
      // purpose.
      const size_t off = type == "KSampler" ? 0 : 1;
      // Gives null past the end, so a short widget list just yields fewer settings.
      auto at = [&](size_t i) -> const Json* { return i < values.size() ? &values[i] : nullptr; };
      if (auto v = at(off); v && v->is_number()) AiAddParam(info, L"Seed", JsonToW(*v));
      if (auto v = at(off + 2); v && v->is_number_integer()) AiAddParam(info, L"Steps", JsonToW(*v));
      if (auto v = at(off + 3); v && v->is_number()) AiAddParam(info, L"CFG scale", JsonToW(*v));
      if (auto v = at(off + 4); v && v->is_string()) AiAddParam(info, L"Sampler", JsonToW(*v));
      if (auto v = at(off + 5); v && v->is_string()) AiAddParam(info, L"Scheduler", JsonToW(*v));
    }
  }
  return AiClaim(info, L"ComfyUI", std::move(texts[0]), std::move(texts[1]));
}

}  // namespace

// The workflow is parsed only when the graph did not claim the record, since the graph holds the
// real links and the workflow only positions.
bool NormalizeComfy(std::string_view prompt, std::string_view workflow, ExifInfo& info) {
  return FromGraph(prompt, info) || FromWorkflow(workflow, info);
}

}  // namespace pellcore
