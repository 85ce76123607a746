/*
 * Turns setting names and values into preference keys and typed values, and back, in the domain
 * that CurrentDomain picks. The public readers and writers go through ReadValue and WriteValue;
 * unless writes are suppressed, a write succeeds only when both the store and the synchronisation
 * do. Resets take another path: DeleteListedValues matches the keys present in a domain against
 * the name lists below, so a setting that no list or prefix covers survives a reset. The shared
 * state is the suppression flag, an atomic, and the test domain, guarded by a mutex.
 */
#include "core/Settings.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/PlatformUtil.h"
#include "platform/prefs/Preferences.h"

namespace pellcore::reg {
namespace {

#ifndef PELLORA_PREFS_DOMAIN
// A definition supplied by the build wins over this default.
#define PELLORA_PREFS_DOMAIN "com.pellora.viewer"
#endif

// Preferences domain of the viewer.
constexpr const char* kAppDomain = PELLORA_PREFS_DOMAIN;

using Names = std::vector<std::wstring_view>;

// Values without a group.
const Names kSettingsValues = {
    L"AiApiKeyEnc", L"AiModel", L"AiTargetLang", L"AlbumFolder1", L"AlbumFolder2", L"AlbumMode",
    L"AlignTopWhenTaller", L"AlwaysOnTop", L"appver", L"ArchiveEndOfListAction", L"ArchiveRingMB", L"ArchiveViewMode",
    L"ArrowKeyScroll", L"AutoFitWindow", L"BlurBgLevel", L"BrowserThumbSize", L"BrowserTreePath", L"BrowserTreeVisible",
    L"BrowserTreeWidth", L"BrowserWindowH", L"BrowserWindowW", L"BrowserWindowX", L"BrowserWindowY", L"CacheCapMB",
    L"CanvasColor", L"ClickNavigate", L"ColorManagement", L"ComicSpread", L"ComicTrim", L"ConfirmDelete",
    L"ControlBarHidden", L"ControlBarPinned", L"ConvertDupMode", L"CornerStyle", L"CustomExtExcludes", L"CustomExtIncludes",
    L"DiagLog", L"DualCoverAlone", L"DualGap", L"DualMode", L"DualReadingDirection", L"DualSmartCoverAlone",
    L"DualSmartPair", L"DualView", L"EditorKeepGps", L"EditorMode", L"EditorShowSaved", L"EndOfListAction",
    L"EscAction", L"ExifPanelFull", L"ExifPanelScroll", L"ExternalEditorPath", L"FilmstripLayout", L"FitMode",
    L"FitMonitorOrientation", L"FitUpscaleSmall", L"FolderSortReverse", L"FolderSortType", L"HdrDisplayOutput", L"IncludeSubfolders",
    L"InterpolationMode", L"JpegDecodeMode", L"KeepTransform", L"KeepZoom", L"KeyBindings", L"Language",
    L"LastAutoUpdateCheck", L"LastImageFilter", L"MetaEditBackup", L"MiniTitle", L"MouseDoubleAction", L"MouseMiddleAction",
    L"MouseX1Action", L"PqAbsoluteLuminance", L"MouseX2Action", L"NavShowEvery", L"OpenDirectFull", L"OptionsLastPageId",
    L"PlaylistMgrH", L"PlaylistMgrW", L"PlaylistMgrX", L"PlaylistMgrY", L"PngDecoder", L"PreloadWorkers",
    L"RatingAdvance", L"PrintFit", L"PrintMarginB", L"PrintMarginL", L"PrintMarginR", L"PrintMarginT",
    L"PrintRotate", L"PrintScale", L"RawPolicy", L"RecentFilesEnabled", L"RegionSearchApiKey", L"RegionSearchUrl",
    L"RegionTipDismissed", L"RememberViewMode", L"RememberWindowPos", L"ResumePosition", L"ShellAutoRegVer", L"ShowExifPanel",
    L"ShowFilmstrip", L"ShowNavigatorMap", L"ShowRecentPanel", L"ShowSlideshowProgress", L"ShowWelcomeMsg", L"SingleInstance",
    L"SliderLiveScrub", L"SliderThumbPreview", L"SlideshowBlurBg", L"SlideshowEffect", L"SlideshowInset", L"SlideshowInterval",
    L"SlideshowKenBurns", L"SlideshowLoop", L"SlideshowMusic", L"SlideshowMusicTrack", L"SlideshowRandom", L"SortReverse",
    L"SortType", L"StartUiMode", L"TitleBarColor", L"TitleBarPinned", L"TransparencyBg", L"TransparencyColor",
    L"TwoStageDisplay", L"UiMode", L"UpscaleFilter", L"UseThumbDiskCache", L"ViewBlurBgLevel", L"WatchFolder",
    L"WebtoonGap", L"WebtoonInterp", L"WebtoonMode", L"WebtoonWidth", L"WebtoonWindowH", L"WebtoonWindowMemory",
    L"WebtoonWindowW", L"WebtoonWindowX", L"WebtoonWindowY", L"WelcomeMsg", L"WindowH", L"WindowMaximized",
    L"WindowW", L"WindowX", L"WindowY", L"ZoomUpgrade",
};
// Ungrouped names that start with this are deleted too, whatever follows the prefix.
const Names kSettingsValuePrefixes = {L"filever_"};

// Group "Editor".
const Names kEditorSettingsValues = {
    L"EditorLastTool", L"EditorNewBackground", L"EditorNewCustomColor", L"EditorNewHeight",
    L"EditorNewWidth", L"EditorOverwrite", L"EditorStyles", L"EditorToolbarIconSize",
    L"EditorToolbarLabels", L"EditorWindowPlace", L"EmojiCategory", L"EmojiRecent",
    L"FileNameTemplate", L"ImageFormat", L"ImageQuality", L"LogEnabled", L"SaveFolder",
};

// Group "Explorer".
const Names kExplorerSettingsValues = {
    L"ColorTheme", L"ToolbarLabels", L"TreePane", L"PreviewPane", L"TreeInImage",
    L"ImageDblClick", L"StartMode", L"StartFolder", L"StartView", L"ViewMode",
    L"GridCellSize", L"GridInfoLine", L"TreeWidth", L"PreviewHeight", L"ModeGuideDone",
    L"SortType", L"SortRev", L"RememberSort", L"ViewerDirectFull", L"ViewerOpenFullscreen",
    L"SemFirstRun", L"SemanticPack", L"SemanticThreshold",
};
// Covers names with a varying tail inside the group, for example "Explorer\SemRoot1".
const Names kExplorerSettingsPrefixes = {L"SemRoot"};
// Kept apart from the other "Explorer" names so that ResetExplorerSettingsValues can leave the
// window placement alone.
const Names kExplorerPlacementValues = {L"WindowX", L"WindowY", L"WindowW", L"WindowH",
                                        L"WindowMaximized"};

// Values without a group.
const Names kStartUiModeValue = {L"StartUiMode"};
const Names kPrintLayoutValues = {L"PrintRotate", L"PrintFit",     L"PrintScale", L"PrintMarginL",
                                  L"PrintMarginT", L"PrintMarginR", L"PrintMarginB"};

// Relaxed ordering is enough for this flag because no other data is published through it.
std::atomic<bool> g_suppressWrites{false};

// Allocated once and not destroyed, so a settings call during program exit still finds a live
// mutex.
std::mutex& TestDomainMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Hold TestDomainMutex while using the returned reference; the string behind it can be reassigned
// at run time.
std::string& TestDomain() {
  static std::string* d = new std::string;
  return *d;
}

// Returns a copy, so the lock is released before the preferences are called and a later domain
// change cannot alter the name in use.
std::string CurrentDomain() {
  {
    std::lock_guard<std::mutex> lock(TestDomainMutex());
    if (!TestDomain().empty()) return TestDomain();
  }
  // There are no application bundles here, so the application domain is always the
  // viewer's own.
  return kAppDomain;
}

// Wide text as a preference string; nullopt when a character is no Unicode scalar value.
std::optional<std::string> ToPreferenceString(std::wstring_view text) {
  // WideToUtf8 would turn a bad character into U+FFFD and store altered text, so such text is
  // refused first. The cast to unsigned makes a negative wchar_t a huge number, which the upper
  // limit rejects.
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  }
  return WideToUtf8(text);
}

// Preference keys back to wide text; nullopt for a key that does not decode completely.
std::optional<std::wstring> FromPreferenceKey(std::string_view key) {
  std::wstring wide = Utf8ToWide(key);
  // Ill-formed bytes decode to U+FFFD, which encodes as three other bytes, so the round trip
  // differs and the key is refused. A key that really contains U+FFFD comes back unchanged and is
  // accepted.
  if (WideToUtf8(wide) != key) return std::nullopt;
  return wide;
}

// Maps A-Z to a-z and leaves every other character as it is, so comparisons do not depend on the
// locale.
wchar_t FoldAsciiUpper(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c + (L'a' - L'A') : c; }

bool EqualsAsciiNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAsciiUpper(a[i]) != FoldAsciiUpper(b[i])) return false;
  return true;
}

