// The archive object over the 7-Zip plug-in: every format the library reads, including a tar
// inside a compressed file and archives nested in archives.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tq/ops/archive.h"
#include "tq/sevenzip/decoded_stream.h"
#include "tq/sevenzip/in_streams.h"
#include "tq/sevenzip/sparse.h"
#include "tq/sevenzip/sz_com.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_zstd.h"

namespace tq {

struct PwState;
struct UpdEntry;

namespace sz {

// One handler to try, and how far into the input it may look for its archive's start.
struct Cand {
  const FormatInfo* format = nullptr;
  uint64_t max_start = 0;
};

constexpr uint64_t kFindStart = 0x800000;  // 8 MiB

// The first volume of the set the path belongs to, when it exists beside it.
std::string first_volume(const std::string& path);
// The files of a numbered set starting at the path (up to the first missing number); the
// path alone otherwise, and for a RAR set.
std::vector<std::string> volume_list(const std::string& path);

// Where a ZIP entry's local header and data lie.
struct ZipSpan {
  uint32_t volume = 0;
  uint64_t offset = 0;
  uint64_t packed = 0;
  uint32_t entry = 0;
};
// Entries whose header starts inside the data of an earlier one on the same volume.
std::vector<uint32_t> overlapping_zip_items(std::vector<ZipSpan> spans);

std::vector<Cand> order_candidates(const std::string& head, const std::string& tail,
                                   const std::string& ext, bool executable);
// "1", "01", "001"...
bool is_one(const std::string& digits);
std::string join_dir(const std::string& dir, const std::string& name);
// "tar.gz" for gzip and so on.
std::string compressed_tar_name(const std::string& handler);
// The name of an entry that carries none, from the archive's name and its handler.
std::string default_item_name(const std::string& name, const FormatInfo* format);
// Whether the tail of a bzip2 file ends with the stream's end marker and CRC.
bool bzip2_clean_trailer(const std::string& tail);

// The outcome of one attempt to open a stream with one handler.
struct OpenTry {
  OpenTry() = default;
  OpenTry(OpenTry&&) = default;
  OpenTry& operator=(OpenTry&&) = default;

  HRESULT result = E_FAIL;
  bool password_asked = false;
  bool refused = false;  // headers too large to read safely, or a zstd window too large
  uint32_t error_flags = 0;  // kpidErrorFlags of a failed open (0x20: unexpected end)
  std::vector<std::string> opened;
  uint64_t opened_size = 0;
  std::vector<std::string> refused_names;
  Ref<IInArchive> archive;
};

// What the handler may ask while it opens: cancellation, the archive's name and size,
// further volumes beside the archive, the password.
class OpenCallback final : public ComObject<OpenCallback, IArchiveOpenCallback,
                                            IArchiveOpenVolumeCallback, ICryptoGetTextPassword> {
 public:
  static constexpr size_t kRefusedMax = 16;

  OpenCallback() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) override;
  HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) override;
  HRESULT GetProperty(PROPID propID, PROPVARIANT* value) override;
  HRESULT GetStream(const wchar_t* name, IInStream** stream) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;

  bool password_asked = false;
  std::vector<std::string> opened;
  uint64_t opened_size = 0;
  std::vector<std::string> refused;
  std::string dir;
  std::string name;
  uint64_t size = 0;
  bool allow_volumes = false;
  bool in_memory = false;
  const std::atomic<uint8_t>* cancel = nullptr;
  bool has_password = false;
  std::string password;

 private:
  friend class ComObject<OpenCallback, IArchiveOpenCallback, IArchiveOpenVolumeCallback,
                         ICryptoGetTextPassword>;
  ~OpenCallback();
  void refuse(const std::string& volume);
};

OpenTry try_open(const FormatInfo& handler, IInStream* stream, uint64_t max_start,
                 bool allow_volumes, const std::string& path, uint64_t size,
                 const std::string* password, const std::atomic<uint8_t>* cancel,
                 bool in_memory);

// What the plug-in's LZMA decoder allocates for an LZMA-compressed SWF ("ZWS"): the
// dictionary of its header, cut to the declared length; 0 for other streams.
uint64_t swf_lzma_buffer(IInStream* stream);
// The same for a bare LZMA stream (".lzma"; ".lzma86" has a filter byte before the
// properties): the header's whole dictionary, which the decoder allocates even when the
// header's unpacked size is smaller; 0 when the header is cut short.
uint64_t lzma_alone_buffer(IInStream* stream, bool filter_byte);
// Whether the 7z handler's attempt on this stream is refused (headers too large to read
// safely); the pre-scan's verdicts decide.
bool sevenz_refused(IInStream* stream, uint64_t max_start, const std::string* password,
                    const std::atomic<uint8_t>* cancel);

}  // namespace sz

class SevenZipArchive final : public Archive {
 public:
  struct HardLink {
    std::string target;
    int32_t source = -1;
  };
  // Bounds of one password search.
  struct FindLimits {
    uint64_t max_cost = ~uint64_t(0);  // entries ending further into their block are no samples
    bool may_ask = true;
    bool no_shortcut = false;
  };

