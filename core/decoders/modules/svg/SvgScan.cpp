/*
 * Measures SVG markup in one forward pass, without building a document, and names the first limit
 * it exceeds. Scanner::Run goes from one '<' to the next through Markup, StartTag and Attribute,
 * which raise maxima in ScanResult and gather ids and references. Only after the whole text is
 * read are references matched to ids and Evaluate run, since an id may follow its use. Scan then
 * compares the measures with the limits. The dash records hold byte offsets into the scanned text,
 * so AnyDashBelowFloor and NeutralizeDashes must be given the same bytes or a copy of them.
 */
#include "core/decoders/modules/svg/SvgScan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/formats/ByteOrder.h"
#include "platform/formats/JpegMarkers.h"

namespace pellcore::svgscan {
namespace {

using plat::bytes::Be32;
using plat::bytes::Le16;
using plat::bytes::Le24;
using plat::bytes::Le32;

constexpr char kDashName[] = "stroke-dasharray";
constexpr size_t kDashLen = 16;
// Same length, a property no renderer knows: the stroke is drawn solid.
constexpr char kDashNeutral[] = "x-pelloraq-dashx";
// The new name overwrites the old one in place; a different length would shift the text and spoil
// the offsets of later records.
static_assert(sizeof(kDashNeutral) - 1 == kDashLen);
// Once this many nodes exist, a further element with an id is counted in its enclosing node, like
// one without an id.
constexpr uint32_t kMaxNodes = 16777215;
// Element totals stop growing here. Two capped values still add up far below the range of 64 bits,
// so nested uses cannot wrap the sum round to a small number.
constexpr uint64_t kSaturate = 4000000000ull;
constexpr uint32_t kRefDepthCap = 128;

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}
bool IsSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsSeparator(unsigned char c) { return IsSpace(c) || c == ','; }
unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Only the text is lowered, so word has to be given in lower case.
bool EqualsNoCase(const char* p, size_t n, std::string_view word) {
  if (n != word.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(p[i]) != word[i]) return false;
  return true;
}
bool StartsNoCase(const char* p, const char* end, std::string_view word) {
  return size_t(end - p) >= word.size() && EqualsNoCase(p, word.size(), word);
}
// First case-insensitive occurrence of word (lower case) in [p, end), or end.
const char* FindNoCase(const char* p, const char* end, std::string_view word) {
  if (word.empty() || size_t(end - p) < word.size()) return end;
  const unsigned char first = word[0];
  for (const char* last = end - word.size(); p <= last; ++p)
    if (Lower(*p) == first && EqualsNoCase(p, word.size(), word)) return p;
  return end;
}
// Exact case, unlike FindNoCase; end stands for no match.
const char* Find(const char* p, const char* end, std::string_view word) {
  const void* hit = memmem(p, size_t(end - p), word.data(), word.size());
  return hit ? static_cast<const char*>(hit) : end;
}

// Numbers in a coordinate list: each run of digits that no digit, '.' or exponent mark leads.
uint64_t CountNumbers(const char* p, const char* end) {
  uint64_t n = 0;
  unsigned char prev = ' ';
  for (; p < end; ++p) {
    const unsigned char c = *p;
    // "M10 20L3.5 4" gives 4: the 5 follows a '.', so it belongs to the number already counted.
    if (c >= '0' && c <= '9' && !((prev >= '0' && prev <= '9') || prev == '.' || prev == 'e' || prev == 'E')) ++n;
    prev = c;
  }
  return n;
}

// The value of a CSS declaration of name in [begin, end) (the last one wins, as in CSS), or
// false. The name must not be the tail of a longer one.
bool CssValue(const char* begin, const char* end, std::string_view name, const char*& v, const char*& ve) {
  bool found = false;
  for (const char* p = begin; (p = FindNoCase(p, end, name)) != end; p += name.size()) {
    // Without this, a search for "filter" would also match the end of "backdrop-filter".
    if (p > begin && (IsNameChar(p[-1]))) continue;
    const char* q = p + name.size();
    while (q < end && IsSpace(*q)) ++q;
    if (q >= end || *q != ':') continue;
    v = q + 1;
    // The value also ends at a quote, so url('#a') is cut to "url(", which is still enough for the
    // caller that looks for "url(".
    ve = v;
    while (ve < end && *ve != ';' && *ve != '}' && *ve != '"' && *ve != '\'') ++ve;
    found = true;
  }
  return found;
}

// Takes the URL variant's '-' and '_' as well as '+' and '/'; -1 marks a character outside both
// alphabets.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Reads the width and height a picture declares, choosing the format by its leading bytes and
// decoding no pixels. Each branch first makes sure that the bytes it reads are there. False means
// an unknown format or a header that cannot be read.
bool PictureHeaderClaim(const uint8_t* d, size_t n, uint64_t& w, uint64_t& h) {
  if (n >= 24 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(d + 12, "IHDR", 4) == 0) {
    w = Be32(d + 16);
    h = Be32(d + 20);
    return true;
  }
  if (n >= 10 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) {
    w = Le16(d + 6);
    h = Le16(d + 8);
    return true;
  }
  if (n >= 30 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) {
    if (std::memcmp(d + 12, "VP8X", 4) == 0) {
      // The extended WebP header stores each side less one in 24 bits, so a stored 99 means 100.
      w = uint64_t(Le24(d + 24)) + 1;
      h = uint64_t(Le24(d + 27)) + 1;
      return true;
    }
    if (std::memcmp(d + 12, "VP8L", 4) == 0 && n >= 25) {
      // Lossless WebP packs both sides, less one, into 14 bits each, the width in the lowest bits.
      const uint32_t bits = Le32(d + 21);
      w = (bits & 0x3FFF) + 1;
      h = ((bits >> 14) & 0x3FFF) + 1;
      return true;
    }
    if (std::memcmp(d + 12, "VP8 ", 4) == 0) {
      // The top two bits of each field are a scaling hint and not part of the size.
      w = Le16(d + 26) & 0x3FFF;
      h = Le16(d + 28) & 0x3FFF;
      return true;
    }
    return false;
  }
  if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
    const uint32_t info = Le32(d + 14);
    // The 12-byte BMP header holds 16-bit sides; the later ones hold signed 32-bit sides.
    if (info == 12) {
      w = Le16(d + 18);
      h = Le16(d + 20);
    } else {
      // A negative height marks rows stored from the top down. The sign is removed in 64 bits
      // because the lowest 32-bit value has no positive counterpart.
      const int32_t sw = int32_t(Le32(d + 18)), sh = n >= 26 ? int32_t(Le32(d + 22)) : 0;
      w = uint64_t(sw < 0 ? -int64_t(sw) : sw);
      h = uint64_t(sh < 0 ? -int64_t(sh) : sh);
    }
    return true;
  }
  if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8) {
    plat::formats::JpegMarkers m;
    if (!plat::formats::ReadJpegMarkers(d, n, m)) return false;
    w = m.width;
    h = m.height;
    return true;
  }
  return false;
}

