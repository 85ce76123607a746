// Values crossing to the 7-Zip plug-in: UTF-8 to wide text and back, and every property
// getter over a value of the input's choosing.
// Input: the value type (low 7 bits; the high bit gives a BSTR its characters), then the
// bytes, read as UTF-8 text, as the wide characters of a BSTR and as the 8-byte value field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_values.h"

using namespace tq::sz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  // UTF-8 → wide → UTF-8 keeps valid text and never grows the wide form past the bytes.
  std::wstring wide = to_w(text);
  if (wide.size() > text.size()) __builtin_trap();
  bool privateUse = false;
  std::string back = from_w(wide.data(), wide.size(), &privateUse);
  for (wchar_t c : wide)
    if (static_cast<uint32_t>(c) > 0xFFFF) __builtin_trap();  // pairs, never wide code points

  // Wide characters straight from the input, as a library may hand them over.
  std::wstring raw((size - 1) / 4, L'\0');
  if (!raw.empty()) std::memcpy(raw.data(), data + 1, raw.size() * 4);
  (void)from_w(raw.data(), raw.size(), &privateUse);

  static const VARTYPE kTypes[] = {VT_EMPTY, VT_I4, VT_BSTR, VT_BOOL, VT_UI1, VT_UI2, VT_UI4,
                                   VT_I8, VT_UI8, VT_INT, VT_UINT, VT_FILETIME};
  Prop p;
  VARTYPE vt = kTypes[(data[0] & 0x7F) % (sizeof kTypes / sizeof kTypes[0])];
  if (vt == VT_BSTR) {
    if (data[0] & 0x80) {
      if (prop_set_wstr(p, raw) != S_OK) return 0;
    } else {
      p.vt = VT_BSTR;  // a null BSTR
    }
  } else {
    p.vt = vt;
    std::memcpy(&p.uhVal, data + 1, std::min<size_t>(8, size - 1));
  }
  bool b;
  uint64_t u64;
  uint32_t u32;
  std::string s;
  (void)p.get_bool(b);
  bool ok64 = p.get_u64(u64);
  if (p.get_u32(u32) && (!ok64 || u32 != u64)) __builtin_trap();
  if (p.get_narrow(s) && vt == VT_BSTR && p.bstrVal && s.size() != raw.size()) __builtin_trap();
  (void)p.get_str(s, &privateUse);
  if (p.get_bytes(s) && vt == VT_BSTR && p.bstrVal && s.size() != raw.size() * 4) __builtin_trap();
  (void)p.get_filetime(u64);
  return 0;
}
