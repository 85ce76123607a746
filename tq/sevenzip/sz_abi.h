// The 7-Zip plug-in interface as this program calls it: identifiers, value layouts and
// the interface tables, in the library's slot order. Written from the plug-in's published
// interface description; the static_asserts pin the layout the loaded library expects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tq::sz {

using HRESULT = int32_t;
using PROPID = uint32_t;
using ULONG = uint32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using OLECHAR = wchar_t;
using BSTR = OLECHAR*;

// Equality compares raw memory, which works because the fields (4 + 2 + 2 + 8 bytes) fill the 16
// bytes without padding.
struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  bool operator==(const GUID& o) const { return std::memcmp(this, &o, sizeof(GUID)) == 0; }
};

// The two halves of one 64-bit count of 100-nanosecond steps since 1601: (high << 32) | low.
// Splitting it keeps the alignment at 4 bytes.
struct FILETIME {
  uint32_t low;
  uint32_t high;
};

// A tagged value: vt says which union member holds the data, and reading another one reinterprets
// the same bytes. The four 16-bit fields put the union at offset 8.
struct PROPVARIANT {
  VARTYPE vt;
  uint16_t reserved1, reserved2, reserved3;
  union {
    int32_t lVal;
    uint32_t ulVal;
    int32_t intVal;
    uint32_t uintVal;
    int64_t hVal;
    uint64_t uhVal;
    uint8_t bVal;
    uint16_t uiVal;
    VARIANT_BOOL boolVal;
    // Owned by the value: overwriting it without clearing first leaks the string.
    BSTR bstrVal;
    FILETIME filetime;
  };
};

// This holds on Linux and macOS; Windows has 2-byte wide characters, so the build stops there.
static_assert(sizeof(wchar_t) == 4, "the library's wide characters are 4 bytes");
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(FILETIME) == 8);
static_assert(sizeof(PROPVARIANT) == 16);
static_assert(offsetof(PROPVARIANT, uhVal) == 8);
static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 && sizeof(VARIANT_BOOL) == 2);

// Tags for PROPVARIANT::vt. VT_UI4 goes with ulVal, VT_UI8 with uhVal, VT_BSTR with bstrVal;
// VT_BOOL goes with boolVal, where true is -1, so test it against zero.
enum : VARTYPE {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_FILETIME = 64,
};

// Result codes the adapters answer with.
constexpr HRESULT S_OK = 0;
// Not negative, so by COM convention no failure, yet a comparison with S_OK still rejects it, as
// in read_stream_at.
constexpr HRESULT S_FALSE = 1;
// Failure codes have the top bit set, so the cast from unsigned makes them negative.
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT E_NEGATIVE_SEEK = static_cast<HRESULT>(0x80070083u);
// An operating-system error number e > 0; E_FAIL when there is none.
constexpr HRESULT hr_from_errno(int e) {
  // Error 2 becomes 0x88000002. The mask keeps a large number from spilling into the upper half,
  // which marks the code as a failure.
  return e > 0 ? static_cast<HRESULT>(0x88000000u + (static_cast<uint32_t>(e) & 0xFFFFu)) : E_FAIL;
}

