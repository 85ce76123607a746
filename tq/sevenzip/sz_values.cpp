/*
 * Converts between the program's own values, UTF-8 strings, integers and Unix times, and the
 * PROPVARIANTs and BSTRs that the plug-in takes and returns. Outgoing text is widened by append_w
 * and then copied into a BSTR; incoming text is read through the getters of Prop. BSTRs are made,
 * measured and released by functions reached through lib(), so these must be available before such
 * a value is handled. The setters clear a variant before they fill it, so it must be zeroed or
 * hold a valid value beforehand. PropList gathers such variants under names, and
 * set_decode_threads uses it to configure a decoder.
 */
#include "tq/sevenzip/sz_values.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tq/codec/block_decoder.h"
#include "tq/core/names.h"
#include "tq/core/settings.h"
#include "tq/sevenzip/sz_com.h"
#include "tq/sevenzip/sz_lib.h"

namespace tq::sz {

namespace {

// Does not check `cp` itself: from_w has already replaced lone surrogates and values above
// U+10FFFF. U+00E9 gives the bytes C3 A9.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Appends the wide form of `utf8` to `out`; `out` must have room reserved by the caller
// when the text is secret (no reallocation leaves a copy behind). A byte that starts no
// valid sequence becomes U+EF00 + byte, the escape the plug-in writes back as that byte
// (tar) or keeps (7z), so a Linux file name of any bytes survives the round trip.
void append_w(std::wstring& out, const std::string& utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t i = 0;
  auto put = [&out](uint32_t cp) {
    // Characters above U+FFFF are stored as two surrogates even though wchar_t has room for them:
    // U+1F600 becomes D83D DE00. from_w joins such pairs again.
    if (cp >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  };
  while (i < n) {
    unsigned char b = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && is_cont(s[i + 1])) {
      len = 2;
      cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && is_cont(s[i + 1]) && is_cont(s[i + 2])) {
      cp = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      // Overlong forms and encoded surrogates leave len at 0, so just the first byte is escaped
      // and the scan resumes at the next one. ED A0 80 thus becomes U+EFED, U+EFA0, U+EF80.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && i + 3 < n && is_cont(s[i + 1]) && is_cont(s[i + 2]) &&
               is_cont(s[i + 3])) {
      cp = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
    }
    if (len == 0) {
      put(0xEF00u + b);
      i += 1;
    } else {
      put(cp);
      i += len;
    }
  }
}

}  // namespace

std::string from_w(const wchar_t* text, size_t count, bool* privateUse) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    uint32_t cp;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = (c - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
        ++i;
      } else {
        // The unit after a lone high surrogate is not consumed; the next round judges it by
        // itself.
        cp = 0xFFFD;
      }
    } else if (c < 0x110000 && (c < 0xD800 || c > 0xDFFF)) {
      cp = c;
    } else {
      cp = 0xFFFD;
    }
    if (cp >= 0xEF80 && cp <= 0xEFFF && privateUse) *privateUse = true;
    put_utf8(out, cp);
  }
  return out;
}

std::wstring to_w(const std::string& utf8) {
  std::wstring out;
  append_w(out, utf8);
  return out;
}

bool name_survives(const std::string& utf8) {
  for (size_t i = 0; i + 2 < utf8.size(); ++i) {
    const auto b1 = static_cast<unsigned char>(utf8[i + 1]);
    const auto b2 = static_cast<unsigned char>(utf8[i + 2]);
    // U+EF80 is EE BE 80 in UTF-8 and U+EFFF is EE BF BF, so these two lead bytes cover exactly
    // the escape range.
    if (static_cast<unsigned char>(utf8[i]) == 0xEE && (b1 == 0xBE || b1 == 0xBF) && is_cont(b2))
      return false;
  }
  return true;
}

void wipe(std::wstring& text) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to text that is not
  // read again. The wipe must come before clear(), which sets the size that bounds the loop to 0.
  volatile wchar_t* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

