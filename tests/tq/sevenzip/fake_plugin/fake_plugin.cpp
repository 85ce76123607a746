// A stand-in plug-in library for the loading cases the real one cannot show. Its exports
// are chosen at build time (FAKE7Z_NO_CREATE, FAKE7Z_NO_MODULE, FAKE7Z_THREE_STRINGS), its
// answers at run time by FAKE7Z="key=value;...":
//   layout=0|1|fail|bstr   module property 0 (default 0, a 32-bit unsigned value)
//   version=<hex>          module property 1 (absent: the query fails)
//   handlers=std|gaps|none the handler table
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// C linkage keeps the plain names by which a loader looks the functions up, and default visibility
// keeps them exported even in a build that hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The tagged value that properties are returned in: vt says which union member counts, 8 for bstr,
// 11 for b, 19 for u4. A bstr belongs to the receiver, who frees it with VariantClear or
// SysFreeString.
struct Value {
  uint16_t vt;
  uint16_t r1, r2, r3;
  union {
    uint32_t u4;
    int16_t b;
    wchar_t* bstr;
    uint64_t u8;
  };
};
static_assert(sizeof(Value) == 16);

// Lays out a 4-byte length in bytes, the text and a zero, and returns a pointer just past the
// length. Three characters take 4 + 12 + 4 = 20 bytes with a length of 12. With a null text the
// characters are left unset for the caller to fill.
wchar_t* AllocBstr(const wchar_t* text, uint32_t len) {
  auto* block = static_cast<uint8_t*>(std::malloc(4 + 4 * size_t(len) + 4));
  uint32_t bytes = 4 * len;
  std::memcpy(block, &bytes, 4);
  auto* out = reinterpret_cast<wchar_t*>(block + 4);
  if (text) std::memcpy(out, text, 4 * size_t(len));
  out[len] = 0;
  return out;
}

// Reads the environment anew on each call. With "layout=1;handlers=gaps", the key handlers gives
// "gaps". The first match wins, and a key with an empty value gives "" and not the fallback.
std::string Setting(const char* key, const char* fallback) {
  const char* env = std::getenv("FAKE7Z");
  std::string all = env ? env : "";
  std::string want = std::string(key) + "=";
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(at, end - at);
    if (item.rfind(want, 0) == 0) return item.substr(want.size());
    at = end + 1;
  }
  return fallback ? fallback : "";
}

void SetText(Value* v, const std::wstring& text) {
  v->vt = 8;
  v->bstr = AllocBstr(text.data(), uint32_t(text.size()));
}

// Raw bytes carried in a BSTR, as the library hands class ids and signatures over.
void SetBytes(Value* v, const std::string& bytes) {
  uint32_t chars = uint32_t((bytes.size() + 3) / 4);
  v->vt = 8;
  v->bstr = AllocBstr(nullptr, chars);
  std::memset(v->bstr, 0, 4 * size_t(chars));
  std::memcpy(v->bstr, bytes.data(), bytes.size());
  // AllocBstr counted whole 4-byte characters, so the length is replaced with the exact one: 15
  // bytes occupy 4 characters but must report 15, not 16.
  uint32_t len = uint32_t(bytes.size());
  std::memcpy(reinterpret_cast<uint8_t*>(v->bstr) - 4, &len, 4);
}

struct Handler {
  const wchar_t* name;
  int clsidLength;
  const wchar_t* exts;
  const wchar_t* addExts;
};

const Handler kStd[] = {{L"Alpha", 16, L"TGZ Tpz", L"tar *"}, {L"beta", 16, L"bt", L""}};
// Between two complete rows, one has a class id a byte short of 16 and one has no name.
const Handler kGaps[] = {{L"alpha", 16, L"a", L""},
                         {L"beta", 15, L"b", L""},
                         {L"", 16, L"c", L""},
                         {L"delta", 16, L"d", L""}};

// Any unknown setting gives the standard table. For "none" the pointer is null, so callers must
// check their index against count first.
const Handler* Table(uint32_t& count) {
  std::string which = Setting("handlers", "std");
  if (which == "gaps") {
    count = 4;
    return kGaps;
  }
  if (which == "none") {
    count = 0;
    return nullptr;
  }
  count = 2;
  return kStd;
}

}  // namespace

#ifndef FAKE7Z_NO_CREATE
EXPORT int32_t CreateObject(const void*, const void*, void** out) {
  if (out) *out = nullptr;
  return int32_t(0x80040111u);
}
#endif

EXPORT int32_t GetNumberOfFormats(uint32_t* count) {
  Table(*count);
  return 0;
}

// An id without a case succeeds and leaves v untouched, so the caller must pass it in already
// empty.
EXPORT int32_t GetHandlerProperty2(uint32_t index, uint32_t id, Value* v) {
  uint32_t count;
  const Handler* t = Table(count);
  if (index >= count) return int32_t(0x80070057u);
  const Handler& h = t[index];
  switch (id) {
    case 0: SetText(v, h.name); break;
    // The class id is one byte repeated, 0x40 plus the index, so the rows of a table differ.
    case 1: SetBytes(v, std::string(size_t(h.clsidLength), char(0x40 + index))); break;
    case 2: SetText(v, h.exts); break;
    case 3: SetText(v, h.addExts); break;
    case 4: v->vt = 11; v->b = -1; break;
    case 6: SetBytes(v, "\x11\x22"); break;
    case 7: SetBytes(v, std::string("\x02\x41\x42\x00\x03\x43", 6)); break;
    case 8: v->vt = 19; v->u4 = 2; break;
    case 11: v->vt = 19; v->u4 = 0x108; break;
    default: break;
  }
  return 0;
}

#ifndef FAKE7Z_NO_MODULE
EXPORT int32_t GetModuleProp(uint32_t id, Value* v) {
  if (id == 0) {
    std::string layout = Setting("layout", "0");
    if (layout == "fail") return int32_t(0x80004001u);
    // Text where a number is expected, to give the right content in the wrong type.
    if (layout == "bstr") {
      SetText(v, L"0");
      return 0;
    }
    v->vt = 19;
    v->u4 = uint32_t(std::strtoul(layout.c_str(), nullptr, 10));
    return 0;
  }
  if (id == 1) {
    std::string version = Setting("version", nullptr);
    if (version.empty()) return int32_t(0x80004001u);
    v->vt = 19;
    // Hexadecimal, unlike layout: "version=10" gives 16.
    v->u4 = uint32_t(std::strtoul(version.c_str(), nullptr, 16));
    return 0;
  }
  return int32_t(0x80004001u);
}
#endif

EXPORT wchar_t* SysAllocStringLen(const wchar_t* text, uint32_t len) { return AllocBstr(text, len); }
// The allocation starts 4 bytes before the pointer handed out, at the length.
EXPORT void SysFreeString(wchar_t* b) {
  if (b) std::free(reinterpret_cast<uint8_t*>(b) - 4);
}
// Counts bytes, not characters: 20 for "Alpha", and 0 for null.
EXPORT uint32_t SysStringByteLen(wchar_t* b) {
  uint32_t n = 0;
  if (b) std::memcpy(&n, reinterpret_cast<uint8_t*>(b) - 4, 4);
  return n;
}
#ifndef FAKE7Z_THREE_STRINGS
EXPORT int32_t VariantClear(Value* v) {
  if (v->vt == 8) SysFreeString(v->bstr);
  // Clearing the tag means a second call frees nothing.
  v->vt = 0;
  return 0;
}
#endif