// One countable part of the document: node 0 for the document itself, and one for each element
// with an id. ownCount covers the elements counted directly in the node, total adds its children
// and what its uses draw, and refDepth is its longest chain of references. state is 0 before the
// walk, 1 once entered and 2 when total and refDepth are final.
struct GuardNode {
  uint64_t ownCount = 0;
  uint64_t total = 0;
  uint32_t refDepth = 0;
  uint8_t state = 0;
  std::vector<uint32_t> children;
  std::vector<std::pair<uint32_t, bool>> refs;  // target, isUse
};

// A reference by name, kept until every id has been read. source stays 0 until StartTag knows
// which node its element belongs to.
struct Pending {
  uint32_t source;
  std::string id;
  bool isUse;
};

// Serves for a single Run: its counters and stacks are not reset. It keeps pointers into the
// markup and a reference to the result, so both must outlive it.
class Scanner {
 public:
  Scanner(const char* markup, size_t size, ScanResult& r) : m_(markup), end_(markup + size), r_(r) {}

  void Run() {
    // Searched once at the start: if the name occurs nowhere, the coordinate and dash work is
    // skipped and maxCoord stays 0.
    dashFlag_ = FindNoCase(m_, end_, kDashName) != end_;
    // Node 0 stands for the document and stays at the bottom of the stack, so stack_.back() is
    // valid even after surplus end tags.
    nodes_.emplace_back();
    stack_.push_back(0);
    const char* p = m_;
    while (p < end_) {
      const char* lt = static_cast<const char*>(std::memchr(p, '<', size_t(end_ - p)));
      if (!lt) break;
      p = Markup(lt);
    }
    for (Pending& ref : pending_) {
      auto it = ids_.find(ref.id);
      // References to an id that does not occur are dropped, as they add neither depth nor
      // elements.
      if (it != ids_.end()) nodes_[ref.source].refs.emplace_back(it->second, ref.isUse);
    }
    Evaluate();
  }

 private:
  const char* SkipPast(const char* from, std::string_view word) {
    const char* hit = Find(from, end_, word);
    return hit == end_ ? end_ : hit + word.size();
  }

