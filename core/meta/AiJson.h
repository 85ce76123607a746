// JSON helpers shared by the AI-generation readers (nlohmann/json, no exceptions).
#pragma once
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/meta/ExifInfo.h"

namespace pellcore {

using Json = nlohmann::json;

// Texts of 1 byte to 4 MiB are parsed; anything else, or a text that does not parse, gives
// a discarded value.
Json ParseAiJson(std::string_view text);
// A string through the legacy text decoder, integers in decimal, booleans, floats trimmed;
// null, objects and arrays give an empty text.
std::wstring JsonToW(const Json& value);
// The first of the keys present in an object whose text is not empty.
std::wstring JsonPick(const Json& object, std::initializer_list<const char*> keys);
// "Size" from numeric "width" and "height".
void AiAddSize(ExifInfo& info, const Json& object);
// Sets the generator, prompts and the done flag when the stage found anything.
bool AiClaim(ExifInfo& info, const wchar_t* generator, std::wstring prompt, std::wstring negative);

}  // namespace pellcore
