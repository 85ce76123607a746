// The user's preferences, one typed key-value store per domain, in the shape the settings
// store expects of the system's preferences: values are set in memory at once and reach
// the disk when the domain is synchronised. Each domain is one JSON file,
// $XDG_CONFIG_HOME/Pellora/<domain>.json (~/.config when the variable is unset), readable by
// its owner only and always replaced whole, so a crash never leaves half a file.
// All calls are safe from any thread and from several processes at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plat::prefs {

// int64, bool, double or UTF-8 string; a number keeps the type it was stored with.
using Value = std::variant<int64_t, bool, double, std::string>;

// A domain names a file: non-empty, at most 200 bytes, no '/', no NUL, not "." or "..".
bool ValidDomain(std::string_view domain);

// The file a domain lives in; empty when the domain is invalid or no folder is known.
std::filesystem::path DomainFile(std::string_view domain);

// The value of a key, with changes not yet synchronised taken into account.
std::optional<Value> CopyValue(std::string_view domain, std::string_view key);

// Sets (or, with nullopt, removes) one value in memory. False when the domain is invalid,
// the key is empty or not UTF-8, a string is not UTF-8 or a double is not finite.
bool SetValue(std::string_view domain, std::string_view key, const std::optional<Value>& value);

// Sets and removes several values in one step (removals after the sets); nothing changes
// when any of them is refused.
bool SetMultiple(std::string_view domain, const std::vector<std::pair<std::string, Value>>& set,
                 const std::vector<std::string>& remove);

// Every key of the domain; nullopt when it holds none.
std::optional<std::vector<std::string>> CopyKeyList(std::string_view domain);

// Writes the domain's pending changes over what other processes stored meanwhile, then
// re-reads the file. False when the file could not be written (the changes stay pending).
bool Synchronize(std::string_view domain);

// Called after the new content is flushed and before it replaces the file.
void SetBeforeReplaceHookForTesting(void (*hook)());
// Forgets every domain's memory, as a fresh process would start.
void ForgetAllForTesting();

}  // namespace plat::prefs