  // Handles the construct that starts at lt and returns where to search on. The result lies beyond
  // lt in every case, so Run moves forward; an unterminated construct returns the end.
  const char* Markup(const char* lt) {
    const char* q = lt + 1;
    if (StartsNoCase(lt, end_, "<!--")) return SkipPast(lt + 4, "-->");
    if (StartsNoCase(lt, end_, "<![cdata[")) return SkipPast(lt + 9, "]]>");
    if (q < end_ && *q == '!') {
      // A DOCTYPE may carry declarations in brackets, so in <!DOCTYPE svg [<!ENTITY a "b">]> the
      // first '>' must not end it.
      int brackets = 0;
      for (++q; q < end_; ++q) {
        if (*q == '[') ++brackets;
        else if (*q == ']') brackets = std::max(0, brackets - 1);
        else if (*q == '>' && brackets == 0) return q + 1;
      }
      return end_;
    }
    if (q < end_ && *q == '/') {
      // An end tag closes the innermost open element without comparing names. Each stack is tested
      // for content first, so surplus end tags do no harm to the counts.
      if (depth_ > 0) --depth_;
      if (stack_.size() > 1) stack_.pop_back();
      if (!filtered_.empty()) {
        filteredOpen_ -= filtered_.back();
        filtered_.pop_back();
      }
      // filterAt_ holds the depth inside the filter element: one opened at depth 3 is left when
      // the depth falls to 2.
      if (filterAt_ && depth_ < filterAt_) filterAt_ = 0;
      const char* gt = static_cast<const char*>(std::memchr(q, '>', size_t(end_ - q)));
      return gt ? gt + 1 : end_;
    }
    if (q < end_ && *q == '?') return SkipPast(q + 1, "?>");
    if (q < end_ && IsNameChar(*q)) return StartTag(q);
    return q;
  }

  // Collects url(#id) references from one attribute value; a url( that does not lead to '#' is
  // passed over. They are marked as not a use, so Evaluate lets them add depth but no elements.
  void UrlRefs(const char* v, const char* ve) {
    for (const char* p = v; (p = FindNoCase(p, ve, "url(")) != ve;) {
      p += 4;
      while (p < ve && (IsSpace(*p) || *p == '"' || *p == '\'')) ++p;
      if (p >= ve || *p != '#') continue;
      const char* id = ++p;
      while (p < ve && !IsSpace(*p) && *p != '"' && *p != '\'' && *p != ')') ++p;
      if (p > id) tagRefs_.push_back({0, std::string(id, p), false});
    }
  }

