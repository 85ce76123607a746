/*
 * Opens the 7-Zip shared library and describes it in a Lib record that callers work through. The
 * first lib() call runs LoadLib, which looks up the entry points, checks that the interface tables
 * match, reads the format handlers and then loads the codec modules. Values from the library pass
 * through LibValue, which clears them with the string functions the record holds at that moment,
 * so those are chosen before the first property is read. A failed check restores the program's own
 * functions before closing the library. The remaining functions turn the record into text for
 * display and the log.
 */
#include "tq/sevenzip/sz_lib.h"

#include <dlfcn.h>
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tq/core/names.h"
#include "tq/core/platform.h"
#include "tq/sevenzip/sz_values.h"

namespace tq::sz {

// The block holds a 4-byte length in bytes, the 4-byte characters and a zero character; the result
// points at the characters. Length 3 takes 4 + 12 + 4 = 20 bytes and stores 12. The largest
// accepted length, 0x3FFFFFFC, needs 0xFFFFFFF8 bytes, so the sizes still fit 32 bits.
BSTR my_alloc_len(const OLECHAR* text, uint32_t length) {
  if (length >= 0x3FFFFFFDu) return nullptr;
  size_t bytes = 4 + 4 * static_cast<size_t>(length) + 4;
  auto* block = static_cast<uint8_t*>(std::malloc(bytes));
  if (!block) return nullptr;
  uint32_t byteLength = 4 * length;
  std::memcpy(block, &byteLength, 4);
  BSTR out = reinterpret_cast<BSTR>(block + 4);
  // A null text leaves the characters unset for the caller to fill; the terminator is still
  // written.
  if (text) std::memcpy(out, text, 4 * static_cast<size_t>(length));
  out[length] = 0;
  return out;
}

// malloc returned the address of the length prefix, 4 bytes before the text, so only strings laid
// out by my_alloc_len may come here.
void my_free(BSTR bstr) {
  if (bstr) std::free(reinterpret_cast<uint8_t*>(bstr) - 4);
}

uint32_t my_byte_len(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<uint8_t*>(bstr) - 4, 4);
  return n;
}

// Only a string owns memory here; setting VT_EMPTY keeps a second clear from freeing it twice.
HRESULT my_var_clear(PROPVARIANT* value) {
  if (!value) return S_OK;
  if (value->vt == VT_BSTR && value->bstrVal) my_free(value->bstrVal);
  value->vt = VT_EMPTY;
  return S_OK;
}

