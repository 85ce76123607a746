/*
 * Turns the codec modules of a folder into one flat table of methods and offers it to the library.
 * load_codecs opens the folder, has Bind resolve and check the functions of each module, and
 * builds a CodecsInfo from those that pass. The library then calls that object with one running
 * index, which locate splits into a module and the module's own index before the call is passed
 * on. CodecsInfo keeps raw function pointers into the modules, so the handles of accepted modules
 * stay open.
 */
#include "tq/sevenzip/sz_codecs.h"

#include <dlfcn.h>

#include <cstring>
#include <new>

#include "tq/core/platform.h"
#include "tq/sevenzip/sz_values.h"

namespace tq::sz {

namespace {
constexpr HRESULT kNotImplementedTop = static_cast<HRESULT>(0x80004001u);
}  // namespace

// Numbers the methods by a running sum: modules with 3 and 2 methods give firsts_ 0 and 3 and
// total_ 5. The sum uses methods.size(), so that list needs one entry per method.
CodecsInfo::CodecsInfo(std::vector<CodecModuleInfo> modules) : modules_(std::move(modules)) {
  for (const CodecModuleInfo& m : modules_) {
    firsts_.push_back(total_);
    total_ += static_cast<uint32_t>(m.methods.size());
  }
}

bool CodecsInfo::locate(uint32_t index, const CodecModuleInfo*& module, uint32_t& local) const {
  if (index >= total_) return false;
  // Walks back to the last module whose first number is not above index. With firsts_ 0 and 3,
  // index 3 stops at the second module and becomes its method 0.
  size_t i = modules_.size();
  while (i > 0 && firsts_[i - 1] > index) --i;
  if (i == 0) return false;
  module = &modules_[i - 1];
  local = index - firsts_[i - 1];
  return true;
}

HRESULT CodecsInfo::GetNumMethods(uint32_t* count) {
  if (!count) return E_FAIL;
  *count = total_;
  return S_OK;
}

HRESULT CodecsInfo::GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) {
  const CodecModuleInfo* m;
  uint32_t local;
  if (!value || !locate(index, m, local)) return E_FAIL;
  return m->property(local, propID, value);
}

HRESULT CodecsInfo::CreateDecoder(uint32_t index, const GUID* iid, void** coder) {
  // Cleared before the checks, so a call refused here leaves the caller a null pointer.
  if (coder) *coder = nullptr;
  const CodecModuleInfo* m;
  uint32_t local;
  if (!coder || !locate(index, m, local)) return E_FAIL;
  return m->create_decoder(local, iid, coder);
}

HRESULT CodecsInfo::CreateEncoder(uint32_t index, const GUID* iid, void** coder) {
  if (coder) *coder = nullptr;
  const CodecModuleInfo* m;
  uint32_t local;
  if (!coder || !locate(index, m, local)) return E_FAIL;
  // Bind accepts a module without CreateEncoder, so this pointer may be null for a module that
  // only decodes.
  if (!m->create_encoder) return kNotImplementedTop;
  return m->create_encoder(local, iid, coder);
}