  void Coordinates(const char* v, const char* ve) {
    for (const char* p = v; p < ve;) {
      const unsigned char c = *p;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        double x = 0;
        // On success ParseNumber has moved p past the number. On failure, as for a lone '-', p has
        // not moved and the step below is what ends the loop.
        if (ParseNumber(p, ve, x)) {
          if (std::isfinite(x) && std::fabs(x) <= 1e12) r_.maxCoord = std::max(r_.maxCoord, std::fabs(x));
          continue;
        }
      }
      ++p;
    }
  }

  void ViewBox(const char* v, const char* ve) {
    double n[4] = {0, 0, 0, 0};
    int count = 0;
    const char* p = v;
    while (count < 4) {
      while (p < ve && IsSeparator(*p)) ++p;
      if (p >= ve || !ParseNumber(p, ve, n[count])) break;
      ++count;
    }
    // The sides are taken only when all four numbers were read, so a short list leaves them as
    // they were: "0 0 200 100" gives 200 and 100.
    if (count == 4 && std::isfinite(n[2]) && std::isfinite(n[3])) {
      vbW_ = std::fabs(n[2]);
      vbH_ = std::fabs(n[3]);
    }
  }

  // Reads one start tag from its name on and returns the position after it, or the closing tag for
  // style and script. What depends on the whole tag, such as its node, its references and the root
  // size, is settled after the attribute loop, because attributes come in any order.
  const char* StartTag(const char* nameAt) {
    const char* p = nameAt;
    while (p < end_ && IsNameChar(*p)) ++p;
    const size_t nameLen = size_t(p - nameAt);
    const bool isUse = EqualsNoCase(nameAt, nameLen, "use");
    const bool isSvg = EqualsNoCase(nameAt, nameLen, "svg");
    const bool isStyle = EqualsNoCase(nameAt, nameLen, "style");
    const bool isScript = EqualsNoCase(nameAt, nameLen, "script");
    Tag tag;
    tag.turbulence = EqualsNoCase(nameAt, nameLen, "feturbulence");
    tag.morphology = EqualsNoCase(nameAt, nameLen, "femorphology");
    const bool isFilter = EqualsNoCase(nameAt, nameLen, "filter");
    // Filter primitives; the transfer functions, merge inputs and light sources belong to one.
    const bool isPrimitive = nameLen > 2 && Lower(nameAt[0]) == 'f' && Lower(nameAt[1]) == 'e' &&
                             !StartsNoCase(nameAt, nameAt + nameLen, "fefunc") &&
                             !EqualsNoCase(nameAt, nameLen, "femergenode") &&
                             !EqualsNoCase(nameAt, nameLen, "fedistantlight") &&
                             !EqualsNoCase(nameAt, nameLen, "fepointlight") &&
                             !EqualsNoCase(nameAt, nameLen, "fespotlight");
    if (isPrimitive) {
      // Two counts: one for the whole document, and one for the outermost open filter, whose
      // largest value is kept.
      ++r_.filterPrimitives;
      if (filterAt_) r_.maxFilterPrimitives = std::max(r_.maxFilterPrimitives, ++filterPrimitives_);
    }
    const bool rootSvg = isSvg && !seenRoot_;
    // The first svg element alone sets the drawing's extent; the width and viewBox of nested ones
    // are ignored.
    if (rootSvg) {
      seenRoot_ = true;
      widthRead_ = heightRead_ = false;
      vbW_ = vbH_ = 0;
    }
    std::string id;
    tagRefs_.clear();
    bool selfClosing = false;
    while (p < end_) {
      while (p < end_ && IsSpace(*p)) ++p;
      if (p >= end_) break;
      if (*p == '>') {
        ++p;
        break;
      }
      if (*p == '/' && p + 1 < end_ && p[1] == '>') {
        selfClosing = true;
        p += 2;
        break;
      }
      const char* an = p;
      while (p < end_ && IsNameChar(*p)) ++p;
      const size_t anLen = size_t(p - an);
      if (anLen == 0) {
        // Without this step the loop would stay at the same character for ever.
        ++p;  // a stray character
        continue;
      }
      while (p < end_ && IsSpace(*p)) ++p;
      if (p >= end_ || *p != '=') continue;
      ++p;
      while (p < end_ && IsSpace(*p)) ++p;
      const char* v = p;
      const char* ve = p;
      if (p < end_ && (*p == '"' || *p == '\'')) {
        const char quote = *p;
        v = p + 1;
        const char* close = static_cast<const char*>(std::memchr(v, quote, size_t(end_ - v)));
        // A value whose quote is never closed runs to the end of the text, which also ends the
        // tag.
        ve = close ? close : end_;
        p = close ? close + 1 : end_;
      } else {
        while (p < end_ && !IsSpace(*p) && *p != '>') ++p;
        ve = p;
      }
      Attribute(an, anLen, v, ve, isUse, rootSvg, id, tag);
    }
    // Open ancestors that name a filter, plus this element. It is recorded before the self-closing
    // return, so a filtered <rect/> counts as well.
    const uint32_t filteredHere = filteredOpen_ + (tag.filtered ? 1 : 0);
    r_.filterNesting = std::max(r_.filterNesting, filteredHere);

    ++r_.elems;
    uint32_t node = stack_.back();
    // An element with an id gets a node of its own under the enclosing one, since references can
    // reach it; others just add to the enclosing node's count. For a repeated id, emplace keeps
    // the first element.
    if (!id.empty() && nodes_.size() < kMaxNodes) {
      node = uint32_t(nodes_.size());
      nodes_.emplace_back();
      nodes_[stack_.back()].children.push_back(node);
      ids_.emplace(id, node);
    }
    nodes_[node].ownCount += 1;
    for (Pending& ref : tagRefs_) {
      ref.source = node;
      pending_.push_back(std::move(ref));
    }
    tagRefs_.clear();
    if (rootSvg) {
      // A viewBox side goes before the width or height attribute, and 0 means unknown.
      r_.rootW = vbW_ > 0 ? vbW_ : (widthRead_ ? std::fabs(width_) : 0);
      r_.rootH = vbH_ > 0 ? vbH_ : (heightRead_ ? std::fabs(height_) : 0);
      // The length that percentages refer to in SVG, the diagonal divided by the root of 2: a 300
      // x 400 drawing gives sqrt(125000), about 353.6.
      lengthRef_ = (r_.rootW > 0 || r_.rootH > 0) ? std::sqrt((r_.rootW * r_.rootW + r_.rootH * r_.rootH) / 2) : 0;
    }
    if (selfClosing) return p;
    // An element without a node of its own pushes the enclosing node again, so that each end tag
    // can pop exactly one entry.
    stack_.push_back(node);
    ++depth_;
    r_.maxDepth = std::max(r_.maxDepth, depth_);
    filtered_.push_back(tag.filtered ? 1 : 0);
    filteredOpen_ = filteredHere;
    // Set for the outermost filter only, so primitives in a nested one go on adding to the same
    // count.
    if (isFilter && !filterAt_) {
      filterAt_ = depth_;
      filterPrimitives_ = 0;
    }
    // The content is text, in which a '<' starts no element, so the walk jumps over it. It resumes
    // at the closing tag itself, which Markup then reads to take the element off the stacks.
    if (isStyle || isScript) {
      const char* close = FindNoCase(p, end_, isStyle ? "</style" : "</script");
      if (isStyle && dashFlag_) ScanCssForDash(m_, p, close, lengthRef_, r_.dashes);
      if (isStyle) CssFontSizes(p, close);
      return close;
    }
    return p;
  }

  // What Attribute needs to know about the current element, and what it reports back to StartTag
  // through filtered.
  struct Tag {
    bool turbulence = false, morphology = false;
    bool filtered = false;  // names a filter
  };

  double Extent() const { return std::max(r_.rootW, r_.rootH); }

  void FontSize(const char* v, const char* ve) {
    double px = 0;
    if (FontSizePx(v, ve, px)) r_.maxFontSizePx = std::max(r_.maxFontSizePx, px);
  }

  // The size in a font shorthand: the first token that is a number with a unit.
  void FontShorthand(const char* v, const char* ve) {
    for (const char* p = v; p < ve;) {
      while (p < ve && (IsSpace(*p) || *p == '/')) ++p;
      const char* t = p;
      while (p < ve && !IsSpace(*p) && *p != '/') ++p;
      const char* c = t;
      double x = 0;
      // A bare number is a weight and is passed over: in "italic 700 12px/14px serif" the parse of
      // 700 uses up its token, while 12px leaves a unit and is taken.
      if (p > t && ParseNumber(c, p, x) && c < p) {
        FontSize(t, p);
        return;
      }
    }
  }

  void CssFontSizes(const char* begin, const char* end) {
    for (const char* p = begin; (p = FindNoCase(p, end, "font")) != end; p += 4) {
      if (p > begin && IsNameChar(p[-1])) continue;
      // After the name, a colon has to follow, which rules out font-family and font-size-adjust.
      const bool sized = StartsNoCase(p, end, "font-size");
      const char* q = p + (sized ? 9 : 4);
      while (q < end && IsSpace(*q)) ++q;
      if (q >= end || *q != ':') continue;
      const char* v = q + 1;
      const char* ve = v;
      while (ve < end && *ve != ';' && *ve != '}' && *ve != '"' && *ve != '\'') ++ve;
      if (sized) FontSize(v, ve);
      else FontShorthand(v, ve);
    }
  }

  // Feeds one attribute to the measures. The groups of tests are separate because one attribute
  // can matter to several: a style is read for font sizes, for a filter and for dashes. References
  // are collected from the value whatever the attribute's name.
  void Attribute(const char* an, size_t anLen, const char* v, const char* ve, bool isUse, bool rootSvg,
                 std::string& id, Tag& tag) {
    if (EqualsNoCase(an, anLen, "font-size")) {
      FontSize(v, ve);
    } else if (EqualsNoCase(an, anLen, "font")) {
      FontShorthand(v, ve);
    } else if (EqualsNoCase(an, anLen, "filter")) {
      // filter="none" names no filter, so only a value with url( counts.
      tag.filtered = FindNoCase(v, ve, "url(") != ve;
    } else if (tag.turbulence && EqualsNoCase(an, anLen, "numoctaves")) {
      const char* c = v;
      while (c < ve && IsSpace(*c)) ++c;
      double x = 0;
      // "0e999" parses as zero times infinity, which is NaN; it is turned into 0 so that it cannot
      // upset the maximum.
      if (ParseNumber(c, ve, x)) r_.maxOctaves = std::max(r_.maxOctaves, std::isnan(x) ? 0 : x);
    } else if (tag.morphology && EqualsNoCase(an, anLen, "radius")) {
      for (const char* c = v; c < ve;) {
        while (c < ve && IsSeparator(*c)) ++c;
        double x = 0;
        if (c >= ve || !ParseNumber(c, ve, x)) break;
        // A radius may hold two numbers, and the larger magnitude counts: "3 -5" gives 5.
        if (!std::isnan(x)) r_.maxMorphologyRadius = std::max(r_.maxMorphologyRadius, std::fabs(x));
      }
    } else if (EqualsNoCase(an, anLen, "points") || EqualsNoCase(an, anLen, "d")) {
      // Two numbers make a point. Path data is measured the same way, so this is an estimate for
      // commands that take other counts.
      r_.maxPoints = std::max(r_.maxPoints, CountNumbers(v, ve) / 2);
    }
    if ((EqualsNoCase(an, anLen, "href") || EqualsNoCase(an, anLen, "xlink:href")) && StartsNoCase(v, ve, "data:")) {
      uint64_t w = 0, h = 0;
      // The picture's cost at 4 bytes a pixel: 20000 x 20000 claims 1.6 GB. The division tests for
      // overflow beforehand, and a claim too large is pinned at 2^62.
      if (DataImageClaim(v, ve, w, h))
        r_.maxDataImageBytes = std::max(r_.maxDataImageBytes, w > 0 && h > 0 && h > (uint64_t(1) << 62) / 4 / w
                                                                  ? uint64_t(1) << 62 : w * h * 4);
    }
    if (EqualsNoCase(an, anLen, "style")) {
      CssFontSizes(v, ve);
      const char* fv = nullptr;
      const char* fve = nullptr;
      if (CssValue(v, ve, "filter", fv, fve) && FindNoCase(fv, fve, "url(") != fve) tag.filtered = true;
    }
    if (EqualsNoCase(an, anLen, "id")) {
      id.assign(v, ve);
    } else if (isUse && (EqualsNoCase(an, anLen, "xlink:href") || EqualsNoCase(an, anLen, "href"))) {
      // Only a use of an element in the same document is recorded; the '#' is left out so the name
      // matches the id.
      if (v < ve && *v == '#') tagRefs_.push_back({0, std::string(v + 1, ve), true});
    } else if (rootSvg && EqualsNoCase(an, anLen, "width")) {
      const char* c = v;
      double x = 0;
      if (ParseNumber(c, ve, x) && std::isfinite(x)) width_ = x, widthRead_ = true;
    } else if (rootSvg && EqualsNoCase(an, anLen, "height")) {
      const char* c = v;
      double x = 0;
      if (ParseNumber(c, ve, x) && std::isfinite(x)) height_ = x, heightRead_ = true;
    } else if (rootSvg && EqualsNoCase(an, anLen, "viewbox")) {
      ViewBox(v, ve);
    } else if (dashFlag_ && (EqualsNoCase(an, anLen, "d") || EqualsNoCase(an, anLen, "points"))) {
      Coordinates(v, ve);
    } else if (dashFlag_ && EqualsNoCase(an, anLen, kDashName)) {
      double sum = 0;
      // The offset points at the attribute's name, not its value, because the name is what gets
      // overwritten.
      if (DashSumUserUnits(v, ve, lengthRef_, sum)) r_.dashes.push_back({size_t(an - m_), sum});
    } else if (dashFlag_ && EqualsNoCase(an, anLen, "style")) {
      ScanCssForDash(m_, v, ve, lengthRef_, r_.dashes);
    }
    UrlRefs(v, ve);
  }

  // Iterative post-order walk; a node already entered is not entered again, which breaks
  // reference cycles.
  void Evaluate() {
    // A stack entry of the walk: the node, and the index of its next successor, children first and
    // then references.
    struct Frame {
      uint32_t node;
      size_t next;
    };
    std::vector<Frame> work;
    for (uint32_t start = 0; start < nodes_.size(); ++start) {
      if (nodes_[start].state != 0) continue;
      nodes_[start].state = 1;
      work.push_back({start, 0});
      while (!work.empty()) {
        Frame& f = work.back();
        GuardNode& n = nodes_[f.node];
        const size_t successors = n.children.size() + n.refs.size();
        if (f.next < successors) {
          // The index moves on before the push below, which may reallocate work and leave f
          // dangling; nothing touches f after that.
          const size_t i = f.next++;
          const uint32_t s = i < n.children.size() ? n.children[i] : n.refs[i - n.children.size()].first;
          if (nodes_[s].state == 0) {
            nodes_[s].state = 1;
            work.push_back({s, 0});
          }
          continue;
        }
        uint64_t total = n.ownCount;
        uint32_t depth = 0;
        for (uint32_t c : n.children) {
          const GuardNode& child = nodes_[c];
          // A node still being walked is part of a cycle and has no final total, so it adds
          // nothing.
          if (child.state != 2) continue;
          total = std::min(kSaturate, total + child.total);
          depth = std::max(depth, child.refDepth);
        }
        for (const auto& [target, use] : n.refs) {
          const GuardNode& t = nodes_[target];
          if (t.state != 2) continue;
          // A use adds twice its target's total. If a totals 10 and group b holds two uses of it,
          // b comes to 1 + 2 + 20 + 20 = 43.
          if (use) total = std::min(kSaturate, total + (t.total > kSaturate / 2 ? kSaturate : 2 * t.total));
          depth = std::max(depth, std::min(t.refDepth + 1, kRefDepthCap));
        }
        n.total = total;
        n.refDepth = depth;
        n.state = 2;
        work.pop_back();
      }
    }
    // Node 0 gathers the totals of the whole tree, so what exceeds the elements written is what
    // uses add. With the svg element, a and b above, that is 54 - 14 = 40.
    r_.refDepth = nodes_[0].refDepth;
    r_.expansion = nodes_[0].total > r_.elems ? nodes_[0].total - r_.elems : 0;
  }

  const char* m_;
  const char* end_;
  ScanResult& r_;
  bool dashFlag_ = false;
  uint32_t depth_ = 0;
  bool seenRoot_ = false;
  bool widthRead_ = false, heightRead_ = false;
  double width_ = 0, height_ = 0, vbW_ = 0, vbH_ = 0, lengthRef_ = 0;
  std::vector<GuardNode> nodes_;
  std::vector<uint32_t> stack_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<Pending> pending_;
  std::vector<Pending> tagRefs_;
  std::vector<uint8_t> filtered_;  // per open element: it names a filter
  uint32_t filteredOpen_ = 0;
  uint32_t filterAt_ = 0;          // depth of the open filter element, 0: none
  uint32_t filterPrimitives_ = 0;
};

}  // namespace

