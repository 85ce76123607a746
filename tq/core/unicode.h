// Unicode helpers for names: the archiver keeps every name in UTF-8 NFC, and compares
// names the way a case-insensitive volume would through a folded key.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace tq {

bool is_ascii(const std::string& text);
bool is_valid_utf8(const std::string& text);
// UTF-8 to code points, U+FFFD for each ill-formed piece; true when all was well-formed.
// `out` may be nullptr to only validate.
bool utf8_decode(const std::string& bytes, std::u32string* out);
void put_utf8(std::string& out, uint32_t cp);
// NFC form; ASCII and invalid UTF-8 come back unchanged.
std::string to_nfc(const std::string& text);
// Each '/'-separated component with a non-ASCII byte (at most 1024 bytes long) through
// `convert`; ASCII components copied, lower-cased when asked.
std::string per_component(const std::string& path, bool lower_plain,
                          const std::function<std::string(const std::string&)>& convert);
// Without empty and "." components; always relative ("/a/./b/" gives "a/b"); ".." kept.
std::string clean_path(const std::string& path);
std::string normalize_path(const std::string& path);
// Folder part unchanged, last component in NFC.
std::string nfc_name(const std::string& path);
// Components that exist on disk keep their bytes; the ones still to be created in NFC.
std::string nfc_new_dirs(const std::string& path);
// Case-folded NFC key: equal for names a case-insensitive volume treats as one file.
std::string fold_name_key(const std::string& name);
// FNV-1a (64-bit) of fold_name_key.
uint64_t fold_name_hash(const std::string& name);
// Certainly NFC without asking: ASCII, kana, CJK ideographs and Hangul syllables only.
bool plainly_nfc(const std::string& text);
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const wchar_t* text);
std::string wide_to_utf8(const std::wstring& text);

}  // namespace tq
