// What creating a new archive through the plug-in shares with rewriting one: the kind of
// a format, the properties of a new archive, the name of the tar inside a compressed tar
// and the size of a finished file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/ops/c_types.h"
#include "tq/sevenzip/sz_abi.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_update.h"

namespace tq::sz {

// "7z", "tar", "wim" (ASCII case ignored), anything else.
Kind7 kind_of(const std::string& handler);

// One named property for ISetProperties, as set_create_props hands it over.
struct NamedProp {
  enum Type { U32, Bool, Text } type = U32;
  std::string name;
  uint32_t number = 0;
  bool flag = false;
  std::string text;
  bool operator==(const NamedProp&) const = default;
};
// The properties of a new archive of that handler, in the order they are set.
std::vector<NamedProp> create_props(const std::string& handler, const tq_create_options& options,
                                    bool header_encryption, uint64_t total_size);
// Sets them on the plug-in's object: 0, or the handler's refusal. A handler without
// properties to set counts as success.
HRESULT set_create_props(IUnknown* object, const std::string& handler,
                         const tq_create_options& options, bool header_encryption,
                         uint64_t total_size);

// "photos.tgz" and "photos.tar.gz" give "photos.tar".
std::string inner_tar_name(const std::string& target);
// The readable size of a finished regular file.
bool made_size(const std::string& path, uint64_t& size);

// The plug-in's writer of a handler; empty when the library has none.
Ref<IOutArchive> create_writer(const FormatInfo& handler);

}  // namespace tq::sz