void wipe(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

BSTR bstr_alloc(const std::wstring& text) {
  return lib().sys_alloc_string_len(text.data(), static_cast<uint32_t>(text.size()));
}

BSTR password_bstr(const std::string& utf8) {
  std::wstring wide;
  // UTF-8 never gives more wide characters than bytes: reserved once, the conversion
  // leaves no reallocated copy behind.
  wide.reserve(utf8.size() + 1);
  append_w(wide, utf8);
  BSTR out = bstr_alloc(wide);
  wipe(wide);
  return out;
}

// Only a null pointer counts as no password; an empty string is still answered. `missing` is never
// reset here, so the caller must initialise it.
HRESULT answer_password(const std::string* password, BSTR* text, bool& missing) {
  if (text) *text = nullptr;
  if (!password) {
    missing = true;
    return E_ABORT;
  }
  if (!text) return E_OUTOFMEMORY;
  *text = password_bstr(*password);
  return *text ? S_OK : E_OUTOFMEMORY;
}

uint64_t unix_to_filetime(int64_t seconds) {
  // Earlier times than the start of 1601 have no FILETIME and give 0. Later negative seconds work
  // because the unsigned product wraps and the addition wraps it back: -1 gives
  // 116444735990000000.
  if (seconds < -11644473600LL) return 0;
  return static_cast<uint64_t>(seconds) * 10000000ULL + 116444736000000000ULL;
}

// All zeros means VT_EMPTY, so a Prop that was never filled can be destroyed without a library
// call.
Prop::Prop() { std::memset(static_cast<PROPVARIANT*>(this), 0, sizeof(PROPVARIANT)); }
Prop::~Prop() { prop_clear(*this); }

bool Prop::get_bool(bool& out) const {
  if (vt != VT_BOOL) return false;
  out = boolVal != 0;
  return true;
}

// Accepts several integer widths, since the type is chosen by whoever filled the variant. A
// negative value or another type, VT_EMPTY included, returns false and leaves `out` untouched.
bool Prop::get_u64(uint64_t& out) const {
  switch (vt) {
    case VT_UI1: out = bVal; return true;
    case VT_UI2: out = uiVal; return true;
    case VT_UI4:
    case VT_UINT: out = ulVal; return true;
    case VT_UI8: out = uhVal; return true;
    case VT_I4:
    case VT_INT:
      if (lVal < 0) return false;
      out = static_cast<uint64_t>(lVal);
      return true;
    case VT_I8:
      if (hVal < 0) return false;
      out = static_cast<uint64_t>(hVal);
      return true;
    default: return false;
  }
}

bool Prop::get_u32(uint32_t& out) const {
  uint64_t v;
  if (!get_u64(v) || v > 0xFFFFFFFFu) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool Prop::get_narrow(std::string& out) const {
  if (vt != VT_BSTR) return false;
  out.clear();
  if (!bstrVal) return true;
  // The stored length is in bytes and a wide character takes 4, so 12 bytes are 3 characters.
  uint32_t n = lib().sys_string_byte_len(bstrVal) / 4;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(bstrVal[i]);
    // On this failure `out` already holds the characters before the wide one, so callers must not
    // use it.
    if (c >= 256) return false;
    out += static_cast<char>(c);
  }
  return true;
}

// Text ends at the first zero character, even when the BSTR is longer; get_narrow and get_bytes
// keep embedded zeros.
bool Prop::get_str(std::string& out, bool* privateUse) const {
  if (vt != VT_BSTR) return false;
  if (!bstrVal) {
    out.clear();
    return true;
  }
  uint32_t n = lib().sys_string_byte_len(bstrVal) / 4;
  uint32_t len = 0;
  while (len < n && bstrVal[len] != 0) ++len;
  out = from_w(bstrVal, len, privateUse);
  return true;
}

bool Prop::get_bytes(std::string& out) const {
  if (vt != VT_BSTR) return false;
  if (!bstrVal) {
    out.clear();
    return true;
  }
  out.assign(reinterpret_cast<const char*>(bstrVal), lib().sys_string_byte_len(bstrVal));
  return true;
}

bool Prop::get_filetime(uint64_t& out) const {
  if (vt != VT_FILETIME) return false;
  out = (static_cast<uint64_t>(filetime.high) << 32) | filetime.low;
  return true;
}

// Zeroing afterwards makes a second clear harmless and leaves no stale pointer to a freed BSTR.
void prop_clear(PROPVARIANT& v) {
  if (v.vt != VT_EMPTY) lib().variant_clear(&v);
  std::memset(&v, 0, sizeof v);
}

HRESULT prop_set_wstr(PROPVARIANT& v, const std::wstring& text) {
  prop_clear(v);
  BSTR b = bstr_alloc(text);
  if (!b) return E_OUTOFMEMORY;
  // The type is set only once the BSTR exists, so a failed allocation leaves the variant empty.
  // From here the variant owns the BSTR and prop_clear releases it.
  v.vt = VT_BSTR;
  v.bstrVal = b;
  return S_OK;
}

HRESULT prop_set_str(PROPVARIANT& v, const std::string& utf8) { return prop_set_wstr(v, to_w(utf8)); }

void prop_set_bool(PROPVARIANT& v, bool value) {
  prop_clear(v);
  v.vt = VT_BOOL;
  // COM's true is -1, all bits set, not 1.
  v.boolVal = value ? -1 : 0;
}

void prop_set_u32(PROPVARIANT& v, uint32_t value) {
  prop_clear(v);
  v.vt = VT_UI4;
  v.ulVal = value;
}

void prop_set_u64(PROPVARIANT& v, uint64_t value) {
  prop_clear(v);
  v.vt = VT_UI8;
  v.uhVal = value;
}

void prop_set_unix_time(PROPVARIANT& v, int64_t seconds) {
  prop_clear(v);
  uint64_t ft = unix_to_filetime(seconds);
  v.vt = VT_FILETIME;
  v.filetime.low = static_cast<uint32_t>(ft);
  v.filetime.high = static_cast<uint32_t>(ft >> 32);
}

PropList::~PropList() {
  for (PROPVARIANT& v : values_) prop_clear(v);
}

// Returns an empty slot for a prop_set function to fill. Fill it before the next add, which may
// move the values and invalidate the reference.
PROPVARIANT& PropList::add(const std::wstring& name) {
  names_.push_back(name);
  PROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  values_.push_back(v);
  return values_.back();
}

HRESULT PropList::apply(IUnknown* object) const {
  // Tested before the interface query, so an object without ISetProperties still succeeds when
  // there is nothing to set.
  if (names_.empty()) return S_OK;
  Ref<ISetProperties> setter = query<ISetProperties>(object);
  if (!setter) return E_NOINTERFACE;
  std::vector<const wchar_t*> names;
  names.reserve(names_.size());
  // These pointers lead into names_, which must stay unchanged until SetProperties returns.
  for (const std::wstring& n : names_) names.push_back(n.c_str());
  return setter->SetProperties(names.data(), values_.data(), static_cast<uint32_t>(names.size()));
}

std::atomic<uint64_t> decode_memory_budget{tq::BigBufferHold::kBudget};

std::string decode_memory_text() {
  // Rounds down to whole MiB: 1610612736 bytes give "1536m", and anything under 1 MiB gives "1m"
  // rather than "0m".
  return std::to_string(std::max<uint64_t>(decode_memory_budget.load() >> 20, 1)) + "m";
}

void set_decode_threads(IInArchive* archive, const FormatInfo* handler, int n) {
  if (!handler || !archive) return;
  std::string name = lower_ascii(handler->name);
  if (name != "7z" && name != "xz" && name != "bzip2") return;
  const uint32_t threads = static_cast<uint32_t>(n < 1 ? tq::default_threads() : n);
  // The 7z and xz decoders keep a whole block per thread (four times the dictionary for LZMA2):
  // "memuse" makes them run only as many threads as the budget holds. Both go in one call,
  // since each call starts the handler's settings afresh.
  if (name != "bzip2") {
    PropList props;
    prop_set_u32(props.add(L"mt"), threads);
    if (prop_set_str(props.add(L"memuse"), decode_memory_text()) == S_OK &&
        props.apply(archive) == S_OK)
      return;
  }
  // Reached for bzip2, and for 7z and xz when the attempt with both properties failed. The thread
  // count is then tried alone, and its failure is ignored because it affects speed rather than the
  // decoded data.
  PropList props;
  prop_set_u32(props.add(L"mt"), threads);
  (void)props.apply(archive);
}

}  // namespace tq::sz