bool StartsWithAsciiNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualsAsciiNoCase(text.substr(0, prefix.size()), prefix);
}

// Deletes the keys of the domain whose value name (inside the group, when one is given) is
// listed or starts with a listed prefix.
bool DeleteListedValues(const std::string& domain, std::wstring_view group, const Names& names,
                        const Names& prefixes) {
  // When no key list is returned there is nothing to select, and the reset counts as done.
  auto keys = plat::prefs::CopyKeyList(domain);
  if (!keys) return true;
  std::vector<std::string> selected;
  for (const std::string& key : *keys) {
    auto wide = FromPreferenceKey(key);
    // A key that cannot be decoded exactly is left in place rather than matched by a guess.
    if (!wide) continue;
    std::wstring_view valueName = *wide;
    if (!group.empty()) {
      // The length test comes first because it keeps the index at group.size() in range. With
      // group "Editor", "Editor\LogEnabled" has the separator at index 6 and leaves "LogEnabled";
      // "EditorMode" has 'M' there and is skipped.
      if (valueName.size() <= group.size() || !StartsWithAsciiNoCase(valueName, group) ||
          valueName[group.size()] != L'\\')
        continue;
      valueName.remove_prefix(group.size() + 1);
    }
    // A separator that is still present means a deeper group, or any group at all when none was
    // asked for. This keeps an ungrouped "SortType" reset from touching "Explorer\SortType".
    if (valueName.find(L'\\') != std::wstring_view::npos) continue;
    bool hit = false;
    for (std::wstring_view n : names)
      if (EqualsAsciiNoCase(valueName, n)) {
        hit = true;
        break;
      }
    if (!hit)
      for (std::wstring_view p : prefixes)
        if (StartsWithAsciiNoCase(valueName, p)) {
          hit = true;
          break;
        }
    // The stored spelling is collected, not the listed one, because matching ignores case and the
    // deletion has to name the key as it exists.
    if (hit) selected.push_back(key);
  }
  if (selected.empty()) return true;
  // All selected keys go out in one call with nothing to set. An empty selection has already
  // returned above, without a synchronisation.
  if (!plat::prefs::SetMultiple(domain, {}, selected)) return false;
  return plat::prefs::Synchronize(domain);
}

