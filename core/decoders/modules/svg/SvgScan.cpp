#include "core/decoders/modules/svg/SvgScan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellcore::svgscan {
namespace {

constexpr char kDashName[] = "stroke-dasharray";
constexpr size_t kDashLen = 16;
// Same length, a property no renderer knows: the stroke is drawn solid.
constexpr char kDashNeutral[] = "x-pelloraq-dashx";
static_assert(sizeof(kDashNeutral) - 1 == kDashLen);
constexpr uint32_t kMaxNodes = 16777215;
constexpr uint64_t kSaturate = 4000000000ull;
constexpr uint32_t kRefDepthCap = 128;

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}
bool IsSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsSeparator(unsigned char c) { return IsSpace(c) || c == ','; }
unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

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
const char* Find(const char* p, const char* end, std::string_view word) {
  const void* hit = memmem(p, size_t(end - p), word.data(), word.size());
  return hit ? static_cast<const char*>(hit) : end;
}

struct GuardNode {
  uint64_t ownCount = 0;
  uint64_t total = 0;
  uint32_t refDepth = 0;
  uint8_t state = 0;
  std::vector<uint32_t> children;
  std::vector<std::pair<uint32_t, bool>> refs;  // target, isUse
};

struct Pending {
  uint32_t source;
  std::string id;
  bool isUse;
};

class Scanner {
 public:
  Scanner(const char* markup, size_t size, ScanResult& r) : m_(markup), end_(markup + size), r_(r) {}