// {23170F69-40C1-278A-0000-00yy00xx0000}
constexpr GUID iid_of(uint8_t group, uint8_t id) {
  // iid_of(0x06, 0x60) gives {23170F69-40C1-278A-0000-000600600000}, the identifier of IInArchive.
  return GUID{0x23170F69u, 0x40C1u, 0x278Au, {0, 0, 0, group, 0, id, 0, 0}};
}
// The standard COM identifier, which lies outside the iid_of pattern and is therefore spelled out.
constexpr GUID kIID_IUnknown{0x00000000u, 0x0000u, 0x0000u, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Module properties.
constexpr PROPID kModuleInterfaceType = 0;
constexpr PROPID kModuleVersion = 1;
// Method properties of a codec module.
enum : PROPID {
  // Property numbers have meaning only for the call they are passed to: 0 is kMethodID here but
  // kHandlerName below. The enums share the type PROPID, so the compiler does not catch a mix-up.
  kMethodID = 0,
  kMethodName = 1,
  kMethodDecoderIsAssigned = 7,
};
// Handler properties.
enum : PROPID {
  kHandlerName = 0,
  kHandlerClassID = 1,
  kHandlerExtension = 2,
  kHandlerAddExtension = 3,
  kHandlerUpdate = 4,
  kHandlerSignature = 6,
  kHandlerMultiSignature = 7,
  kHandlerSignatureOffset = 8,
  kHandlerFlags = 11,
};
// Item and archive properties.
enum : PROPID {
  kpidMainSubfile = 1,
  kpidPath = 3,
  kpidName = 4,
  kpidExtension = 5,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidPackSize = 8,
  kpidAttrib = 9,
  kpidMTime = 12,
  kpidSolid = 13,
  kpidEncrypted = 15,
  kpidSplitBefore = 16,
  kpidSplitAfter = 17,
  kpidCRC = 19,
  kpidType = 20,
  kpidIsAnti = 21,
  kpidMethod = 22,
  // ensure_blocks reads this to group items that share a packed block.
  kpidBlock = 27,
  kpidComment = 28,
  kpidOffset = 36,
  kpidNumVolumes = 39,
  kpidPhySize = 44,
  kpidPosixAttrib = 53,
  kpidSymLink = 54,
  kpidError = 55,
  kpidIsAltStream = 63,
  kpidIsDeleted = 65,
  kpidErrorFlags = 71,
  kpidWarningFlags = 72,
  kpidVolumeIndex = 80,
  kpidHardLink = 90,
  kpidReadOnly = 93,
};
// Handler flags.
constexpr uint32_t kFindSignature = 0x08;
constexpr uint32_t kBackwardOpen = 0x100;
constexpr uint32_t kByExtOnlyOpen = 0x1000;
constexpr uint32_t kHashHandler = 0x2000;
// Extraction ask modes and operation results.
enum : int32_t { kAskExtract = 0, kAskTest = 1, kAskSkip = 2, kAskReadExternal = 3 };
// op_result_text switches on these values as plain numbers, so both places must change together.
enum : int32_t {
  kOpOK = 0,
  kOpUnsupportedMethod = 1,
  kOpDataError = 2,
  kOpCRCError = 3,
  kOpUnavailable = 4,
  kOpUnexpectedEnd = 5,
  kOpDataAfterEnd = 6,
  kOpIsNotArc = 7,
  kOpHeadersError = 8,
  kOpWrongPassword = 9,
};

// Interface tables. No destructor slot: the library reports layout 0 for exactly that.
#define TQ_SZ_IID(group, id) static constexpr GUID iid = iid_of(group, id)

// Lifetime runs through the reference count: an object is given up with Release, not with delete
// on an interface pointer. These three methods take slots 0 to 2 in every derived table.
struct IUnknown {
  static constexpr GUID iid = kIID_IUnknown;
  // On success the pointer in out carries a reference that the caller must release.
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// The iid declared here hides the inherited one, so IProgress::iid names this table and not
// IUnknown. The other derived interfaces do the same.
struct IProgress : IUnknown {
  TQ_SZ_IID(0x00, 0x05);
  using Base = IUnknown;
  virtual HRESULT SetTotal(uint64_t total) = 0;
  // The result travels back to the library, so a callback can ask for a stop by answering E_ABORT.
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;
};

struct ISequentialInStream : IUnknown {
  TQ_SZ_IID(0x03, 0x01);
  using Base = IUnknown;
  // May deliver fewer bytes than asked without being at the end; S_OK with zero processed bytes
  // marks the end. Callers therefore loop, as read_stream_at does.
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
};

struct ISequentialOutStream : IUnknown {
  TQ_SZ_IID(0x03, 0x02);
  using Base = IUnknown;
  // May take only part of the data, so the caller goes by processed and not by size.
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};

struct IInStream : ISequentialInStream {
  TQ_SZ_IID(0x03, 0x03);
  using Base = ISequentialInStream;
  // Origin 0 counts from the start, 1 from the current position and 2 from the end. newPosition
  // can be null, as read_stream_at passes it, so an implementation must check before writing.
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
};

struct IOutStream : ISequentialOutStream {
  TQ_SZ_IID(0x03, 0x04);
  using Base = ISequentialOutStream;
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};

struct IStreamGetSize : IUnknown {
  TQ_SZ_IID(0x03, 0x06);
  using Base = IUnknown;
  virtual HRESULT GetSize(uint64_t* size) = 0;
};

struct ICryptoGetTextPassword : IUnknown {
  TQ_SZ_IID(0x05, 0x10);
  using Base = IUnknown;
  // The string passes to the library, which frees it, so it must come from the library's own
  // string allocator and not from new or a literal.
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;
};

struct ICryptoGetTextPassword2 : IUnknown {
  TQ_SZ_IID(0x05, 0x11);
  using Base = IUnknown;
  // Setting passwordIsDefined to 0 means that the new archive is written without encryption.
  virtual HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) = 0;
};

struct ISetProperties : IUnknown {
  TQ_SZ_IID(0x06, 0x03);
  using Base = IUnknown;
  // names and values are parallel arrays: values[i] belongs to names[i], for i below count.
  virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                                uint32_t count) = 0;
};