bool WriteValue(const wchar_t* name, plat::prefs::Value value) {
  // Suppression is tested before the name, so even a null name reports success while it is on.
  if (g_suppressWrites.load(std::memory_order_relaxed)) return true;
  if (!name) return false;
  auto key = ToPreferenceString(name);
  if (!key) return false;
  std::string domain = CurrentDomain();
  // A false result does not prove that nothing was stored: the synchronisation below can fail
  // after this call has succeeded.
  if (!plat::prefs::SetValue(domain, *key, value)) return false;
  return plat::prefs::Synchronize(domain);
}

// Gives nullopt for a null or unconvertible name as well as for a value that is not found, so
// readers treat these cases alike.
std::optional<plat::prefs::Value> ReadValue(const wchar_t* name) {
  if (!name) return std::nullopt;
  auto key = ToPreferenceString(name);
  if (!key) return std::nullopt;
  return plat::prefs::CopyValue(CurrentDomain(), *key);
}

}  // namespace

bool ReadDword(const wchar_t* name, uint32_t& value) {
  auto v = ReadValue(name);
  if (!v) return false;
  if (const auto* i = std::get_if<int64_t>(&*v)) {
    // Keeps the low 32 bits: a stored 4294967295 comes back as written by WriteDword, and a stored
    // -1 also reads as 4294967295.
    value = static_cast<uint32_t>(static_cast<uint64_t>(*i));
    return true;
  }
  if (const auto* b = std::get_if<bool>(&*v)) {
    value = *b ? 1 : 0;
    return true;
  }
  if (const auto* d = std::get_if<double>(&*v)) {
    // Only a whole number inside the 64-bit range converts without loss.
    if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < -9223372036854775808.0 ||
        *d >= 9223372036854775808.0)
      return false;
    // The step through int64_t matters for negative numbers, since converting a negative double
    // straight to an unsigned type is undefined. For example, -1.0 becomes -1 and then 4294967295.
    value = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(*d)));
    return true;
  }
  return false;
}

