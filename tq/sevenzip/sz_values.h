// Values crossing to and from the plug-in: PROPVARIANTs, BSTRs, wide text and times, and
// the named handler properties set through ISetProperties.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tq/sevenzip/sz_abi.h"

namespace tq::sz {

// UTF-8 from wide text (UTF-16 pairs and single characters up to U+10FFFF). `privateUse`
// is set when a character of U+EF80..U+EFFF occurs; it is never cleared here.
std::string from_w(const wchar_t* text, size_t count, bool* privateUse = nullptr);
// Wide text of UTF-8; bytes outside valid sequences become the escapes U+EF80..U+EFFF.
std::wstring to_w(const std::string& utf8);
// False when `utf8` holds one of those escape characters itself: the plug-in would store
// or read it back as a bare byte, another name.
bool name_survives(const std::string& utf8);
// A new BSTR through the bound allocator; null when memory is short.
BSTR bstr_alloc(const std::wstring& text);
// A password as a BSTR for the library. Every wide copy made on the way is wiped.
BSTR password_bstr(const std::string& utf8);
// The answer to the library's password question: E_ABORT with `missing` set when there is
// no password to give.
HRESULT answer_password(const std::string* password, BSTR* text, bool& missing);
// Overwrites the characters of a wide string before it is freed.
void wipe(std::wstring& text);
void wipe(std::string& text);
uint64_t unix_to_filetime(int64_t seconds);

// A PROPVARIANT that the reading code owns; the getters never change it.
struct Prop : PROPVARIANT {
  Prop();
  ~Prop();
  Prop(const Prop&) = delete;
  Prop& operator=(const Prop&) = delete;
  bool get_bool(bool& out) const;
  bool get_u64(uint64_t& out) const;
  bool get_u32(uint32_t& out) const;
  bool get_narrow(std::string& out) const;
  bool get_str(std::string& out, bool* privateUse = nullptr) const;
  bool get_bytes(std::string& out) const;
  bool get_filetime(uint64_t& out) const;
};

void prop_clear(PROPVARIANT& v);
HRESULT prop_set_wstr(PROPVARIANT& v, const std::wstring& text);
HRESULT prop_set_str(PROPVARIANT& v, const std::string& utf8);
void prop_set_bool(PROPVARIANT& v, bool value);
void prop_set_u32(PROPVARIANT& v, uint32_t value);
void prop_set_u64(PROPVARIANT& v, uint64_t value);
void prop_set_unix_time(PROPVARIANT& v, int64_t seconds);

// Named properties for ISetProperties.
class PropList {
 public:
  PropList() = default;
  ~PropList();
  PropList(const PropList&) = delete;
  PropList& operator=(const PropList&) = delete;
  PROPVARIANT& add(const std::wstring& name);
  // 0 for an empty list; E_NOINTERFACE when the object has no ISetProperties.
  HRESULT apply(IUnknown* object) const;
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::wstring> names_;
  std::vector<PROPVARIANT> values_;
};

struct FormatInfo;
struct IInArchive;
// "mt" for the 7z, xz and bzip2 decoders: n, or the default thread count when n < 1; the 7z
// and xz decoders also get the memory budget ("memuse"), which holds their threads to it.
void set_decode_threads(IInArchive* archive, const FormatInfo* handler, int n);
// The decoders' memory budget, the archiver's own for coders; tests lower it.
extern std::atomic<uint64_t> decode_memory_budget;
// The budget as the plug-in reads a size: whole MiB, at least 1, and "m".
std::string decode_memory_text();

}  // namespace tq::sz