// Reads a decimal number at the cursor. On success the cursor stands after it; on failure both
// cursor and out are unchanged. The result may be infinite ("1e999") or NaN, so callers have to
// test for that.
bool ParseNumber(const char*& cursor, const char* end, double& out) {
  const char* p = cursor;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  double mantissa = 0;
  int digits = 0, fraction = 0;
  while (p < end && *p >= '0' && *p <= '9') mantissa = mantissa * 10 + (*p++ - '0'), ++digits;
  if (p < end && *p == '.') {
    const char* f = p + 1;
    int fd = 0;
    double m = mantissa;
    while (f < end && *f >= '0' && *f <= '9') m = m * 10 + (*f++ - '0'), ++fd;
    // "5." and ".5" are numbers, but a lone "." is not and leaves the digit count at 0.
    if (fd > 0 || digits > 0) {
      mantissa = m;
      fraction = fd;
      digits += fd;
      p = f;
    }
  }
  if (digits == 0) return false;
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    bool eneg = false;
    if (e < end && (*e == '+' || *e == '-')) eneg = *e++ == '-';
    // An 'e' belongs to the number only if digits follow, so "2em" reads as 2 and leaves "em" for
    // the unit.
    if (e < end && *e >= '0' && *e <= '9') {
      while (e < end && *e >= '0' && *e <= '9' && exponent <= 99999) exponent = exponent * 10 + (*e++ - '0');
      if (eneg) exponent = -exponent;
      p = e;
    }
  }
  // "1.25e2" has mantissa 125, two fraction digits and exponent 2, hence 125 * 10^0 = 125.
  const double value = mantissa * std::pow(10.0, double(exponent - fraction));
  out = negative ? -value : value;
  cursor = p;
  return true;
}

