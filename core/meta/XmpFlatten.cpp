/*
 * Turns an XMP packet into rows of the dump in one forward pass over its bytes. Start tags push a
 * frame, character data collects in the top frame, and an end tag pops it; only at that pop is it
 * known whether the element is a list item, a plain value or a mere container. Attributes of
 * rdf:Description skip the stack and give their rows at the start tag. There is no error result: a
 * construct without its end takes the rest of the packet, and frames still open at the end are
 * closed as if their end tags had come.
 */
#include "core/meta/XmpFlatten.h"

#include <cstring>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/meta/LegacyText.h"
#include "core/meta/MetaDump.h"

namespace pellcore {
namespace {

constexpr size_t kMaxFrames = 64;
constexpr size_t kMaxAttributes = 64;
constexpr size_t kMaxName = 256;
constexpr size_t kMaxText = 8192;
// Counted against the rows already in the dump, so packets flattened into the same dump share it.
constexpr size_t kMaxRows = 256;

// One open element. listValue gathers the rdf:li items found below it, and hasChildProperty tells
// that a nested property has closed, which leaves its own text without a row.
struct Elem {
  std::string name;
  std::string text;
  std::string listValue;
  bool hasChildProperty = false;
};

// A non-empty prefix is required: "dc:title" passes, while "title", ":title" and "rdf:li" do not.
bool IsPropertyName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon != std::string_view::npos && colon != 0 && !XmpStructuralPrefix(name);
}

bool IsSpace(uint8_t b) { return b <= 0x20; }

// Position of the text at or after from, or size.
size_t Find(const uint8_t* d, size_t n, size_t from, const char* what) {
  // Also keeps n - from below from wrapping. Callers read a result of n as "not found" and stop
  // there.
  if (from >= n) return n;
  const std::string_view hay(reinterpret_cast<const char*>(d) + from, n - from);
  const size_t p = hay.find(what);
  return p == std::string_view::npos ? n : from + p;
}

bool At(const uint8_t* d, size_t n, size_t i, const char* what) {
  const size_t len = std::strlen(what);
  return i <= n && n - i >= len && std::memcmp(d + i, what, len) == 0;
}

void AddText(std::vector<Elem>& stack, const uint8_t* p, size_t len) {
  if (stack.empty()) return;
  std::string& text = stack.back().text;
  if (text.size() >= kMaxText) return;
  text.append(reinterpret_cast<const char*>(p), std::min(len, kMaxText - text.size()));
}

// Skips structural frames such as rdf:Bag to reach the property that owns a list item. The pointer
// is good only until the stack is next pushed or popped.
Elem* InnermostProperty(std::vector<Elem>& stack) {
  for (size_t i = stack.size(); i-- > 0;)
    if (IsPropertyName(stack[i].name)) return &stack[i];
  return nullptr;
}

void TrimBytes(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<uint8_t>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<uint8_t>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
}

// Pops the innermost frame and closes it.
void CloseInnermost(std::vector<Elem>& stack, MetaDump& dump) {
  // Taken off the stack first, so that the searches below see only the enclosing elements.
  Elem e = std::move(stack.back());
  stack.pop_back();
  TrimBytes(e.text);
  if (e.name == "rdf:li") {
    Elem* holder = InnermostProperty(stack);
    if (holder && !e.text.empty()) {
      // Items "a", "" and "b" give "a; b": an empty item adds no separator.
      if (!holder->listValue.empty()) holder->listValue += "; ";
      holder->listValue += e.text;
    }
    return;
  }
  if (!IsPropertyName(e.name)) return;
  // A list wins over loose text. The text of a property holding other properties is dropped, and
  // since children close first, the flag is already set here.
  if (!e.listValue.empty())
    XmpEmit(dump, e.name, DecodeXmlEntities(e.listValue));
  else if (!e.text.empty() && !e.hasChildProperty)
    XmpEmit(dump, e.name, DecodeXmlEntities(e.text));
  if (Elem* parent = InnermostProperty(stack)) parent->hasChildProperty = true;
}

// The code point of "#123" or "#x7B"; 0 for a bad or out-of-range reference.
uint32_t NumericReference(std::string_view ref) {
  size_t i = 1;
  unsigned base = 10;
  if (ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // "#" and "#x" have no digits.
  if (i >= ref.size()) return 0;
  uint64_t v = 0;
  for (; i < ref.size(); ++i) {
    const char c = ref[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return 0;
    v = v * base + digit;
    // Checked at each digit, so v cannot overflow however long the reference is. "#x41" goes 4,
    // then 4 * 16 + 1 = 65.
    if (v > 0x10FFFF) return 0;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

bool XmpStructuralPrefix(std::string_view name) {
  return name.starts_with("rdf:") || name.starts_with("x:") || name.starts_with("xml:") ||
         name.starts_with("xmlns:") || name == "xmlns";
}

void XmpEmit(MetaDump& dump, std::string_view name, std::string_view value) {
  if (dump.xmp.size() >= kMaxRows) return;
  if (value.size() > kMaxText) value = value.substr(0, kMaxText);
  std::wstring n = AcpOrUtf8ToWide(name), v = AcpOrUtf8ToWide(value);
  if (!n.empty() && !v.empty()) dump.xmp.emplace_back(std::move(n), std::move(v));
}

std::string DecodeXmlEntities(const uint8_t* d, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (d[i] != '&') {
      out.push_back(static_cast<char>(d[i]));
      continue;
    }
    size_t semi = n;
    // The semicolon may stand at most 11 bytes after the "&", which leaves room for 10 characters
    // between them; "#x10FFFF" needs 8.
    for (size_t k = i + 1; k < n && k <= i + 11; ++k)
      if (d[k] == ';') {
        semi = k;
        break;
      }
    if (semi == n) {
      out.push_back('&');
      continue;
    }
    const std::string_view ref(reinterpret_cast<const char*>(d + i + 1), semi - i - 1);
    if (ref == "lt")
      out.push_back('<');
    else if (ref == "gt")
      out.push_back('>');
    else if (ref == "amp")
      out.push_back('&');
    else if (ref == "quot")
      out.push_back('"');
    else if (ref == "apos")
      out.push_back('\'');
    else if (!ref.empty() && ref[0] == '#')
      if (const uint32_t cp = NumericReference(ref)) out += WideToUtf8(std::wstring(1, static_cast<wchar_t>(cp)));
    // Resumes after the semicolon, so replaced text is not decoded again: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semi;
  }
  return out;
}

void FlattenXmpPacket(const uint8_t* d, size_t n, MetaDump& dump) {
  if (!d || n == 0) return;
  dump.hasXmp = true;
  dump.xmpBytes += n;
  std::vector<Elem> stack;
  size_t i = 0;
  while (i < n) {
    if (d[i] != '<') {
      const void* lt = std::memchr(d + i, '<', n - i);
      const size_t end = lt ? static_cast<size_t>(static_cast<const uint8_t*>(lt) - d) : n;
      AddText(stack, d + i, end - i);
      i = end;
      continue;
    }
    if (At(d, n, i, "<?")) {
      const size_t e = Find(d, n, i + 2, "?>");
      i = e == n ? n : e + 2;
    } else if (At(d, n, i, "<!--")) {
      // Comments and CDATA must be tested before the plain "<!" branch, which would match both and
      // stop at the first ">" inside them.
      const size_t e = Find(d, n, i + 4, "-->");
      i = e == n ? n : e + 3;
    } else if (At(d, n, i, "<![CDATA[")) {
      const size_t e = Find(d, n, i + 9, "]]>");
      AddText(stack, d + i + 9, e - (i + 9));
      i = e == n ? n : e + 3;
    } else if (At(d, n, i, "<!")) {
      const size_t e = Find(d, n, i + 2, ">");
      i = e == n ? n : e + 1;
    } else if (At(d, n, i, "</")) {
      const size_t e = Find(d, n, i + 2, ">");
      i = e == n ? n : e + 1;
      // The end tag's name is not compared; it closes whatever is innermost, and a stray one on an
      // empty stack is ignored.
      if (!stack.empty()) CloseInnermost(stack, dump);
    } else {
      size_t j = i + 1;
      std::string name;
      while (j < n && !IsSpace(d[j]) && d[j] != '/' && d[j] != '>') {
        if (name.size() < kMaxName) name.push_back(static_cast<char>(d[j]));
        ++j;
      }
      bool selfClosing = false;
      std::vector<std::pair<std::string, std::string>> attributes;
      while (j < n && d[j] != '>') {
        if (IsSpace(d[j])) {
          ++j;
          continue;
        }
        if (d[j] == '/') {
          selfClosing = true;
          ++j;
          continue;
        }
        std::string attr;
        while (j < n && !IsSpace(d[j]) && d[j] != '=' && d[j] != '/' && d[j] != '>') {
          if (attr.size() < kMaxName) attr.push_back(static_cast<char>(d[j]));
          ++j;
        }
        // An empty name is possible only at a "=", which is consumed below, so each round of the
        // loop moves forward.
        size_t k = j;
        while (k < n && IsSpace(d[k])) ++k;
        if (k >= n || d[k] != '=') continue;  // a name without a value is dropped
        j = k + 1;
        while (j < n && IsSpace(d[j])) ++j;
        if (j < n && (d[j] == '"' || d[j] == '\'')) {
          const uint8_t quote = d[j++];
          // Searching for the same quote lets a ">", a "/" or the other quote stand inside the
          // value.
          const void* q = std::memchr(d + j, quote, n - j);
          const size_t end = q ? static_cast<size_t>(static_cast<const uint8_t*>(q) - d) : n;
          if (!attr.empty() && attributes.size() < kMaxAttributes)
            attributes.emplace_back(std::move(attr), std::string(reinterpret_cast<const char*>(d + j),
                                                                 std::min(end - j, kMaxText)));
          j = end == n ? n : end + 1;
        } else {
          j = Find(d, n, j, ">");  // an unquoted value ends the tag
        }
      }
      i = j < n ? j + 1 : n;
      // The shorthand form, such as xmp:Rating="5". The name test drops rdf:about and the xmlns
      // declarations.
      if (name == "rdf:Description")
        for (const auto& [attr, value] : attributes)
          if (IsPropertyName(attr)) XmpEmit(dump, attr, DecodeXmlEntities(value));
      if (!selfClosing && stack.size() < kMaxFrames) stack.push_back(Elem{std::move(name), {}, {}, false});
    }
  }
  while (!stack.empty()) CloseInnermost(stack, dump);
}

}  // namespace pellcore