std::vector<std::string> split_spaces(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

int FormatInfo::find_ext(const std::string& ext) const {
  for (size_t i = 0; i < exts.size(); ++i)
    if (exts[i] == ext) return static_cast<int>(i);
  return -1;
}

GUID FormatInfo::clsid() const {
  GUID g;
  std::memcpy(&g, class_id, 16);
  return g;
}

const FormatInfo* Lib::find(const std::string& name) const {
  std::string want = lower_ascii(name);
  for (const FormatInfo& f : formats)
    if (lower_ascii(f.name) == want) return &f;
  return nullptr;
}

namespace {

// A value read from the library, cleared by the record's own clear function.
struct LibValue {
  // All zero bytes read as VT_EMPTY, so clear() may run before the first value arrives.
  explicit LibValue(const Lib& l) : lib(l) { std::memset(&v, 0, sizeof v); }
  ~LibValue() { clear(); }
  void clear() {
    lib.variant_clear(&v);
    std::memset(&v, 0, sizeof v);
  }
  std::string text() const {
    if (v.vt != VT_BSTR || !v.bstrVal) return {};
    // The length counts bytes and a character takes 4; text after an embedded zero is dropped.
    uint32_t n = lib.sys_string_byte_len(v.bstrVal) / 4;
    uint32_t len = 0;
    while (len < n && v.bstrVal[len] != 0) ++len;
    return from_w(v.bstrVal, len);
  }
  // Keeps zero bytes, unlike text(), because class ids and signatures are binary.
  std::string bytes() const {
    if (v.vt != VT_BSTR || !v.bstrVal) return {};
    return std::string(reinterpret_cast<const char*>(v.bstrVal), lib.sys_string_byte_len(v.bstrVal));
  }
  const Lib& lib;
  PROPVARIANT v;
};

// Runs the search under a UTF-8 character type, so the library's start-up sees one.
void* OpenUnderUtf8(std::string& path, std::string& errors) {
  locale_t made = nullptr;
  for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
    made = newlocale(LC_CTYPE_MASK, name, nullptr);
    if (made) break;
  }
  // uselocale changes the calling thread only. The earlier locale is put back before freelocale,
  // since a locale in use must not be freed; when none of the names exists, the search runs under
  // the current one.
  locale_t previous = made ? uselocale(made) : nullptr;
  void* handle = tq::platform::open_sevenzip_library(path, errors);
  if (made) {
    uselocale(previous);
    freelocale(made);
  }
  return handle;
}

void ReadFormats(Lib& rec, GetNumberOfFormatsFn count, GetHandlerProperty2Fn prop) {
  uint32_t n = 0;
  if (count(&n) != S_OK) n = 0;
  LibValue v(rec);
  auto get = [&](uint32_t i, PROPID id) {
    v.clear();
    // A failed read leaves an empty value, so the type checks below fall back to their defaults.
    if (prop(i, id, &v.v) != S_OK) v.clear();
  };
  for (uint32_t i = 0; i < n; ++i) {
    FormatInfo f;
    get(i, kHandlerName);
    f.name = v.text();
    get(i, kHandlerClassID);
    std::string cls = v.bytes();
    if (cls.size() != 16 || f.name.empty()) continue;
    std::memcpy(f.class_id, cls.data(), 16);
    get(i, kHandlerExtension);
    f.exts = split_spaces(lower_ascii(v.text()));
    get(i, kHandlerAddExtension);
    std::vector<std::string> adds = split_spaces(v.text());
    // Paired by position, with "*" or a missing word meaning none: extensions "gz tgz" with
    // additions "* .tar" give "" and ".tar".
    for (size_t j = 0; j < f.exts.size(); ++j)
      f.add_exts.push_back(j < adds.size() && adds[j] != "*" ? adds[j] : std::string());
    get(i, kHandlerUpdate);
    f.update = v.v.vt == VT_BOOL && v.v.boolVal != 0;
    get(i, kHandlerFlags);
    f.flags = v.v.vt == VT_UI4 ? v.v.ulVal : 0;
    get(i, kHandlerSignatureOffset);
    f.signature_offset = v.v.vt == VT_UI4 ? v.v.ulVal : 0;
    get(i, kHandlerSignature);
    std::string sig = v.bytes();
    if (!sig.empty()) f.signatures.push_back(sig);
    get(i, kHandlerMultiSignature);
    std::string multi = v.bytes();
    // Each signature follows a byte with its length: 02 'P' 'K' 01 'X' gives "PK" and "X". A
    // length that runs past the end stops the loop, keeping the signatures already read.
    for (size_t at = 0; at < multi.size();) {
      size_t len = static_cast<uint8_t>(multi[at]);
      if (multi.size() - at - 1 < len) break;
      if (len) f.signatures.push_back(multi.substr(at + 1, len));
      at += 1 + len;
    }
    v.clear();
    // The library's own number, not the position in formats: the two differ once a handler has
    // been skipped above.
    f.index = i;
    rec.formats.push_back(std::move(f));
  }
}

void UseOwnStrings(Lib& rec) {
  rec.sys_alloc_string_len = my_alloc_len;
  rec.sys_free_string = my_free;
  rec.sys_string_byte_len = my_byte_len;
  rec.variant_clear = my_var_clear;
}

void LoadLib(Lib& rec) {
  rec = Lib();
  UseOwnStrings(rec);
  std::string errors;
  void* handle = OpenUnderUtf8(rec.path, errors);
  if (!handle) {
    rec.path.clear();
    rec.error = errors.empty() ? "7z.so not found" : errors;
    return;
  }
  // The pointers into the library are dropped before dlclose unmaps it. The path stays, so the
  // record still tells which file was refused.
  auto fail = [&](const char* why) {
    rec.error = why;
    rec.create_object = nullptr;
    UseOwnStrings(rec);
    rec.formats.clear();
    rec.version = 0;
    dlclose(handle);
  };
  auto create = reinterpret_cast<CreateObjectFn>(dlsym(handle, "CreateObject"));
  auto count = reinterpret_cast<GetNumberOfFormatsFn>(dlsym(handle, "GetNumberOfFormats"));
  auto prop = reinterpret_cast<GetHandlerProperty2Fn>(dlsym(handle, "GetHandlerProperty2"));
  auto module = reinterpret_cast<GetModulePropFn>(dlsym(handle, "GetModuleProp"));
  if (!create || !count || !prop) return fail("7z.so lacks CreateObject/GetNumberOfFormats/GetHandlerProperty2");
  rec.create_object = create;
  auto alloc = reinterpret_cast<SysAllocStringLenFn>(dlsym(handle, "SysAllocStringLen"));
  auto release = reinterpret_cast<SysFreeStringFn>(dlsym(handle, "SysFreeString"));
  auto length = reinterpret_cast<SysStringByteLenFn>(dlsym(handle, "SysStringByteLen"));
  auto clear = reinterpret_cast<VariantClearFn>(dlsym(handle, "VariantClear"));
  // All four or none: a string must be freed and measured by the same family that allocated it.
  if (alloc && release && length && clear) {
    rec.sys_alloc_string_len = alloc;
    rec.sys_free_string = release;
    rec.sys_string_byte_len = length;
    rec.variant_clear = clear;
  }
  // Only a library that says its interface tables have no destructor slot can be called
  // through ours; one that cannot say is refused as well, every call would land a slot off.
  if (!module) return fail("7z.so uses a different COM interface layout");
  {
    LibValue v(rec);
    HRESULT hr = module(kModuleInterfaceType, &v.v);
    if (hr != S_OK || v.v.vt != VT_UI4 || v.v.ulVal != 0) {
      // Cleared before fail(), which swaps variant_clear and unloads the library; the destructor
      // then meets only an empty value.
      v.clear();
      return fail("7z.so uses a different COM interface layout");
    }
    v.clear();
    if (module(kModuleVersion, &v.v) == S_OK && v.v.vt == VT_UI4) rec.version = v.v.ulVal;
  }
  ReadFormats(rec, count, prop);
  if (rec.formats.empty()) return fail("7z.so reports no formats");
  rec.loaded = true;
  // Loaded after the last check that can fail, so fail() has no codec state to undo. The handle
  // stays open for the life of the process, as the record keeps pointers into it.
  rec.codecs = load_codecs(tq::platform::sevenzip_codecs_folder(rec.path),
                           reinterpret_cast<SetCodecsFn>(dlsym(handle, "SetCodecs")),
                           rec.variant_clear, rec.sys_string_byte_len);
}

Lib gLib;
std::once_flag gOnce;

}  // namespace