// Adds up the entries of a dash list. False means there is nothing to judge: a word such as none,
// a negative or infinite entry, or a percentage without a reference length.
bool DashSumUserUnits(const char* begin, const char* end, double lengthRef, double& sum) {
  double total = 0;
  size_t entries = 0;
  for (const char* p = begin; p < end;) {
    while (p < end && IsSeparator(*p)) ++p;
    if (p >= end) break;
    double v = 0;
    if (!ParseNumber(p, end, v)) return false;
    if (!std::isfinite(v) || (v < 0 && v != 0)) return false;
    if (p < end && *p == '%') {
      if (!(lengthRef > 0)) return false;
      // With a reference length of 200, "4, 2 10%" sums to 4 + 2 + 20 = 26.
      v = v * lengthRef / 100;
    }
    while (p < end && !IsSeparator(*p)) ++p;  // units
    total += v;
    ++entries;
  }
  sum = total;
  // An empty list or one of zeros draws a solid stroke anyway, so it needs no record.
  return entries > 0 && total > 0;
}

void ScanCssForDash(const char* markup, const char* begin, const char* end, double lengthRef,
                    std::vector<DashRecord>& records) {
  // The bound guarantees that the 16 characters compared below lie inside the range.
  for (const char* p = begin; end - p >= 16;) {
    if (!EqualsNoCase(p, kDashLen, kDashName) || (p > markup && IsNameChar(p[-1]))) {
      ++p;
      continue;
    }
    const char* q = p + kDashLen;
    while (q < end && IsSpace(*q)) ++q;
    if (q < end && *q == ':') {
      const char* v = q + 1;
      const char* ve = v;
      while (ve < end && *ve != ';' && *ve != '}') ++ve;
      double sum = 0;
      // Offsets count from the start of the whole markup, not of this piece of CSS, so that they
      // can be used for patching.
      if (DashSumUserUnits(v, ve, lengthRef, sum)) records.push_back({size_t(p - markup), sum});
      p = ve;
    } else {
      p += kDashLen;
    }
  }
}

