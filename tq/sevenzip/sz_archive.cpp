// The archive object's life, its small queries, its identity and the end result of a
// compressed tar's decoded stream.
#include "tq/sevenzip/sz_archive.h"

#include <algorithm>
#include <map>
#include <new>

#include "tq/core/name_decoding.h"
#include "tq/core/names.h"
#include "tq/core/unicode.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/name_filters.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_values.h"

namespace tq {

using namespace sz;

// out is assigned only after a successful open. On failure the half-opened object dies here and
// its destructor closes what was already open.
tq_result open_sevenzip(const OpenParams& params, std::unique_ptr<Archive>& out) {
  if (!lib().loaded) return TQ_NO_SEVENZIP;
  std::unique_ptr<SevenZipArchive> a(new (std::nothrow) SevenZipArchive);
  if (!a) return TQ_NO_MEMORY;
  const tq_result r = a->open(params, "", nullptr);
  if (r != TQ_OK) return r;
  out = std::move(a);
  return TQ_OK;
}

SevenZipArchive::~SevenZipArchive() { close_all(); }

// Takes things down from the inside out: the decoded stream, the listed archive, the enclosing
// archives from last to first, then the streams. An archive is thus closed while the stream it
// reads from still exists. Calling it twice does no harm, since the members are empty by then.
void SevenZipArchive::close_all() {
  if (decoded) {
    decoded->stop();
    decoded = nullptr;
  }
  locked_zstd.clear();  // before the streams it holds go
  if (listed) {
    listed->Close();
    listed.reset();
  }
  while (!enclosing.empty()) {
    enclosing.back()->Close();
    enclosing.pop_back();
  }
  while (!streams.empty()) streams.pop_back();
  input = nullptr;
  nested = false;
  arc_format = nullptr;
  listed_format = nullptr;
  items.clear();
  item_to_handler.clear();
  handler_to_item.clear();
  hard_links.clear();
  sparse_infos.clear();
  refusals.clear();
  symlinks.clear();
  blocks.clear();
  block_ends.clear();
  handler_count = 0;
}

void SevenZipArchive::settle_streams() {
  if (input) input->accept_late_mtime();
}

IInArchive* SevenZipArchive::outermost() const {
  return enclosing.empty() ? listed.get() : enclosing.front().get();
}

// Gives each handler item a block number and the position where its data ends in that block, once
// per opened archive. In a solid archive without block numbers, sizes 100 and 50 give block 0
// twice, with ends 100 and 150.
void SevenZipArchive::ensure_blocks() {
  const uint32_t n = handler_count;
  if (n != 0 && blocks.size() == n) return;
  blocks.assign(n, 0);
  block_ends.assign(n, 0);
  const bool solid = flags & kArchiveSolid;
  std::map<uint32_t, uint64_t> running;
  bool numbered = false;
  for (uint32_t i = 0; i < n; ++i) {
    // A handler item without a listed entry counts as size 0 and so does not move the running end.
    uint64_t sz = 0;
    if (i < handler_to_item.size() && handler_to_item[i] >= 0 &&
        static_cast<size_t>(handler_to_item[i]) < items.size())
      sz = items[handler_to_item[i]].size;
    Prop v;
    uint32_t b = 0;
    if (listed && listed->GetProperty(i, kpidBlock, &v) == S_OK && v.get_u32(b)) {
      blocks[i] = static_cast<int32_t>(b);
      block_ends[i] = running[b] += sz;
      // Once one item has named its block, later items without a number no longer fall into the
      // shared block 0.
      numbered = true;
    } else if (solid && !numbered) {
      blocks[i] = 0;
      block_ends[i] = running[0] += sz;
    } else {
      // A block of its own: item 5 gets 0x80000005, apart from real block numbers below
      // 0x80000000. block_of casts the stored value back to unsigned.
      blocks[i] = static_cast<int32_t>(i + 0x80000000u);
      block_ends[i] = sz;
    }
  }
}

uint32_t SevenZipArchive::block_of(uint32_t h) {
  ensure_blocks();
  return h < blocks.size() ? static_cast<uint32_t>(blocks[h]) : h;
}

bool SevenZipArchive::has_verifier() const {
  if (!arc_format) return false;
  const std::string n = lower_ascii(arc_format->name);
  return n == "zip" || n == "rar5";
}

bool SevenZipArchive::method_in_crypt() const {
  const FormatInfo* f = listing_format();
  return f && lower_ascii(f->name) == "zip";
}

const char* SevenZipArchive::cannot_extract(uint32_t h) const {
  auto it = refusals.find(h);
  return it == refusals.end() ? nullptr : it->second;
}

// Applies only to entries in locked_zstd, since their window size can be read only with the
// password. A window of exactly kZstdWindowMax still passes.
const char* SevenZipArchive::cannot_extract_with(uint32_t h, const std::string& password) const {
  auto it = locked_zstd.find(h);
  if (it == locked_zstd.end()) return nullptr;
  return sz::locked_zstd_window(it->second, password, cancel_flag()) > sz::kZstdWindowMax
             ? sz::kZstdWindowRefusal
             : nullptr;
}

// The pointer leads into the map and dies with close_all.
const SparseInfo* SevenZipArchive::sparse_of(uint32_t h) const {
  auto it = sparse_infos.find(h);
  return it == sparse_infos.end() ? nullptr : &it->second;
}

const std::string* SevenZipArchive::missing_volume_of(uint32_t h) const {
  return split_items.count(h) ? &missing_volume : nullptr;
}



// ----- identity -----

tq_format SevenZipArchive::format() const {
  if (!arc_format) return TQ_FORMAT_NONE;
  const std::string n = lower_ascii(arc_format->name);
  const bool d = decoded != nullptr;
  // The four compressors come before the general test of d, so a tar inside gzip keeps its own
  // format value; a decoded tar under another handler becomes plain TQ_FORMAT_TAR.
  if (n == "gzip") return d ? TQ_FORMAT_TAR_GZIP : TQ_FORMAT_GZIP;
  if (n == "bzip2") return d ? TQ_FORMAT_TAR_BZIP2 : TQ_FORMAT_BZIP2;
  if (n == "xz") return d ? TQ_FORMAT_TAR_XZ : TQ_FORMAT_XZ;
  if (n == "zstd") return d ? TQ_FORMAT_TAR_ZSTD : TQ_FORMAT_ZSTD;
  if (d) return TQ_FORMAT_TAR;
  if (n == "7z") return TQ_FORMAT_7Z;
  if (n == "zip") return TQ_FORMAT_ZIP;
  if (n == "rar" || n == "rar5") return TQ_FORMAT_RAR;
  if (n == "tar") return TQ_FORMAT_TAR;
  if (n == "wim") return TQ_FORMAT_WIM;
  return TQ_FORMAT_OTHER;
}

std::string SevenZipArchive::format_name() const {
  if (!arc_format) return {};
  return decoded ? compressed_tar_name(arc_format->name) : arc_format->name;
}

std::vector<std::string> SevenZipArchive::volume_paths() const {
  if (memory) return {};
  std::vector<std::string> out;
  // The linear search keeps the volumes in their first-seen order while dropping duplicates.
  for (const std::string& v : volumes)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  if (out.empty()) out.push_back(path);
  return out;
}

// ----- names in legacy code pages -----

void SevenZipArchive::decode_raw_names(int cp) {
  if (items.empty()) {
    legacy_names = false;
    return;
  }
  // which[k] is the item index that sources[k] came from, because items without raw bytes are left
  // out.
  std::vector<size_t> which;
  std::vector<NameSource> sources;
  for (size_t i = 0; i < items.size() && i < raw_names.size(); ++i) {
    if (raw_names[i].empty()) continue;
    which.push_back(i);
    NameSource s;
    // Points into raw_names, which must not change until the decoding returns.
    s.raw = &raw_names[i];
    sources.push_back(s);
  }
  legacy_names = !which.empty();
  if (which.empty()) return;
  int page = 0;
  std::vector<std::string> names = decode_archive_names(sources, cp, page, nullptr);
  static const std::string kReplacement = "\xEF\xBF\xBD";
  for (size_t k = 0; k < which.size() && k < names.size(); ++k) {
    Item& it = items[which[k]];
    std::string n = names[k];
    // Done after decoding, because in code pages such as Shift-JIS the byte 0x5C can be the second
    // half of a character.
    if (backslash_names) std::replace(n.begin(), n.end(), '\\', '/');
    std::string p = normalize_path(n);
    // A name that normalizes to nothing leaves the item's earlier path and flags in place.
    if (p.empty()) continue;
    it.path = p;
    // A replacement character counts as loss only when the raw bytes did not already contain one.
    const bool lossy = n.find(kReplacement) != std::string::npos &&
                       raw_names[which[k]].find(kReplacement) == std::string::npos;
    it.flags = lossy ? it.flags | kItemLossyName : it.flags & ~kItemLossyName;
    it.flags = is_mac_meta_name(it.path) ? it.flags | kItemMacMeta : it.flags & ~kItemMacMeta;
  }
  if (page != 0) codepage = page;
}

tq_result SevenZipArchive::set_codepage(int32_t cp) {
  bool any = false;
  for (const std::string& r : raw_names) any = any || !r.empty();
  // Without raw names there is nothing to decode again, and the earlier codepage request stays as
  // it was.
  if (items.empty() || !any) return TQ_UNSUPPORTED;
  requested_codepage = cp;
  decode_raw_names(cp);
  return TQ_OK;
}

// ----- the decoded stream's end result -----

const char* op_result_text(int result, int32_t& kind) {
  // The cases are the kOp values. 0 (kOpOK) has no case and would read as "error", so
  // decoded_problem tests for it first.
  switch (result) {
    case 1: kind = TQ_PROBLEM_UNSUPPORTED; return "unsupported method";
    case 2: kind = TQ_PROBLEM_NOT_EXTRACTED; return "data error";
    case 3: kind = TQ_PROBLEM_CRC; return "CRC error";
    case 4: kind = TQ_PROBLEM_DAMAGED; return "unavailable data (missing volume?)";
    case 5: kind = TQ_PROBLEM_NOT_EXTRACTED; return "unexpected end of data";
    case 6: kind = TQ_PROBLEM_NOT_EXTRACTED; return "data after the end";
    case 7: kind = TQ_PROBLEM_NOT_EXTRACTED; return "is not archive";
    case 8: kind = TQ_PROBLEM_NOT_EXTRACTED; return "headers error";
    case 9: kind = TQ_PROBLEM_PASSWORD; return "wrong password";
    default: kind = TQ_PROBLEM_NOT_EXTRACTED; return "error";
  }
}

bool SevenZipArchive::only_extra_data(int result) const {
  if (result != 6 || !arc_format) return false;
  const std::string n = lower_ascii(arc_format->name);
  // Result 6 is kOpDataAfterEnd; for bzip2 it is excused only while bzip2_one_thread is set.
  return n == "xz" || n == "zstd" || (n == "bzip2" && bzip2_one_thread);
}

std::string SevenZipArchive::decoded_problem(int32_t& kind, bool skip_extra) const {
  // Empty text means no problem and leaves kind untouched. A stream that has not ended has no
  // final result yet.
  if (!decoded || !decoded->ended || decoded->result == 0) return {};
  if (skip_extra && only_extra_data(decoded->result)) return {};
  int32_t k = 0;
  std::string text = op_result_text(decoded->result, k);
  kind = k;
  // Result 3 on a gzip file reads "CRC error (tar.gz)".
  return text + " (" + compressed_tar_name(arc_format ? arc_format->name : "") + ")";
}

void SevenZipArchive::finish_decoded(bool drain, ExtractSink* sink) {
  if (!decoded) return;
  if (sink) {
    // Draining comes first, so that the result covers the data behind the last entry read. Without
    // it, extra data after the end is not reported, because !drain is passed as skip_extra.
    if (drain) decoded->drain();
    int32_t kind = TQ_PROBLEM_NOT_EXTRACTED;
    const std::string text = decoded_problem(kind, !drain);
    if (!text.empty()) sink->report(inner_name, kind, text, false, 0);
  }
  decoded->stop();
}

}  // namespace tq
