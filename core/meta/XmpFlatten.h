// Flattening of an XMP packet into (qualified name, value) rows of a tag dump: a small
// forgiving tokenizer, no namespace resolution; structure dropped, list items joined.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellcore {

struct MetaDump;

void FlattenXmpPacket(const uint8_t* data, size_t size, MetaDump& dump);
// One row: name and value through the legacy text decoder, kept when both are non-empty.
void XmpEmit(MetaDump& dump, std::string_view name, std::string_view value);
// Character and entity references replaced (bad ones dropped, a lone "&" kept).
std::string DecodeXmlEntities(const uint8_t* data, size_t size);
inline std::string DecodeXmlEntities(std::string_view s) {
  return DecodeXmlEntities(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// "rdf:", "x:", "xml:", "xmlns:" or exactly "xmlns".
bool XmpStructuralPrefix(std::string_view name);

}  // namespace pellcore