// Returns null when all limits hold, else a short name for the first one exceeded, in the order
// tested here. The result is filled in either case, so a caller can log the measures or go on to
// the dashes.
const char* Scan(const uint8_t* markup, size_t size, ScanResult& result, uint64_t imageBudget) {
  result = ScanResult{};
  Scanner(reinterpret_cast<const char*>(markup), size, result).Run();
  if (result.maxDepth > kMaxNesting) return "nest-depth";
  if (result.refDepth > kMaxRefDepth) return "ref-depth";
  if (result.expansion > kMaxExpansion) return "use-expansion";
  const double extent = std::max(result.rootW, result.rootH);
  if (result.maxFontSizePx > FontSizeLimit(extent)) return "font-size";
  if (result.maxOctaves > kMaxOctaves) return "octaves";
  if (result.maxFilterPrimitives > kMaxFilterPrimitives || result.filterPrimitives > kMaxAllFilterPrimitives)
    return "filter-primitives";
  if (result.filterNesting > kMaxFilterNesting) return "filter-nesting";
  if (result.maxPoints > kMaxPoints) return "points";
  if (result.maxMorphologyRadius > MorphologyRadiusLimit(extent)) return "morphology";
  // A budget of 0 switches this test off.
  if (imageBudget && result.maxDataImageBytes > imageBudget) return "data-image";
  return nullptr;
}