  SevenZipArchive() = default;
  ~SevenZipArchive() override;

  tq_format format() const override;
  std::string format_name() const override;
  std::vector<std::string> volume_paths() const override;
  tq_result set_codepage(int32_t codepage) override;
  tq_result extract(const std::vector<uint32_t>& indices, ExtractSink& sink,
                    OpEnv& env) override;
  tq_result read_item(uint64_t index, uint64_t limit, OpEnv& env, ItemBytes& bytes,
                      bool& truncated) override;
  void settle_streams() override;
  tq_result extract_arc(const std::vector<uint32_t>& handlers,
                        const std::vector<std::string>* names, ExtractSink& sink, OpEnv& env,
                        PasswordBook& use_book);
  tq_result read_item_impl(uint64_t index, uint64_t limit, OpEnv& env,
                           ItemBytes& bytes, bool& truncated);
  // 0 chosen and proven, 1 chosen without proof, 2 none.
  int find_password(std::vector<uint32_t> candidates, PwState& state, OpEnv& env,
                    const FindLimits& limits);
  // The operation result of the entry test-decoded with the password; all ones for none.
  uint32_t probe_item(uint32_t handler_index, const std::string& password, OpEnv& env);
  tq_result reopen();

  // Adding and removing: the archive written anew through the plug-in.
  tq_result add(const std::vector<std::string>& inputs, const std::string& folder,
                const tq_create_options& options, OpEnv& env) override;
  tq_result remove(const std::vector<uint32_t>& indices, OpEnv& env) override;
  tq_result rewrite(const std::vector<UpdEntry>& entries, const tq_create_options& options,
                    OpEnv& env, sz::SourceLog& log, uint64_t progress_base);
  bool keeps_linked_data(const std::vector<UpdEntry>& entries, OpEnv& env) const;

  tq_result open(const OpenParams& params, const std::string& hint, PasswordBook* lent);
  tq_result open_streams(const std::string& hint);
  void close_all();

  void open_nested();
  bool open_compressed_tar();

  void load_items(const std::string& name);
  void find_link_sources();
  bool fills_file(sz::IInArchive* archive, bool is_tar);
  void decode_raw_names(int codepage);

  void ensure_blocks();
  uint32_t block_of(uint32_t handler_index);
  bool has_verifier() const;
  bool method_in_crypt() const;
  const char* cannot_extract(uint32_t handler_index) const;
  // The refusal that holds only once `password` is the one the plug-in decodes with (the
  // frames of an encrypted zstd entry), else null.
  const char* cannot_extract_with(uint32_t handler_index, const std::string& password) const;
  const SparseInfo* sparse_of(uint32_t handler_index) const;
  const std::string* missing_volume_of(uint32_t handler_index) const;

  bool only_extra_data(int result) const;
  std::string decoded_problem(int32_t& kind, bool skip_extra) const;
  void finish_decoded(bool drain, ExtractSink* sink);

  // The archive whose properties describe the file: the first enclosing one, else `listed`.
  sz::IInArchive* outermost() const;
  const sz::FormatInfo* listing_format() const {
    return listed_format ? listed_format : arc_format;
  }
  const std::atomic<uint8_t>* cancel_flag() const;

  sz::InFileStream* input = nullptr;
  bool bzip2_one_thread = false;
  std::vector<sz::Ref<sz::IInStream>> streams;
  std::vector<sz::Ref<sz::IInArchive>> enclosing;
  sz::Ref<sz::IInArchive> listed;
  const sz::FormatInfo* arc_format = nullptr;
  const sz::FormatInfo* listed_format = nullptr;
  std::vector<uint32_t> item_to_handler;
  std::vector<int32_t> handler_to_item;
  std::unordered_map<uint32_t, HardLink> hard_links;
  std::unordered_map<uint32_t, SparseInfo> sparse_infos;
  std::unordered_map<uint32_t, const char*> refusals;
  std::unordered_map<uint32_t, sz::LockedZstd> locked_zstd;
  std::unordered_set<uint32_t> overlaps;
  std::unordered_map<uint32_t, std::string> symlinks;
  std::string missing_volume;
  std::vector<std::string> refused_volumes;
  std::unordered_set<uint32_t> split_items;
  uint32_t handler_count = 0;
  OpenParams saved_params;
  std::string format_hint;
  PasswordBook* book = &passwords;
  std::vector<std::string> volumes;
  bool nested = false;
  std::vector<int32_t> blocks;
  std::vector<uint64_t> block_ends;
  sz::DecodedStream* decoded = nullptr;
  std::vector<std::string> raw_names;
  bool backslash_names = false;
  int32_t requested_codepage = 0;
  std::string inner_name;
  // What reopening answered after a rewrite was placed; later changes answer it too.
  tq_result reopen_result = TQ_OK;
};

// Text and problem kind of a 7-Zip operation result.
const char* op_result_text(int result, int32_t& kind);

// Stands in for the reopen that follows a placed rewrite when set (tests make it fail).
extern tq_result (*reopen_after_rewrite)(SevenZipArchive& archive);

}  // namespace tq
