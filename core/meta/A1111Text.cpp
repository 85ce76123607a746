// A1111-style parameter text: prompt lines, a "Negative prompt:" line, a "Steps:" settings
// line of comma-separated "name: value" pieces, then optional "name: value" lines.
#include <vector>

#include "core/meta/AiMetadata.h"

namespace pellcore {
namespace {

constexpr std::wstring_view kNegative = L"Negative prompt:";

// Lines first..end-1 trimmed and joined by line feeds, inner blank lines kept.
std::wstring JoinLines(const std::vector<std::wstring>& lines, size_t first, size_t end) {
  std::wstring out;
  for (size_t i = first; i < end; ++i) {
    // The separator goes in only once something is written, so leading blank lines vanish while
    // inner ones stay: "a", "", "b" gives "a", an empty line, "b".
    if (!out.empty()) out += L'\n';
    out += AiTrim(lines[i]);
  }
  size_t b = 0, e = out.size();
  while (b < e && out[b] == L'\n') ++b;
  while (e > b && out[e - 1] == L'\n') --e;
  return out.substr(b, e - b);
}

// One settings piece: "name: value" appended as it stands, anything else as the unnamed one.
void AddPiece(const std::wstring& piece, ExifInfo& info) {
  const size_t colon = piece.find(L": ");
  if (colon != std::wstring::npos && colon > 0) {
    // A named piece bypasses AiAddParam, so repeated names and empty values are kept; that is why
    // the cap has to be tested here.
    if (info.aiParams.size() < kAiMaxParams)
      info.aiParams.emplace_back(piece.substr(0, colon), AiTrim(std::wstring_view(piece).substr(colon + 2)));
    return;
  }
  AiAddParam(info, L"", piece);
}

}  // namespace

bool NormalizeA1111(const std::wstring& text, ExifInfo& info) {
  std::vector<std::wstring> lines;
  for (size_t start = 0;;) {
    const size_t lf = text.find(L'\n', start);
    lines.push_back(text.substr(start, lf == std::wstring::npos ? std::wstring::npos : lf - start));
    if (lf == std::wstring::npos) break;
    start = lf + 1;
  }
  size_t settings = lines.size();
  // Searched from the bottom: the last "Steps:" line is the settings line, and an earlier one
  // stays part of the prompt.
  for (size_t i = lines.size(); i-- > 0;)
    if (AiTrim(lines[i]).starts_with(L"Steps:")) {
      settings = i;
      break;
    }
  size_t negative = lines.size();
  // Only lines above the settings count, and they are compared untrimmed, so an indented marker
  // does not match.
  for (size_t i = 0; i < settings; ++i)
    if (std::wstring_view(lines[i]).starts_with(kNegative)) {
      negative = i;
      break;
    }
  const bool hasSettings = settings < lines.size(), hasNegative = negative < lines.size();
  // Nothing in info has changed yet, so a refused text leaves no parameters for the next reader.
  if (!hasSettings && !hasNegative) return false;

  // A marker that was not found equals lines.size(), so the smaller index ends the prompt
  // whichever marker is there.
  std::wstring prompt = JoinLines(lines, 0, std::min(settings, negative));
  std::wstring negativeText;
  if (hasNegative) {
    negativeText = AiTrim(std::wstring_view(lines[negative]).substr(kNegative.size()));
    const std::wstring rest = JoinLines(lines, negative + 1, settings);
    if (!rest.empty()) {
      if (!negativeText.empty()) negativeText += L'\n';
      negativeText += rest;
    }
  }
  if (hasSettings) {
    const std::wstring& line = lines[settings];
    bool quoted = false;
    size_t start = 0;
    // The loop runs one past the last character so that the end of the line closes the final piece
    // like a comma. Commas inside double quotes do not split; after an unclosed quote the rest
    // stays one piece.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] == L'"') quoted = !quoted;
      if (i < line.size() && (line[i] != L',' || quoted)) continue;
      const std::wstring piece = AiTrim(std::wstring_view(line).substr(start, i - start));
      start = i + 1;
      if (!piece.empty()) AddPiece(piece, info);
    }
    for (size_t i = settings + 1; i < lines.size(); ++i) {
      const std::wstring piece = AiTrim(lines[i]);
      if (piece.empty()) continue;
      if (info.aiParams.size() >= kAiMaxParams) break;
      AddPiece(piece, info);
    }
  }
  info.aiPrompt = std::move(prompt);
  info.aiNegative = std::move(negativeText);
  info.aiDone = true;
  return true;
}

}  // namespace pellcore