const Lib& lib() {
  std::call_once(gOnce, [] { LoadLib(gLib); });
  return gLib;
}

void note_rar_opened() {
  static std::once_flag once;
  // This call also completes the load, so the lambda reads a filled gLib.
  if (lib().codecs.has_rar) return;
  std::call_once(once, [] { std::fprintf(stderr, "[tq] %s\n", tq::sevenzip_codecs_info(gLib).c_str()); });
}

}  // namespace tq::sz

namespace tq {

bool sevenzip_available() { return sz::lib().loaded; }

std::string sevenzip_codecs_info(const sz::Lib& l) {
  const sz::CodecsState& c = l.codecs;
  std::string out;
  for (const sz::CodecModuleInfo& m : c.modules) {
    if (!out.empty()) out += "; ";
    out += "Codecs";
    if (m.version) {
      char buf[32];
      // The high 16 bits are the major number and the low 16 the minor: 0x190000 prints as 25.00.
      std::snprintf(buf, sizeof buf, " %u.%02u", m.version >> 16, m.version & 0xFFFF);
      out += buf;
    }
    out += " (" + m.path + "):";
    for (const std::string& name : m.methods) out += " " + name;
  }
  if (!c.has_rar) {
    if (!out.empty()) out += "; ";
    out += "RAR listing only: ";
    // Trailing separators are trimmed; if nothing is left, the folder that was searched is named
    // instead.
    std::string why = c.error;
    while (!why.empty() && (why.back() == ' ' || why.back() == ';')) why.pop_back();
    out += why.empty() ? "no RAR codec module in " + c.folder : why;
  }
  return out;
}

std::string sevenzip_codecs_info() {
  const sz::Lib& l = sz::lib();
  return l.loaded ? sevenzip_codecs_info(l) : std::string();
}

std::string sevenzip_info() {
  const sz::Lib& l = sz::lib();
  if (!l.loaded) return {};
  std::string out = "7-Zip";
  if (l.version) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %u.%02u", l.version >> 16, l.version & 0xFFFF);
    out += buf;
  }
  return out + " (" + l.path + ")";
}

}  // namespace tq
