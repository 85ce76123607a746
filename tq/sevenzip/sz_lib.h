// The 7-Zip plug-in library, bound once per process: its entry points, string functions
// and format handlers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/sevenzip/sz_abi.h"
#include "tq/sevenzip/sz_codecs.h"

namespace tq::sz {

struct FormatInfo {
  uint32_t index = 0;  // position in the library's own handler list
  std::string name;
  uint8_t class_id[16] = {};
  std::vector<std::string> exts;      // ASCII lower case
  std::vector<std::string> add_exts;  // one per extension, empty when none
  std::vector<std::string> signatures;
  uint32_t signature_offset = 0;
  uint32_t flags = 0;
  bool update = false;

  // Position of the first extension equal byte for byte, or -1.
  int find_ext(const std::string& ext) const;
  GUID clsid() const;
};

struct Lib {
  bool loaded = false;
  std::string path;
  std::string error;
  uint32_t version = 0;  // major << 16 | minor
  CreateObjectFn create_object = nullptr;
  SysAllocStringLenFn sys_alloc_string_len = nullptr;
  SysFreeStringFn sys_free_string = nullptr;
  SysStringByteLenFn sys_string_byte_len = nullptr;
  VariantClearFn variant_clear = nullptr;
  std::vector<FormatInfo> formats;
  // The codec modules handed to the library; without the RAR one, RAR archives list only.
  CodecsState codecs;

  // First handler whose name matches, ASCII case-insensitively; null when none.
  const FormatInfo* find(const std::string& name) const;
};

// The process's binding, loaded on the first call; a failed load is final.
const Lib& lib();
// A RAR archive was opened: without the RAR codec module the log says once why its entries
// will not decode.
void note_rar_opened();

// The program's own BSTR and PROPVARIANT functions, used unless the library has all four.
BSTR my_alloc_len(const OLECHAR* text, uint32_t length);
void my_free(BSTR bstr);
uint32_t my_byte_len(BSTR bstr);
HRESULT my_var_clear(PROPVARIANT* value);

// Words separated by the space character; empty words dropped.
std::vector<std::string> split_spaces(const std::string& text);

}  // namespace tq::sz

namespace tq {
bool sevenzip_available();
// "7-Zip 26.02 (/usr/lib/p7zip/7z.so)"; empty when the library is not loaded.
std::string sevenzip_info();
// The codec modules given to the library, "Codecs 25.00 (/usr/lib/p7zip/Codecs/Rar.so): Rar1
// Rar2 Rar3 Rar5", or why RAR archives only list ("RAR listing only: ..."); empty when the
// library is not loaded.
std::string sevenzip_codecs_info();
std::string sevenzip_codecs_info(const sz::Lib& l);
}  // namespace tq
