/*
 * Picks one archive entry by name and decodes it as the cover. PLQLDecodeCover opens the archive,
 * walks the entry records once to keep the first image name in order, then checks, extracts and
 * decodes that single entry. PLQLOrderedByNumber settles a pair of names where it can, and
 * LocalizedStandardCompare settles the rest. A failure at any step ends the attempt with a code
 * and a short text; no second entry is tried.
 */
#include "ql/PLQLCover.h"

#include <atomic>
#include <cstdio>

#include "core/loader/ImageLoader.h"
#include "core/PlatformUtil.h"
#include "platform/unicode/NameCollation.h"
#include "ql/PLQLRender.h"

namespace {

// The facade's handle, opened without a password and without asking anybody: a cover
// never prompts.
class FacadeCoverArchive final : public PLQLCoverArchive {
 public:
  pellarc::ArcResult Open(const std::wstring& path) override { return archive_.Open(path, nullptr, nullptr, false); }
  size_t EntryCount() const override { return archive_.EntryCount(); }
  const pellarc::EntryInfo& Entry(size_t i) const override { return archive_.Entry(i); }
  pellarc::ArcResult Extract(uint32_t position, pellarc::Buffer& out) override {
    return archive_.Extract(position, out, nullptr);
  }

 private:
  pellarc::Archive archive_;
};

std::atomic<std::unique_ptr<PLQLCoverArchive> (*)()> gFactory{nullptr};

// The match is exact, so ext must come in lower case and without its dot.
bool IsCoverExtension(const std::wstring& ext) {
  static const wchar_t* const kExts[] = {L"jpg", L"jpeg", L"jpe", L"png", L"gif",
                                         L"bmp", L"webp", L"avif", L"jxl", L"tga"};
  for (const wchar_t* e : kExts)
    if (ext == e) return true;
  return false;
}

// format must hold exactly one long long conversion; text beyond 127 characters is cut.
std::string Format(const char* format, long long value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

bool IsPasswordResult(pellarc::ArcResult r) {
  return r == pellarc::ArcResult::NeedPassword || r == pellarc::ArcResult::WrongPassword;
}

PLQLCoverResult Fail(long code, std::string text) {
  PLQLCoverResult r;
  r.code = code;
  r.text = std::move(text);
  return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// order is written only when the answer is true. For "page9.jpg" and "page10.jpg" the first
// difference is at 4, the runs are "9" and "10", and order becomes -1.
bool PLQLOrderedByNumber(std::string_view a, std::string_view b, int& order) {
  size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  // Stepping back takes in digits both names share. "p1" and "p10" first differ at 2, where "p1"
  // has no digit left; from 1 the runs are "1" and "10".
  size_t start = same;  // where the digit run holding the first difference begins
  while (start > 0 && IsDigit(a[start - 1])) --start;
  auto run_end = [start](std::string_view s) {
    size_t e = start;
    while (e < s.size() && IsDigit(s[e])) ++e;
    return e;
  };
  const size_t endA = run_end(a), endB = run_end(b);
  if (endA == start || endB == start) return false;
  // A character outside ASCII after the run might be a digit of another script that the
  // collator joins to it.
  if ((endA < a.size() && static_cast<unsigned char>(a[endA]) >= 0x80) ||
      (endB < b.size() && static_cast<unsigned char>(b[endB]) >= 0x80))
    return false;
  // Leading zeros go but the last digit stays, so "000" gives "0". The longer string is then the
  // larger number, and runs of any length compare without overflow.
  auto value = [start](std::string_view s, size_t end) {
    size_t k = start;
    while (k + 1 < end && s[k] == '0') ++k;
    return s.substr(k, end - k);
  };
  const std::string_view va = value(a, endA), vb = value(b, endB);
  const int c = va.size() != vb.size() ? (va.size() < vb.size() ? -1 : 1) : va.compare(vb);
  if (c == 0) return false;  // "01" against "1": the collator's finer levels decide
  order = c < 0 ? -1 : 1;
  return true;
}

std::unique_ptr<PLQLCoverArchive> PLQLMakeCoverArchive() {
  // The pointer is loaded once, so a factory reset between the test and the call cannot lead to a
  // null call.
  if (auto factory = gFactory.load()) return factory();
  return std::make_unique<FacadeCoverArchive>();
}

void PLQLSetCoverArchiveFactoryForTesting(std::unique_ptr<PLQLCoverArchive> (*factory)()) { gFactory.store(factory); }

PLQLCoverResult PLQLDecodeCover(const std::wstring& path, uint32_t box, pellcore::ScaleMode mode,
                                pellcore::ImageData& image) {
  std::unique_ptr<PLQLCoverArchive> archive = PLQLMakeCoverArchive();  // closed on every return
  if (!archive) return Fail(PLQLErrorNotFile, "archive open failed (5)");
  const pellarc::ArcResult opened = archive->Open(path);
  if (IsPasswordResult(opened)) return Fail(PLQLErrorPassword, "archive needs a password");
  if (opened != pellarc::ArcResult::Ok) return Fail(PLQLErrorNotFile, Format("archive open failed (%lld)", int(opened)));

  const size_t count = archive->EntryCount();
  bool found = false;
  size_t best = 0;
  std::string bestName;
  std::wstring bestExt;
  for (size_t i = 0; i < count; ++i) {
    const pellarc::EntryInfo& e = archive->Entry(i);
    // An empty entry holds no picture, so it must not win on its name.
    if (e.size == 0) continue;
    std::wstring ext = PLQLLowerExt(e.name);
    if (!IsCoverExtension(ext)) continue;
    std::wstring slashed = e.name;
    // With one separator for both styles, the folder parts of names compare alike.
    for (auto& c : slashed)
      if (c == L'\\') c = L'/';
    std::string name = pellcore::WideToUtf8(slashed);
    // Ties keep the earlier entry. Numbered pages are ordered without the collator, which
    // would otherwise be loaded for every cover.
    int order = 0;
    if (found && !PLQLOrderedByNumber(name, bestName, order))
      order = plat::LocalizedStandardCompare(name, bestName);
    if (!found || order < 0) {
      found = true;
      best = i;
      bestName = std::move(name);
      bestExt = std::move(ext);
    }
  }
  if (!found) return Fail(PLQLErrorNoImage, Format("no image entry among %lld", (long long)count));

  const pellarc::EntryInfo& entry = archive->Entry(best);
  // Encryption and size are judged on the chosen entry alone: if the first image is locked or too
  // big, the result is an error, not the next image.
  if (entry.encrypted) return Fail(PLQLErrorPassword, "cover entry is encrypted");
  // The limit is 256 MiB, tested on the recorded size before anything is extracted; an entry of
  // exactly that size passes.
  if (entry.size > kPLQLCoverEntryLimit)
    return Fail(PLQLErrorTooBig, Format("cover entry %lld bytes", (long long)entry.size));

  pellarc::Buffer bytes;
  // Extract takes the record's own index field, not best, which counts places in the entry
  // listing.
  const pellarc::ArcResult extracted = archive->Extract(entry.index, bytes);
  if (IsPasswordResult(extracted)) return Fail(PLQLErrorPassword, "cover entry needs a password");
  if (extracted != pellarc::ArcResult::Ok || !bytes.data || bytes.size == 0)
    return Fail(PLQLErrorNotFile, Format("cover extract failed (%lld)", int(extracted)));

  const bool ok = pellcore::LoadImageFromMemory(bytes.data.get(), bytes.size, box, box, mode, image, nullptr, nullptr,
                                                bestExt.c_str());
  // Drops the extracted bytes as soon as the decoder has returned; nothing below reads them.
  bytes = {};
  if (!ok || !image.Valid()) return Fail(PLQLErrorDecode, "cover decode failed");
  PLQLCoverResult r;
  // This is the UTF-8 name with slashes unified, which can differ from the name in the archive.
  r.entryName = bestName;
  return r;
}