  void Run() {
    dashFlag_ = FindNoCase(m_, end_, kDashName) != end_;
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
      if (it != ids_.end()) nodes_[ref.source].refs.emplace_back(it->second, ref.isUse);
    }
    Evaluate();
  }

 private:
  const char* SkipPast(const char* from, std::string_view word) {
    const char* hit = Find(from, end_, word);
    return hit == end_ ? end_ : hit + word.size();
  }

  const char* Markup(const char* lt) {
    const char* q = lt + 1;
    if (StartsNoCase(lt, end_, "<!--")) return SkipPast(lt + 4, "-->");
    if (StartsNoCase(lt, end_, "<![cdata[")) return SkipPast(lt + 9, "]]>");
    if (q < end_ && *q == '!') {
      int brackets = 0;
      for (++q; q < end_; ++q) {
        if (*q == '[') ++brackets;
        else if (*q == ']') brackets = std::max(0, brackets - 1);
        else if (*q == '>' && brackets == 0) return q + 1;
      }
      return end_;
    }
    if (q < end_ && *q == '/') {
      if (depth_ > 0) --depth_;
      if (stack_.size() > 1) stack_.pop_back();
      const char* gt = static_cast<const char*>(std::memchr(q, '>', size_t(end_ - q)));
      return gt ? gt + 1 : end_;
    }
    if (q < end_ && *q == '?') return SkipPast(q + 1, "?>");
    if (q < end_ && IsNameChar(*q)) return StartTag(q);
    return q;
  }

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
    if (count == 4 && std::isfinite(n[2]) && std::isfinite(n[3])) {
      vbW_ = std::fabs(n[2]);
      vbH_ = std::fabs(n[3]);
    }
  }

  const char* StartTag(const char* nameAt) {
    const char* p = nameAt;
    while (p < end_ && IsNameChar(*p)) ++p;
    const size_t nameLen = size_t(p - nameAt);
    const bool isUse = EqualsNoCase(nameAt, nameLen, "use");
    const bool isSvg = EqualsNoCase(nameAt, nameLen, "svg");
    const bool isStyle = EqualsNoCase(nameAt, nameLen, "style");
    const bool isScript = EqualsNoCase(nameAt, nameLen, "script");
    const bool rootSvg = isSvg && !seenRoot_;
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
        ve = close ? close : end_;
        p = close ? close + 1 : end_;
      } else {
        while (p < end_ && !IsSpace(*p) && *p != '>') ++p;
        ve = p;
      }
      Attribute(an, anLen, v, ve, isUse, rootSvg, id);
    }

    ++r_.elems;
    uint32_t node = stack_.back();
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
      r_.rootW = vbW_ > 0 ? vbW_ : (widthRead_ ? std::fabs(width_) : 0);
      r_.rootH = vbH_ > 0 ? vbH_ : (heightRead_ ? std::fabs(height_) : 0);
      lengthRef_ = (r_.rootW > 0 || r_.rootH > 0) ? std::sqrt((r_.rootW * r_.rootW + r_.rootH * r_.rootH) / 2) : 0;
    }
    if (selfClosing) return p;
    stack_.push_back(node);
    ++depth_;
    r_.maxDepth = std::max(r_.maxDepth, depth_);
    if (isStyle || isScript) {
      const char* close = FindNoCase(p, end_, isStyle ? "</style" : "</script");
      if (isStyle && dashFlag_) ScanCssForDash(m_, p, close, lengthRef_, r_.dashes);
      return close;
    }
    return p;
  }

  void Attribute(const char* an, size_t anLen, const char* v, const char* ve, bool isUse, bool rootSvg,
                 std::string& id) {
    if (EqualsNoCase(an, anLen, "id")) {
      id.assign(v, ve);
    } else if (isUse && (EqualsNoCase(an, anLen, "xlink:href") || EqualsNoCase(an, anLen, "href"))) {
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
      if (DashSumUserUnits(v, ve, lengthRef_, sum)) r_.dashes.push_back({size_t(an - m_), sum});
    } else if (dashFlag_ && EqualsNoCase(an, anLen, "style")) {
      ScanCssForDash(m_, v, ve, lengthRef_, r_.dashes);
    }
    UrlRefs(v, ve);
  }

  // Iterative post-order walk; a node already entered is not entered again, which breaks
  // reference cycles.
  void Evaluate() {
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
          if (child.state != 2) continue;
          total = std::min(kSaturate, total + child.total);
          depth = std::max(depth, child.refDepth);
        }
        for (const auto& [target, use] : n.refs) {
          const GuardNode& t = nodes_[target];
          if (t.state != 2) continue;
          if (use) total = std::min(kSaturate, total + (t.total > kSaturate / 2 ? kSaturate : 2 * t.total));
          depth = std::max(depth, std::min(t.refDepth + 1, kRefDepthCap));
        }
        n.total = total;
        n.refDepth = depth;
        n.state = 2;
        work.pop_back();
      }
    }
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
};

}  // namespace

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
    if (e < end && *e >= '0' && *e <= '9') {
      while (e < end && *e >= '0' && *e <= '9' && exponent <= 99999) exponent = exponent * 10 + (*e++ - '0');
      if (eneg) exponent = -exponent;
      p = e;
    }
  }
  const double value = mantissa * std::pow(10.0, double(exponent - fraction));
  out = negative ? -value : value;
  cursor = p;
  return true;
}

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
      v = v * lengthRef / 100;
    }
    while (p < end && !IsSeparator(*p)) ++p;  // units
    total += v;
    ++entries;
  }
  sum = total;
  return entries > 0 && total > 0;
}

void ScanCssForDash(const char* markup, const char* begin, const char* end, double lengthRef,
                    std::vector<DashRecord>& records) {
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
      if (DashSumUserUnits(v, ve, lengthRef, sum)) records.push_back({size_t(p - markup), sum});
      p = ve;
    } else {
      p += kDashLen;
    }
  }
}

const char* Scan(const uint8_t* markup, size_t size, ScanResult& result) {
  result = ScanResult{};
  Scanner(reinterpret_cast<const char*>(markup), size, result).Run();
  if (result.maxDepth > kMaxNesting) return "nest-depth";
  if (result.refDepth > kMaxRefDepth) return "ref-depth";
  if (result.expansion > kMaxExpansion) return "use-expansion";
  return nullptr;
}

double DashFloor(const ScanResult& r) {
  const double extent = std::max({r.maxCoord, r.rootW, r.rootH});
  return extent > 0 ? 1e-4 * extent : 0.1024;
}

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
    if (!(d.length < floor) || d.offset > size || size - d.offset < kDashLen) continue;
    std::memcpy(markup + d.offset, kDashNeutral, kDashLen);
    ++n;
  }
  return n;
}

}  // namespace pellcore::svgscan