namespace {

constexpr uint64_t kRar5Method = 0x40305;
// More methods than any module has: a count beyond it is not believed.
constexpr uint32_t kMaxMethods = 256;

// Reads the module's exports and method table; false with the reason.
bool Bind(void* h, CodecModuleInfo& m, bool& rar, std::string& why, VariantClearFn lib_clear,
          SysStringByteLenFn lib_len) {
  auto module = reinterpret_cast<GetModulePropFn>(dlsym(h, "GetModuleProp"));
  m.count = reinterpret_cast<GetNumberOfMethodsFn>(dlsym(h, "GetNumberOfMethods"));
  m.property = reinterpret_cast<GetMethodPropertyFn>(dlsym(h, "GetMethodProperty"));
  m.create_decoder = reinterpret_cast<CreateCoderFn>(dlsym(h, "CreateDecoder"));
  m.create_encoder = reinterpret_cast<CreateCoderFn>(dlsym(h, "CreateEncoder"));
  if (!m.count || !m.property || !m.create_decoder) {
    why = "not a codec module (no GetNumberOfMethods/GetMethodProperty/CreateDecoder)";
    return false;
  }
  // Values the module made are released by its own functions when it has them.
  auto clear = reinterpret_cast<VariantClearFn>(dlsym(h, "VariantClear"));
  auto len = reinterpret_cast<SysStringByteLenFn>(dlsym(h, "SysStringByteLen"));
  // The two functions are taken as a pair from one side, because the string's length and its
  // release must both suit whoever allocated it.
  if (!clear || !len) {
    clear = lib_clear;
    len = lib_len;
  }
  PROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  // Releases what the last call stored and zeroes v, so a later call that fails cannot leave an
  // old value to be read as its own.
  auto reset = [&] {
    clear(&v);
    std::memset(&v, 0, sizeof v);
  };
  // Its objects are called through our tables: the same layout as the library's, or none.
  if (!module || module(kModuleInterfaceType, &v) != S_OK || v.vt != VT_UI4 || v.ulVal != 0) {
    reset();
    why = "uses a different COM interface layout";
    return false;
  }
  reset();
  if (module(kModuleVersion, &v) == S_OK && v.vt == VT_UI4) m.version = v.ulVal;
  reset();
  uint32_t n = 0;
  if (m.count(&n) != S_OK || n == 0 || n > kMaxMethods) {
    why = "reports no methods";
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    std::string name;
    if (m.property(i, kMethodName, &v) == S_OK && v.vt == VT_BSTR && v.bstrVal) {
      // The length comes in bytes and a wide character has 4 on Linux: 12 bytes are 3 characters.
      // The loop then stops at an embedded null.
      uint32_t chars = len(v.bstrVal) / 4, used = 0;
      while (used < chars && v.bstrVal[used] != 0) ++used;
      name = from_w(v.bstrVal, used);
    }
    reset();
    uint64_t id = ~0ull;
    if (m.property(i, kMethodID, &v) == S_OK && v.vt == VT_UI8) id = v.uhVal;
    reset();
    bool decodes = true;
    if (m.property(i, kMethodDecoderIsAssigned, &v) == S_OK && v.vt == VT_BOOL) decodes = v.boolVal != 0;
    reset();
    if (id == kRar5Method && decodes) rar = true;
    // A method without a name still takes its place, or the methods after it would get wrong
    // numbers in CodecsInfo.
    m.methods.push_back(name.empty() ? "?" : name);
  }
  return true;
}

}  // namespace

CodecsState load_codecs(const std::string& folder, SetCodecsFn set_codecs,
                        VariantClearFn variant_clear, SysStringByteLenFn byte_len) {
  CodecsState state;
  state.folder = folder;
  if (!set_codecs) {
    state.error = "7z.so takes no codec modules (no SetCodecs); ";
    return state;
  }
  bool absent = false;
  std::vector<tq::platform::CodecModule> opened =
      tq::platform::open_sevenzip_codec_modules(folder, state.error, absent);
  std::vector<CodecModuleInfo> bound;
  bool rar = false;
  for (const tq::platform::CodecModule& c : opened) {
    CodecModuleInfo m;
    m.path = c.path;
    bool offers_rar = false;
    std::string why;
    if (!Bind(c.handle, m, offers_rar, why, variant_clear, byte_len)) {
      state.error += c.path + ": " + why + "; ";
      dlclose(c.handle);
      continue;
    }
    rar = rar || offers_rar;
    bound.push_back(std::move(m));  // mapped until exit
  }
  if (bound.empty()) return state;
  // Gets a copy of the list, since bound itself is moved into the state further down.
  CodecsInfo* info = new (std::nothrow) CodecsInfo(bound);
  if (!info) {
    state.error += "out of memory; ";
    return state;
  }
  // The object starts with a count of 0. This reference must exist before set_codecs, or a
  // matching AddRef and Release in the library would delete it.
  state.info = Ref<CodecsInfo>(info);
  if (set_codecs(info) != S_OK) {
    state.error += "7z.so refused the codec modules; ";
    return state;
  }
  state.modules = std::move(bound);
  state.has_rar = rar;
  return state;
}

}  // namespace tq::sz
