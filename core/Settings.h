// The viewer's settings: named 32-bit numbers and strings in the user's preferences of one
// domain, shaped like a registry. Values of a group live under "Group\Name" keys, the others
// under their plain name. Nothing is cached here: every read asks the preferences.
#pragma once
#include <cstdint>
#include <string>

namespace pellcore::reg {

// True when the value exists and is a number that converts to a 64-bit integer without loss
// (value = its low 32 bits) or a boolean (1 or 0). Otherwise value is left alone.
bool ReadDword(const wchar_t* name, uint32_t& value);
// Stores the number and synchronises; the result is the synchronisation's.
bool WriteDword(const wchar_t* name, uint32_t value);
// True when the value exists and is a string.
bool ReadString(const wchar_t* name, std::wstring& value);
bool WriteString(const wchar_t* name, const std::wstring& value);

// While set, writes report success and store nothing. Resets are not affected.
void SuppressWrites(bool suppress);
bool WritesSuppressed();

// A domain of its own for tests (UTF-8); null or empty returns to the application domain.
void SetPreferencesDomainForTesting(const char* domain);

// Deletes every known setting of the domain (null: the current one; empty: refused).
bool ResetSettingsValues(const wchar_t* domain = nullptr);
// Deletes the file browser's settings, the start mode and the print layout, and the browser
// window placement unless keepPlacement.
bool ResetExplorerSettingsValues(bool keepPlacement);

}  // namespace pellcore::reg
