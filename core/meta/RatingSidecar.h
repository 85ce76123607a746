// Star rating (0..5) and colour label kept in an XMP sidecar beside the image. The sidecar is
// handled as text: values are found and replaced by substring search.
#pragma once
#include <string>

namespace pellcore::rating {

// photo.jpeg -> photo.xmp; a dot before the last '/' is not an extension.
std::wstring SidecarPath(const std::wstring& imagePath);

// True when the sidecar was read in full (even with neither value); rating is 0..5 or -1.
bool Read(const std::wstring& imagePath, int& rating, std::wstring& label);

// Sets the rating (negative: unchanged, above 5: 5) and the label (null: unchanged). True when
// the sidecar now holds the values, or nothing was asked. Writes of one sidecar in this
// process run one after the other; writers in other processes are not held off.
bool Write(const std::wstring& imagePath, int rating, const std::wstring* label);

// Internal steps, exposed for tests and the fuzz target.
namespace detail {
constexpr size_t kMaxSidecarBytes = 4u << 20;
enum ReadStatus { kAbsent = 0, kUnreadable = 1, kReadInFull = 2 };
int ReadAll(const std::wstring& path, std::string& out);
// n bytes from fd into out (sized n in every case); false when fewer arrived.
bool ReadExact(int fd, std::string& out, size_t n);
// The text a new sidecar starts from.
const std::string& Template();
bool FindAttr(const std::string& text, const std::string& name, size_t& begin, size_t& end);
bool FindElem(const std::string& text, const std::string& name, size_t& begin, size_t& end);
// Replaces the value of name, or adds it as an attribute of the first rdf:Description.
bool UpsertValue(std::string& text, const std::string& name, const std::string& value);
// Only &, < and " are escaped: anything else a label holds stays byte for byte.
std::string EscapeValue(const std::string& raw);
std::string UnescapeValue(const std::string& stored);
// Rating and label out of sidecar text, as Read gives them.
void ParseValues(const std::string& text, int& rating, std::wstring& label);
}  // namespace detail

}  // namespace pellcore::rating