struct IArchiveOpenCallback : IUnknown {
  TQ_SZ_IID(0x06, 0x10);
  using Base = IUnknown;
  // The counts come by pointer so that an unknown one can be null.
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
};

struct IArchiveExtractCallback : IProgress {
  TQ_SZ_IID(0x06, 0x20);
  using Base = IProgress;
  // For an item the library calls GetStream, then PrepareOperation, then SetOperationResult. A
  // null stream left in out means that the item's data is not wanted.
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) = 0;
  virtual HRESULT PrepareOperation(int32_t askMode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};

// The handler finds this through QueryInterface on the open callback, which is why OpenCallback
// implements both.
struct IArchiveOpenVolumeCallback : IUnknown {
  TQ_SZ_IID(0x06, 0x30);
  using Base = IUnknown;
  virtual HRESULT GetProperty(PROPID propID, PROPVARIANT* value) = 0;
  virtual HRESULT GetStream(const wchar_t* name, IInStream** inStream) = 0;
};

struct IInArchiveGetStream : IUnknown {
  TQ_SZ_IID(0x06, 0x40);
  using Base = IUnknown;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
};

struct IInArchive : IUnknown {
  TQ_SZ_IID(0x06, 0x60);
  using Base = IUnknown;
  // maxCheckStartPosition limits how far into the stream the archive's start is searched for.
  virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition,
                       IArchiveOpenCallback* openCallback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* numItems) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) = 0;
  // Indices must be in ascending order. A numItems of 0xFFFFFFFF with null indices selects all
  // items, and a non-zero testMode decodes without writing.
  virtual HRESULT Extract(const uint32_t* indices, uint32_t numItems, int32_t testMode,
                          IArchiveExtractCallback* extractCallback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID propID, PROPVARIANT* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* numProps) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* propID, VARTYPE* varType) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* numProps) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* propID,
                                         VARTYPE* varType) = 0;
};

struct IArchiveUpdateCallback : IProgress {
  TQ_SZ_IID(0x06, 0x80);
  using Base = IProgress;
  // An indexInArchive of 0xFFFFFFFF marks an item that has no counterpart in the old archive.
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                                    uint32_t* indexInArchive) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) = 0;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** inStream) = 0;
  virtual HRESULT SetOperationResult(int32_t operationResult) = 0;
};

struct IOutArchive : IUnknown {
  TQ_SZ_IID(0x06, 0xA0);
  using Base = IUnknown;
  // numItems counts the items of the finished archive, kept ones included, not just the changes.
  virtual HRESULT UpdateItems(ISequentialOutStream* outStream, uint32_t numItems,
                              IArchiveUpdateCallback* updateCallback) = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) = 0;
};

// What the archive handlers ask of the host for methods the library itself lacks (the RAR
// decoders of a separate codec module).
struct ICompressCodecsInfo : IUnknown {
  TQ_SZ_IID(0x04, 0x60);
  using Base = IUnknown;
  virtual HRESULT GetNumMethods(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) = 0;
  // index runs below the count from GetNumMethods, and iid selects the coder interface returned in
  // coder.
  virtual HRESULT CreateDecoder(uint32_t index, const GUID* iid, void** coder) = 0;
  virtual HRESULT CreateEncoder(uint32_t index, const GUID* iid, void** coder) = 0;
};

#undef TQ_SZ_IID

// Every interface table starts with the three IUnknown slots and nothing else before them.
static_assert(sizeof(IUnknown) == sizeof(void*));
// One pointer means a single inheritance chain without data members; a second base or a field
// would break the slot order.
static_assert(sizeof(IInArchive) == sizeof(void*));

// The library's exported entry points.
using CreateObjectFn = HRESULT (*)(const GUID* clsid, const GUID* iid, void** out);
using GetNumberOfFormatsFn = HRESULT (*)(uint32_t* count);
using GetHandlerProperty2Fn = HRESULT (*)(uint32_t index, PROPID propID, PROPVARIANT* value);
using GetModulePropFn = HRESULT (*)(PROPID propID, PROPVARIANT* value);
using SysAllocStringLenFn = BSTR (*)(const OLECHAR* text, uint32_t length);
using SysFreeStringFn = void (*)(BSTR bstr);
using SysStringByteLenFn = uint32_t (*)(BSTR bstr);
using VariantClearFn = HRESULT (*)(PROPVARIANT* value);
using SetCodecsFn = HRESULT (*)(ICompressCodecsInfo* info);
// A codec module's exported entry points.
using GetNumberOfMethodsFn = HRESULT (*)(uint32_t* count);
using GetMethodPropertyFn = HRESULT (*)(uint32_t index, PROPID propID, PROPVARIANT* value);
using CreateCoderFn = HRESULT (*)(uint32_t index, const GUID* iid, void** coder);

}  // namespace tq::sz
