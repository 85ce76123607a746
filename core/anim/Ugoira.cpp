/*
 * Turns a ZIP of pictures into an animation, or into its first frame alone. Opening the container
 * indexes the usable entries and settles the frame list, from the JSON description if that gives
 * at least two frames, otherwise from the sorted names; only then can frames be decoded. Each
 * frame is extracted and decoded independently of the others, so the resident loop and the stream
 * producer share one decoding method. The first frame's size fixes the canvas, and frame size
 * times frame count against the budget chooses between the two. A failed animation decode leaves
 * the set cleared.
 */
#include "core/anim/Ugoira.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "arc/Archive.h"
#include "core/ExtensionSets.h"
#include "core/IndexedProducer.h"
#include "core/NestedDecode.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/anim/AnimStream.h"

namespace pellcore {

namespace {

// These limits bound the work and memory one file can demand. Entries outside the size limits are
// skipped singly, while too many entries or frames reject the container or the description as a
// whole.
constexpr size_t kMaxEntries = 8192;
constexpr uint64_t kMaxImageBytes = 256ull << 20;
constexpr uint64_t kMaxDescriptionBytes = 4ull << 20;
constexpr size_t kMaxFrames = 4096;
constexpr size_t kMaxFileValueBytes = 4096;
constexpr int32_t kDefaultDelayMs = 100;

// Case folding of names and "file" values: wide characters need towlower, not tolower.
std::wstring FoldName(std::wstring_view name) {
  std::wstring key(name);
  for (wchar_t& c : key) {
    c = wchar_t(std::towlower(wint_t(c)));
    if (c == L'/') c = L'\\';
  }
  return key;
}

// Returns a view into key, which must outlive it. Only backslashes separate, so the name must have
// been through FoldName.
std::wstring_view BaseName(std::wstring_view key) {
  const size_t slash = key.rfind(L'\\');
  return slash == std::wstring_view::npos ? key : key.substr(slash + 1);
}

// Code-unit order with '/' read as '\\', as signed 32-bit values; no case folding.
bool NameLess(const std::wstring& a, const std::wstring& b) {
  const auto unit = [](wchar_t c) { return int32_t(c == L'/' ? L'\\' : c); };
  const size_t n = std::min(a.size(), b.size());
  // Digits compare one by one, not as numbers: "10.jpg" sorts before "2.jpg", while "000002.jpg"
  // sorts before "000010.jpg".
  for (size_t i = 0; i < n; ++i) {
    const int32_t ca = unit(a[i]), cb = unit(b[i]);
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// One element of "frames" as far as it matters: its last "file" string and "delay" number.
struct DescribedFrame {
  // Elements that are not objects are recorded too, so they count towards the frame limit;
  // ReadDescription passes over them.
  bool isObject = false;
  bool hasFile = false;
  std::string file;
  bool hasDelay = false;
  double delay = 0;
};

// Reads "frames" straight off the parser, building no document: a description of a few MiB
// then costs neither a tree of millions of values nor time that grows with its square, and
// deep nesting only deepens a counter. Later duplicate keys win, as in a parsed document.
class DescriptionReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;
  // The elements, or false when the description is unusable.
  bool Read(const uint8_t* data, size_t size, std::vector<DescribedFrame>& out) {
    // The last two arguments make the parser refuse trailing content after the document and refuse
    // comments.
    const bool parsed = json::sax_parse(data, data + size, this, nlohmann::detail::input_format_t::json, true, false);
    if (!parsed || !rootIsObject_ || !framesIsArray_ || framesCount_ == 0 || framesCount_ > kMaxFrames) return false;
    out = std::move(frames_);
    return true;
  }

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Number(double(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(double(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool string(string_t& v) override {
    if (!Scalar()) return false;
    // Depth 3 means directly inside an element of "frames"; a "file" inside a nested object
    // arrives at depth 4 or more and is ignored. Scalar() has just cleared hasFile, so the newest
    // string wins.
    if (depth_ == 3 && inElement_ && memberKey_ == Member::File) {
      frames_.back().hasFile = true;
      frames_.back().file = std::move(v);
    }
    return true;
  }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // Evaluated anew for each root key, so the values of later keys are not taken for frames.
    if (depth_ == 1) rootKeyIsFrames_ = (k == "frames");
    if (depth_ == 3 && inElement_) memberKey_ = k == "file" ? Member::File : k == "delay" ? Member::Delay : Member::Other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Member { Other, File, Delay };

  // Bookkeeping of a value at the current depth, before a container opens; false stops
  // the parse (the description is then unusable).
  bool Arrive(bool container, bool object) {
    // The root must be an object; returning false here ends the parse at its first value.
    if (depth_ == 0) {
      rootIsObject_ = object;
      return object;
    }
    // A repeated "frames" key starts over and drops what the earlier one gave. If the later value
    // is not an array, framesIsArray_ turns false and Read fails.
    if (depth_ == 1 && rootKeyIsFrames_) {
      framesIsArray_ = container && !object;
      framesCount_ = 0;
      frames_.clear();
      openingFrames_ = framesIsArray_;
    } else if (depth_ == 2 && inFrames_) {
      // Every element counts, whatever its type. Element 4097 stops the parse instead of letting
      // the vector grow.
      if (++framesCount_ > kMaxFrames) return false;
      frames_.emplace_back();
      frames_.back().isObject = object;
    } else if (depth_ == 3 && inElement_) {
      // A member that is not a string or number takes back an earlier one of its key.
      if (memberKey_ == Member::File) frames_.back().hasFile = false;
      if (memberKey_ == Member::Delay) frames_.back().hasDelay = false;
    }
    return true;
  }
  bool Scalar() { return Arrive(false, false); }
  bool Number(double v) {
    if (!Arrive(false, false)) return false;
    // Runs after Arrive has withdrawn any earlier delay, so a repeated "delay" leaves the last
    // number standing.
    if (depth_ == 3 && inElement_ && memberKey_ == Member::Delay) {
      frames_.back().hasDelay = true;
      frames_.back().delay = v;
    }
    return true;
  }
  bool Open(bool object) {
    // Arrive must see the outer depth, because the container is itself a value there; the depth
    // rises only afterwards.
    if (!Arrive(true, object)) return false;
    ++depth_;
    // openingFrames_ carries the finding from Arrive, made at depth 1, to the array now opened at
    // depth 2. Other root members that are containers also reach depth 2, but without the flag.
    if (depth_ == 2 && openingFrames_) {
      inFrames_ = true;
      openingFrames_ = false;
    } else if (depth_ == 3 && inFrames_ && object) {
      inElement_ = true;
      memberKey_ = Member::Other;
    }
    return true;
  }
  bool Close() {
    // The flags fall only when their own level closes. Containers nested deeper in an element
    // leave inElement_ set, so members following them are still read.
    if (depth_ == 3) inElement_ = false;
    if (depth_ == 2) inFrames_ = false;
    --depth_;
    return true;
  }

  // Number of open containers: 0 before the root, 1 in the root object, 2 in the "frames" array, 3
  // in one of its elements.
  size_t depth_ = 0;
  bool rootIsObject_ = false;
  bool rootKeyIsFrames_ = false;
  bool framesIsArray_ = false;
  bool openingFrames_ = false;
  bool inFrames_ = false;
  bool inElement_ = false;
  Member memberKey_ = Member::Other;
  size_t framesCount_ = 0;
  std::vector<DescribedFrame> frames_;
};

// entryIndex is the archive's item number, as Extract expects it, not a position in the entry
// list.
struct FrameRef {
  uint32_t entryIndex = 0;
  int32_t delayMs = kDefaultDelayMs;
};

// Holds the open archive and the settled frame list. data_ is declared before archive_, so the
// bytes outlive the archive that reads them. When built with null, it owns nothing and the caller
// must keep the bytes alive. frames_ and names_ run in parallel, both filled by Append.
class UgoiraContainer {
 public:
  explicit UgoiraContainer(SharedBytes data) : data_(std::move(data)) {}
  UgoiraContainer(const UgoiraContainer&) = delete;
  UgoiraContainer& operator=(const UgoiraContainer&) = delete;

  bool OpenRaw(const uint8_t* data, size_t size);
  bool DecodeFrame(size_t i, ImageData& out, const CancelToken* token);
  size_t FrameCount() const { return frames_.size(); }
  const std::vector<FrameRef>& Frames() const { return frames_; }

 private:
  using Table = std::unordered_map<std::wstring, size_t>;
  void Append(size_t position, int32_t delayMs);
  bool ReadDescription(size_t position, const Table& paths, const Table& bases);

  SharedBytes data_;
  pellarc::Archive archive_;
  std::vector<FrameRef> frames_;
  std::vector<std::wstring> names_;
};

// Meant to be called once per container, before DecodeFrame: it appends to frames_ and does not
// empty it first.
bool UgoiraContainer::OpenRaw(const uint8_t* data, size_t size) {
  if (!LooksLikeZipContainer(data, size)) return false;
  if (archive_.OpenFromMemory(data, size, nullptr, nullptr) != pellarc::ArcResult::Ok) return false;
  if (archive_.IsEncrypted()) {  // never asked for a password
    archive_.Close();
    return false;
  }
  const size_t n = archive_.EntryCount();
  if (n < 1 || n > kMaxEntries) return false;

  Table paths, bases;
  std::vector<size_t> images;
  bool haveDescription = false;
  size_t description = 0;
  for (size_t p = 0; p < n; ++p) {
    const pellarc::EntryInfo& e = archive_.Entry(p);
    // Empty and oversized entries are dropped, and this applies to the description as well.
    if (e.size < 1 || e.size > kMaxImageBytes) continue;
    std::wstring key = FoldName(e.name);
    const std::wstring_view base = BaseName(key);
    // Matched by base name, so the description may lie in any folder; the first one listed is
    // used.
    if (base == L"animation.json") {
      if (!haveDescription) {
        haveDescription = true;
        description = p;
      }
      continue;
    }
    const std::wstring ext = LowerExtensionOf(key);
    // A nested Ugoira container is not taken as a frame, even when its extension counts as a
    // supported image.
    if (!IsSupportedImageExtension(ext) || ClassifyExtension(ext) == ExtClass::Ugoira) continue;
    // This must precede the next line: base is a view into key, which is moved from there. emplace
    // keeps the first entry when names collide after folding.
    bases.emplace(std::wstring(base), p);
    paths.emplace(std::move(key), p);
    images.push_back(p);
  }

  // A description that is too large or unusable is not fatal; control goes on to the name order
  // below.
  if (haveDescription && archive_.Entry(description).size <= kMaxDescriptionBytes &&
      ReadDescription(description, paths, bases))
    return true;

  std::sort(images.begin(), images.end(),
            [this](size_t a, size_t b) { return NameLess(archive_.Entry(a).name, archive_.Entry(b).name); });
  // With more than kMaxFrames images nothing is appended, so the container is refused rather than
  // cut short.
  if (!images.empty() && images.size() <= kMaxFrames) {
    for (size_t p : images) Append(p, kDefaultDelayMs);
    perf::Log("decode", "ugoira json 부재 — 이름순 폴백 frames=%zu delay=%dms", frames_.size(), kDefaultDelayMs);
  }
  // A single frame is enough here: the still path accepts it, while DecodeUgoiraInto asks for two.
  return !frames_.empty();
}

// Resolves the described files to archive entries, in description order. An element that names no
// known image is skipped, and the same image may appear several times.
bool UgoiraContainer::ReadDescription(size_t position, const Table& paths, const Table& bases) {
  pellarc::Buffer buffer;
  if (archive_.Extract(archive_.Entry(position).index, buffer, nullptr) != pellarc::ArcResult::Ok || !buffer.data ||
      buffer.size == 0)
    return false;
  std::vector<DescribedFrame> described;
  if (!DescriptionReader().Read(buffer.data.get(), buffer.size, described)) return false;

  for (const DescribedFrame& el : described) {
    if (!el.isObject || !el.hasFile) continue;
    std::wstring name;
    if (!el.file.empty() && el.file.size() <= kMaxFileValueBytes) name = Utf8ToWide(el.file);
    // ".." is refused anywhere in the name, so "a..b.jpg" is skipped as well. What passes serves
    // only as a key into the two tables.
    if (name.empty() || name.find(L"..") != std::wstring::npos || name.find(L':') != std::wstring::npos ||
        name[0] == L'/' || name[0] == L'\\')
      continue;
    name = FoldName(name);
    auto hit = paths.find(name);
    if (hit == paths.end()) {
      // Without a match on the full path, the base name decides: "images/000001.jpg" finds
      // "000001.jpg" in any folder, the first listed if there are several.
      hit = bases.find(std::wstring(BaseName(name)));
      if (hit == bases.end()) continue;
    }
    int32_t delay = kDefaultDelayMs;
    // Rounds to whole milliseconds: 33.5 becomes 34. Zero, negative values and 60000 or more keep
    // the default. The range test comes before the cast, which would be undefined for a number
    // beyond int32_t.
    if (el.hasDelay && el.delay > 0 && el.delay < 60000) delay = int32_t(el.delay + 0.5);
    Append(hit->second, delay);
  }
  // With fewer than two frames the partial list is emptied, so that the name order in OpenRaw
  // starts from nothing.
  if (frames_.size() >= 2) return true;
  frames_.clear();
  names_.clear();
  return false;
}

void UgoiraContainer::Append(size_t position, int32_t delayMs) {
  const pellarc::EntryInfo& e = archive_.Entry(position);
  // Delays of 10 ms or less become 100 ms; 11 ms stays. This also catches a described 0.3, which
  // rounded to 0.
  frames_.push_back({e.index, delayMs > 10 ? delayMs : kDefaultDelayMs});
  names_.push_back(e.name);
}

// Extracts and decodes afresh at each call and keeps nothing. The extension of the entry's name
// goes along to the nested decoder.
bool UgoiraContainer::DecodeFrame(size_t i, ImageData& out, const CancelToken* token) {
  if (i >= frames_.size()) return false;
  pellarc::Buffer buffer;
  if (archive_.Extract(frames_[i].entryIndex, buffer, nullptr) != pellarc::ArcResult::Ok || !buffer.data ||
      buffer.size == 0)
    return false;
  const std::wstring ext = LowerExtensionOf(names_[i]);
  return DecodeNestedPicture(buffer.data.get(), buffer.size, 0, 0, ScaleMode::FullQuality, out, nullptr, token,
                             ext.c_str());
}

// Top-left min(width) x min(height) of the image onto a zeroed canvas.
void CopyOntoCanvas(const ImageData& image, uint8_t* canvas, uint32_t canvasWidth, uint32_t canvasHeight) {
  // Zeroing comes first, so whatever the image does not cover is transparent, and an image without
  // pixels leaves a blank canvas.
  std::memset(canvas, 0, size_t(canvasWidth) * canvasHeight * 4);
  if (!image.pixels) return;
  // A 600 x 400 image on a 500 x 500 canvas is copied as 500 x 400; the lowest 100 rows stay
  // transparent.
  const uint32_t w = std::min(image.width, canvasWidth);
  const uint32_t h = std::min(image.height, canvasHeight);
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(canvas + size_t(y) * canvasWidth * 4, image.pixels.get() + size_t(y) * image.stride, size_t(w) * 4);
}

// Feeds the stream from a container it owns. Init must run before ProduceNext, which relies on the
// canvas size for its copy.
class UgoiraProducer final : public IndexedProducer<IAnimProducer> {
 public:
  explicit UgoiraProducer(std::unique_ptr<UgoiraContainer> container) : container_(std::move(container)) {}

  void Init(uint32_t w, uint32_t h) {
    canvasWidth = w;
    canvasHeight = h;
    delays.clear();
    for (const FrameRef& f : container_->Frames()) delays.push_back(f.delayMs);
  }

  bool ProduceNext(uint8_t* canvas) override {
    if (pos_ >= container_->FrameCount()) return false;
    ImageData image;
    if (!container_->DecodeFrame(pos_, image, nullptr)) return false;
    CopyOntoCanvas(image, canvas, canvasWidth, canvasHeight);
    // The position advances only after success, so a failed frame stays the current one.
    ++pos_;
    return true;
  }

 private:
  size_t JumpEnd() const override { return container_->FrameCount() + 1; }  // the end itself may be jumped to

  std::unique_ptr<UgoiraContainer> container_;
};

}  // namespace

bool LooksLikeZipContainer(const uint8_t* data, size_t size) {
  return data && size > 3 && data[0] == 0x50 && data[1] == 0x4B && data[2] == 0x03 && data[3] == 0x04;
}

namespace {

// On false the set may be partly filled, with canvas size, frames or a stream;
// DecodeUgoiraAnimation clears it.
bool DecodeUgoiraInto(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                      const char*& mode) {
  // Taken before data is moved; the pointer stays valid because the container now shares ownership
  // of the bytes.
  const uint8_t* bytes = data.get();
  auto container = std::make_unique<UgoiraContainer>(std::move(data));
  if (!container->OpenRaw(bytes, size)) return false;
  const size_t n = container->FrameCount();
  if (n < 2 || n > kMaxFrames) return false;

  ImageData first;
  if (!container->DecodeFrame(0, first, token) || !first.Valid()) return false;
  const uint32_t w0 = first.width, h0 = first.height;
  const uint64_t frameBytes = SafeCalcImageBuffer(w0, h0);
  if (frameBytes == 0) return false;
  set.canvasWidth = w0;
  set.canvasHeight = h0;

  // At 8294400 bytes a frame (1920 x 1080 x 4) and a budget of 512 MiB, 64 frames stay resident
  // and 65 are streamed.
  if (frameBytes * n > budget) {
    mode = "stream";
    if (!FrameFitsStream(frameBytes, budget)) return false;
    auto producer = std::make_unique<UgoiraProducer>(std::move(container));
    producer->Init(w0, h0);
    set.stream = CreateAnimStream(std::move(producer), budget);
    // A request that went stale meanwhile fails even though the stream exists; the caller then
    // cancels it.
    return set.stream != nullptr && !IsStale(token);
  }

  mode = "resident";
  set.frames.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (IsStale(token)) return false;
    ImageData image;
    if (i == 0) {
      image = std::move(first);
    } else if (!container->DecodeFrame(i, image, token) || !image.Valid()) {
      // A later frame that fails to decode ends the animation there; the frames before it are kept
      // if there are at least two.
      break;
    }
    AnimFrame frame;
    // A tightly packed image of canvas size is moved in without copying. Others are redrawn on a
    // fresh canvas, so that all resident frames share one size and stride.
    if (image.width == w0 && image.height == h0 && image.stride == w0 * 4) {
      frame.image = std::move(image);
      frame.image.originalWidth = w0;
      frame.image.originalHeight = h0;
      frame.image.animated = true;
    } else {
      SharedBytes canvas = AllocateSharedBytes(size_t(frameBytes));
      if (!canvas) return false;
      CopyOntoCanvas(image, canvas.get(), w0, h0);
      frame.image.pixels = std::move(canvas);
      frame.image.width = frame.image.originalWidth = w0;
      frame.image.height = frame.image.originalHeight = h0;
      frame.image.stride = w0 * 4;
      frame.image.orientation = 1;
      frame.image.animated = true;
    }
    frame.delayMs = uint32_t(container->Frames()[i].delayMs);
    set.frames.push_back(std::move(frame));
  }
  return set.frames.size() >= 2 && !IsStale(token);
}

}  // namespace

bool DecodeUgoiraAnimation(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                           const char*& mode) {
  if (DecodeUgoiraInto(std::move(data), size, budget, set, token, mode)) return true;
  // The stream is cancelled while the set still refers to it; Clear then drops that reference.
  if (set.stream) set.stream->Cancel();
  set.Clear();
  return false;
}

bool DecodeUgoiraFirstFrame(const uint8_t* data, size_t size, uint32_t, uint32_t, ScaleMode, ImageData& out,
                            const CancelToken* token) {
  // No ownership is passed, so the container only borrows data, which has to last until this call
  // returns.
  UgoiraContainer container(nullptr);
  if (!container.OpenRaw(data, size)) return false;
  if (!container.DecodeFrame(0, out, token) || !out.Valid()) return false;
  out.animated = container.FrameCount() >= 2;
  perf::Log("decode", "ugoira first-frame %ux%u frames=%zu", out.width, out.height, container.FrameCount());
  return true;
}

}  // namespace pellcore
