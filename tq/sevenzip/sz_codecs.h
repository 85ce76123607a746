// Codec modules beside the plug-in library (Debian ships the RAR decoders apart, in
// "Codecs/Rar.so"): loaded with the library's own checks and handed to it as one table of
// methods, as the 7z program does for itself.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/sevenzip/sz_abi.h"
#include "tq/sevenzip/sz_com.h"

namespace tq::sz {

struct CodecModuleInfo {
  std::string path;
  uint32_t version = 0;  // major << 16 | minor; 0 when not reported
  std::vector<std::string> methods;  // names, in the module's order
  GetNumberOfMethodsFn count = nullptr;
  GetMethodPropertyFn property = nullptr;
  CreateCoderFn create_decoder = nullptr;
  CreateCoderFn create_encoder = nullptr;  // may be null
};

// The methods of every module, numbered one after the other in module order.
class CodecsInfo final : public ComObject<CodecsInfo, ICompressCodecsInfo> {
 public:
  explicit CodecsInfo(std::vector<CodecModuleInfo> modules);

  HRESULT GetNumMethods(uint32_t* count) override;
  HRESULT GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) override;
  HRESULT CreateDecoder(uint32_t index, const GUID* iid, void** coder) override;
  HRESULT CreateEncoder(uint32_t index, const GUID* iid, void** coder) override;

  const std::vector<CodecModuleInfo>& modules() const { return modules_; }

 private:
  friend class ComObject<CodecsInfo, ICompressCodecsInfo>;
  ~CodecsInfo() = default;
  // The module and its own number of method `index`; false when out of range.
  bool locate(uint32_t index, const CodecModuleInfo*& module, uint32_t& local) const;

  std::vector<CodecModuleInfo> modules_;
  std::vector<uint32_t> firsts_;  // number of the first method of each module
  uint32_t total_ = 0;
};

// What became of the codec modules when the library was bound.
struct CodecsState {
  std::string folder;
  std::vector<CodecModuleInfo> modules;  // the ones handed to the library
  std::string error;  // refusals, "path: reason; " each; empty when none
  bool has_rar = false;  // a module offers the RAR 5 decoder
  Ref<CodecsInfo> info;  // what the library was given; it may hold it until exit
};

// Binds the modules of `folder` and gives them to the library through `set_codecs` (null:
// the library takes none). Never fails the library's own load.
CodecsState load_codecs(const std::string& folder, SetCodecsFn set_codecs,
                        VariantClearFn variant_clear, SysStringByteLenFn byte_len);

}  // namespace tq::sz