// Widened to a signed 64-bit integer, so values above 2147483647 are stored as positive numbers.
bool WriteDword(const wchar_t* name, uint32_t value) {
  return WriteValue(name, static_cast<int64_t>(value));
}

bool ReadString(const wchar_t* name, std::wstring& value) {
  auto v = ReadValue(name);
  if (!v) return false;
  const auto* s = std::get_if<std::string>(&*v);
  // Numbers and booleans are not turned into text; value keeps its old content.
  if (!s) return false;
  value = Utf8ToWide(*s);
  return true;
}

bool WriteString(const wchar_t* name, const std::wstring& value) {
  // Tested here as well as in WriteValue, so that text which cannot be converted also reports
  // success while writes are suppressed.
  if (g_suppressWrites.load(std::memory_order_relaxed)) return true;
  auto text = ToPreferenceString(value);
  if (!text) return false;
  return WriteValue(name, std::move(*text));
}

void SuppressWrites(bool suppress) { g_suppressWrites.store(suppress, std::memory_order_relaxed); }

bool WritesSuppressed() { return g_suppressWrites.load(std::memory_order_relaxed); }

// Affects calls that have yet to ask for the domain; one already under way finishes with the name
// it copied.
void SetPreferencesDomainForTesting(const char* domain) {
  std::lock_guard<std::mutex> lock(TestDomainMutex());
  TestDomain() = domain ? domain : "";
}

bool ResetSettingsValues(const wchar_t* domain) {
  std::string target;
  if (!domain) {
    target = CurrentDomain();
  } else {
    // Null selects the current domain, but an empty name is an error and deletes nothing.
    if (!*domain) return false;
    auto converted = ToPreferenceString(domain);
    if (!converted) return false;
    target = std::move(*converted);
  }
  bool ok = DeleteListedValues(target, {}, kSettingsValues, kSettingsValuePrefixes);
  // The call stands before "&& ok" so that it runs even after an earlier failure; the other order
  // would skip the remaining groups. One failure still makes the final result false.
  ok = DeleteListedValues(target, L"Editor", kEditorSettingsValues, {}) && ok;
  ok = DeleteListedValues(target, L"Explorer", kExplorerSettingsValues,
                          kExplorerSettingsPrefixes) && ok;
  ok = DeleteListedValues(target, L"Explorer", kExplorerPlacementValues, {}) && ok;
  ok = DeleteListedValues(target, {}, kStartUiModeValue, {}) && ok;
  ok = DeleteListedValues(target, {}, kPrintLayoutValues, {}) && ok;
  return ok;
}

bool ResetExplorerSettingsValues(bool keepPlacement) {
  std::string domain = CurrentDomain();
  bool ok = DeleteListedValues(domain, L"Explorer", kExplorerSettingsValues,
                               kExplorerSettingsPrefixes);
  // The placement values are the only part that keepPlacement spares; the start mode and print
  // layout below are reset either way.
  if (!keepPlacement)
    ok = DeleteListedValues(domain, L"Explorer", kExplorerPlacementValues, {}) && ok;
  ok = DeleteListedValues(domain, {}, kStartUiModeValue, {}) && ok;
  ok = DeleteListedValues(domain, {}, kPrintLayoutValues, {}) && ok;
  return ok;
}

}  // namespace pellcore::reg