double FontSizeLimit(double extent) {
  // The limit grows with the drawing; an extent that is zero or not finite leaves the fixed limit.
  return std::max(kMaxFontSizePx, std::isfinite(extent) ? kFontSizePerExtent * extent : 0.0);
}

double MorphologyRadiusLimit(double extent) {
  // A radius may reach the drawing's larger side, but the limit does not fall below 1; a fixed one
  // applies if no extent is known.
  return extent > 0 && std::isfinite(extent) ? std::max(extent, 1.0) : kMorphologyRadiusNoExtent;
}

// Converts a font size to pixels: "12pt" gives 16 and "1.5em" gives 24. A missing or unknown unit
// counts as pixels, and a word such as large gives false. An infinite size passes through and then
// exceeds the limit in Scan.
bool FontSizePx(const char* begin, const char* end, double& px) {
  const char* p = begin;
  while (p < end && IsSpace(*p)) ++p;
  double x = 0;
  if (!ParseNumber(p, end, x) || std::isnan(x)) return false;
  const char* u = p;
  while (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '%')) ++p;
  const size_t n = size_t(p - u);
  struct Unit {
    const char* name;
    double px;
  };
  // em and its kin against the default 16 px; viewport units against a 1024 px view.
  static constexpr Unit kUnits[] = {{"px", 1},    {"pt", 4.0 / 3}, {"pc", 16},      {"in", 96},     {"cm", 96 / 2.54},
                                    {"mm", 9.6 / 2.54}, {"q", 2.4 / 2.54}, {"em", 16}, {"rem", 16}, {"ex", 8},
                                    {"ch", 8},    {"%", 0.16},     {"vw", 10.24},   {"vh", 10.24},  {"vmin", 10.24},
                                    {"vmax", 10.24}};
  double scale = 1;
  for (const Unit& unit : kUnits)
    if (EqualsNoCase(u, n, unit.name)) scale = unit.px;
  px = std::fabs(x) * scale;
  return true;
}

// Decodes the start of a base64 data URL, just enough for PictureHeaderClaim to read the declared
// size. Other encodings, or a character outside the alphabet, give false.
bool DataImageClaim(const char* value, const char* end, uint64_t& width, uint64_t& height) {
  const char* comma = static_cast<const char*>(std::memchr(value, ',', size_t(end - value)));
  if (!comma || FindNoCase(value, comma, ";base64") == comma) return false;
  // The headers that matter sit in the first bytes; a JPEG's frame header may follow large
  // metadata segments.
  constexpr size_t kHead = 256 << 10;
  std::vector<uint8_t> head;
  head.reserve(std::min(kHead, size_t(end - comma) * 3 / 4 + 3));
  uint32_t acc = 0;
  int bits = 0;
  for (const char* p = comma + 1; p < end && head.size() < kHead; ++p) {
    const unsigned char c = *p;
    if (c == '=') break;
    const int d = Base64Digit(c);
    if (d < 0) {
      if (IsSpace(c)) continue;  // line breaks
      return false;
    }
    // Each digit adds 6 bits, and a byte is taken out once 8 are there, so four digits give three
    // bytes. Older bits run off the top of acc, which is harmless because they have been written
    // already.
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      head.push_back(uint8_t(acc >> bits));
    }
  }
  return PictureHeaderClaim(head.data(), head.size(), width, height);
}

double DashFloor(const ScanResult& r) {
  const double extent = std::max({r.maxCoord, r.rootW, r.rootH});
  // Dashes summing to less than a ten-thousandth of the largest known measure are too fine: 0.1
  // for an extent of 1000. The fixed value is the same share of 1024.
  return extent > 0 ? 1e-4 * extent : 0.1024;
}

// Makes the same tests as NeutralizeDashes without writing, so a caller can find out first whether
// it needs a writable copy.
bool AnyDashBelowFloor(size_t size, const ScanResult& r) {
  const double floor = DashFloor(r);
  for (const DashRecord& d : r.dashes)
    if (d.length < floor && d.offset <= size && size - d.offset >= kDashLen) return true;
  return false;
}

size_t NeutralizeDashes(uint8_t* markup, size_t size, const ScanResult& r) {
  const double floor = DashFloor(r);
  size_t n = 0;
  for (const DashRecord& d : r.dashes) {
    // The offset is compared before the subtraction, which would wrap round for an offset past the
    // end.
    if (!(d.length < floor) || d.offset > size || size - d.offset < kDashLen) continue;
    std::memcpy(markup + d.offset, kDashNeutral, kDashLen);
    ++n;
  }
  return n;
}

}  // namespace pellcore::svgscan
