// Opening through the plug-in: first volume and volume set, handler candidates from the
// head and tail of the input, one attempt per handler (and per password for encrypted
// headers), the open callback, and the 7z pre-check that refuses oversized headers.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/formats/ByteOrder.h"
#include "tq/core/checksum.h"
#include "tq/core/names.h"
#include "tq/core/unicode.h"
#include "tq/ops/progress.h"
#include "tq/sevenzip/header_scan.h"
#include "tq/sevenzip/stream_read.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_values.h"
#include "tq/sevenzip/sz_zstd.h"

namespace tq {
namespace sz {
namespace {

using plat::bytes::Le32;
using plat::bytes::Le64;

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kGiB = 1u << 30;
constexpr uint32_t kUnexpectedEndFlag = 0x20;  // 7-Zip's error-flag bit

// stat follows symbolic links, so a link to a regular file counts; directories, devices and paths
// that can't be examined don't.
bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const uint8_t kSevenSig[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

bool sig_ok(const uint8_t* p) { return std::memcmp(p, kSevenSig, 6) == 0; }
// The checksum stored at offset 8 covers the 20 bytes from 12 to 31, so p needs 32 readable bytes.
bool crc_ok(const uint8_t* p) { return crc32_update(0, p + 12, 20) == Le32(p + 8); }

// Moves the stream to its end and leaves it there, so callers must seek before reading on. A
// failed seek gives 0, which sevenz_refused takes as too short to check.
uint64_t stream_length(IInStream* stream) {
  uint64_t end = 0;
  if (stream->Seek(0, 2, &end) != S_OK) return 0;
  return end;
}

// Looks for a signature at the handler's own offset in the head and, for kBackwardOpen handlers,
// also at the start of the last 512 bytes of the input. The size tests come first because compare
// throws when its position lies past the end of the string.
bool signature_matches(const FormatInfo& f, const std::string& head, const std::string& tail) {
  for (const std::string& s : f.signatures) {
    if (s.empty()) continue;
    const uint64_t o = f.signature_offset;
    if (head.size() >= o + s.size() && head.compare(o, s.size(), s) == 0) return true;
    if ((f.flags & kBackwardOpen) && tail.size() >= 512 && s.size() <= 512 &&
        tail.compare(tail.size() - 512, s.size(), s) == 0)
      return true;
  }
  return false;
}

bool ext_matches(const FormatInfo& f, const std::string& ext) {
  if (ext.empty()) return false;
  if (f.find_ext(ext) >= 0) return true;
  // Split zip parts such as "z01" belong to zip, and old-style RAR parts such as "r00" to both RAR
  // handlers, besides the extensions the handlers list themselves.
  if (ext.size() == 3 && ext[0] == 'z' && all_digits(ext.substr(1)) && f.name == "zip")
    return true;
  if (ext.size() >= 3 && ext[0] == 'r' && all_digits(ext.substr(1)) &&
      (f.name == "Rar" || f.name == "Rar5"))
    return true;
  return false;
}

}  // namespace

// True for "1", "01" or "001", whatever the width; false for "011" and for an empty string.
bool is_one(const std::string& digits) {
  if (digits.empty() || digits.back() != '1') return false;
  return std::all_of(digits.begin(), digits.end() - 1, [](char c) { return c == '0'; });
}

std::string join_dir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// Maps a later volume's path to the first volume of its set. Three namings are known:
// "x.part03.rar", "x.r05" and "x.003". The path comes back unchanged if it follows none of them,
// is already the first volume, or the first volume isn't on disk.
std::string first_volume(const std::string& path) {
  const std::string dir = dir_name(path);
  const std::string base = base_name(path);
  const std::string lb = lower_ascii(base);
  const std::string ext = ext_lower(base);
  auto found = [&](const std::string& cand) { return is_regular(join_dir(dir, cand)); };
  if (ends_with(lb, ".rar")) {
    const std::string stem = base.substr(0, base.size() - 4);
    const size_t dot = stem.rfind('.');
    // With fewer than four characters after the dot, the substr(4) below would throw. Exactly four
    // pass here and fall to the size test that follows.
    if (dot == std::string::npos || stem.size() - dot - 1 < 4) return path;
    const std::string part = stem.substr(dot + 1);
    const std::string digits = part.substr(4);
    if (part.size() < 5 || lower_ascii(part.substr(0, 4)) != "part" || !all_digits(digits) ||
        is_one(digits))
      return path;
    // Keeps the dot, the word "part" in its own spelling and the width of the number:
    // "Film.Part03.rar" has its dot at 4, so "Film.Part" is joined with "0", "1" and ".rar" to
    // give "Film.Part01.rar".
    const std::string cand = stem.substr(0, dot + 5) + std::string(digits.size() - 1, '0') +
                             "1" + base.substr(base.size() - 4);
    return found(cand) ? join_dir(dir, cand) : path;
  }
  if (ext.size() >= 3 && ext[0] == 'r' && all_digits(ext.substr(1))) {
    const std::string stem = base.substr(0, base.size() - ext.size() - 1);
    // In this naming the first volume ends in "rar" and not in a number. The two spellings are
    // tried for file systems that tell case apart.
    for (const char* e : {".rar", ".RAR"})
      if (found(stem + e)) return join_dir(dir, stem + e);
    return path;
  }
  if (ext.size() >= 3 && all_digits(ext) && !is_one(ext)) {
    // The width stays the same, so "a.7z.003" leads to "a.7z.001".
    const std::string cand = base.substr(0, base.size() - ext.size() - 1) + "." +
                             std::string(ext.size() - 1, '0') + "1";
    if (found(cand)) return join_dir(dir, cand);
  }
  return path;
}

// Lists the volumes that are to be read as one joined stream. The result is never empty: a path
// that isn't the first of a numbered set comes back as the sole element.
std::vector<std::string> volume_list(const std::string& path) {
  const std::string dir = dir_name(path);
  const std::string base = base_name(path);
  const std::string ext = ext_lower(base);
  std::vector<std::string> list;
  if (ext.size() >= 3 && all_digits(ext) && is_one(ext)) {
    const std::string stem = base.substr(0, base.size() - ext.size() - 1);
    // Counts up from 1 at the width of the given extension and stops at the first gap, so with
    // "a.001", "a.002" and "a.004" on disk the list holds two files. The width is a minimum:
    // ".999" is followed by ".1000".
    for (size_t k = 1; k <= 99999; ++k) {
      char num[32];
      std::snprintf(num, sizeof num, ".%0*zu", static_cast<int>(ext.size()), k);
      const std::string full = join_dir(dir, stem + num);
      if (!is_regular(full)) break;
      list.push_back(full);
    }
  }
  if (list.empty()) return {path};
  if (list.size() > 1) {
    // A RAR set reaches its other volumes itself, through the open callback.
    int err = 0;
    Ref<InFileStream> first(InFileStream::open(std::vector<std::string>{list[0]}, err));
    char sig[7];
    bool short_read = false;
    if (first && first->peek(sig, 7, 0, short_read) == 7 && std::memcmp(sig, "Rar!\x1A\x07", 6) == 0)
      list.resize(1);
  }
  return list;
}

// Returns the entries that start inside the space of an earlier entry on the same volume. The
// spans are taken by value because they are sorted here; the result follows offset order, not the
// order of the input.
std::vector<uint32_t> overlapping_zip_items(std::vector<ZipSpan> spans) {
  std::vector<uint32_t> out;
  if (spans.size() < 2) return out;
  // The sort is stable, so of two entries at the same offset the one given first is kept and the
  // other is reported.
  std::stable_sort(spans.begin(), spans.end(), [](const ZipSpan& a, const ZipSpan& b) {
    return a.volume != b.volume ? a.volume < b.volume : a.offset < b.offset;
  });
  // An entry takes up at least its packed data and the 30 fixed bytes of a zip local header. With
  // offset 0 and 100 packed bytes the end is 130: a next entry at 120 overlaps, one at 130
  // doesn't. A sum that wraps round becomes the largest value instead of a small one that would
  // hide overlaps.
  auto end_of = [](const ZipSpan& s) {
    const uint64_t e = s.offset + s.packed;
    if (e < s.offset || e + 30 < e) return UINT64_MAX;
    return e + 30;
  };
  uint64_t reach = end_of(spans[0]);
  // Comparing with the previous span is enough to notice a new volume, since the spans are sorted
  // by volume first. A reported entry doesn't move reach.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].volume != spans[i - 1].volume)
      reach = end_of(spans[i]);
    else if (spans[i].offset < reach)
      out.push_back(spans[i].entry);
    else
      reach = std::max(reach, end_of(spans[i]));
  }
  return out;
}

// Builds the list of handlers to try, best guess first: handlers that can sit behind a program,
// then signature and extension together, signature alone, extension alone. Within the last three
// groups the library's order holds.
std::vector<Cand> order_candidates(const std::string& head, const std::string& tail,
                                   const std::string& ext, bool executable) {
  const std::vector<FormatInfo>& all = lib().formats;
  std::vector<Cand> out;
  std::vector<bool> taken(all.size(), false);
  // A handler enters the list once, and the first pass that adds it fixes its max_start. In an
  // executable, 7z therefore keeps kFindStart even if a later pass would have added it with 0.
  auto add = [&](size_t i, uint64_t max_start) {
    if (taken[i]) return;
    taken[i] = true;
    out.push_back({&all[i], max_start});
  };
  if (executable) {
    for (const char* name : {"7z", "Rar5", "Rar", "Nsis", "zip"})
      for (size_t i = 0; i < all.size(); ++i)
        if (all[i].name == name && (all[i].flags & kFindSignature)) add(i, kFindStart);
  }
  auto excluded = [&](const FormatInfo& f) {
    return f.name == "Split" || (f.flags & kHashHandler);
  };
  std::vector<bool> sig(all.size()), ext_hit(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    sig[i] = signature_matches(all[i], head, tail);
    ext_hit[i] = ext_matches(all[i], ext);
  }
  for (size_t i = 0; i < all.size(); ++i)
    if (!excluded(all[i]) && sig[i] && ext_hit[i]) add(i, 0);
  // Handlers marked kByExtOnlyOpen are skipped here: for them a matching signature without the
  // extension isn't enough.
  for (size_t i = 0; i < all.size(); ++i)
    if (!excluded(all[i]) && sig[i] && !(all[i].flags & kByExtOnlyOpen)) add(i, 0);
  for (size_t i = 0; i < all.size(); ++i)
    if (!excluded(all[i]) && ext_hit[i]) add(i, 0);
  int udf = -1, iso = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].format->name == "Udf") udf = static_cast<int>(i);
    if (out[i].format->name == "Iso") iso = static_cast<int>(i);
  }
  // With both in the list, Iso has to be tried before Udf. The swap leaves the places of the other
  // candidates alone.
  if (udf >= 0 && iso >= 0 && udf < iso) std::swap(out[udf], out[iso]);
  return out;
}

// ----- the open callback -----

OpenCallback::~OpenCallback() { wipe(password); }

HRESULT OpenCallback::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_NOINTERFACE;
  *out = nullptr;
  void* face = nullptr;
  // The volume interface is also handed out for input in memory, where allow_volumes is off: the
  // handler can then ask for name and size, while GetStream answers S_FALSE.
  if (iid == IUnknown::iid || iid == IArchiveOpenCallback::iid)
    face = static_cast<IArchiveOpenCallback*>(this);
  else if (iid == IArchiveOpenVolumeCallback::iid && (allow_volumes || in_memory))
    face = static_cast<IArchiveOpenVolumeCallback*>(this);
  else if (iid == ICryptoGetTextPassword::iid)
    face = static_cast<ICryptoGetTextPassword*>(this);
  if (!face) return E_NOINTERFACE;
  // The caller receives a reference of its own and releases it, as COM requires.
  AddRef();
  *out = face;
  return S_OK;
}

HRESULT OpenCallback::SetTotal(const uint64_t*, const uint64_t*) {
  // Cancellation is bit 0 of the flag; other bits are ignored. E_ABORT makes the handler give up
  // the open.
  return cancel && (cancel->load() & 1) ? E_ABORT : S_OK;
}

HRESULT OpenCallback::SetCompleted(const uint64_t*, const uint64_t*) {
  return cancel && (cancel->load() & 1) ? E_ABORT : S_OK;
}

HRESULT OpenCallback::GetProperty(PROPID id, PROPVARIANT* value) {
  if (!value) return S_OK;
  // Exceptions must not cross the plug-in's interface, so they become a result code. A property
  // that isn't known here stays empty with S_OK.
  try {
    prop_clear(*value);
    if (id == kpidName) return prop_set_str(*value, name);
    if (id == kpidIsDir) prop_set_bool(*value, false);
    if (id == kpidSize) prop_set_u64(*value, size);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The names come from the archive, which could ask for any number of them, so the list stops
// growing at kRefusedMax.
void OpenCallback::refuse(const std::string& volume) {
  if (refused.size() < kRefusedMax) refused.push_back(volume);
}

// The handler asks here for a further volume by name. S_FALSE says that there is none and lets the
// handler decide what to do; it isn't an error code.
HRESULT OpenCallback::GetStream(const wchar_t* wname, IInStream** stream) {
  if (stream) *stream = nullptr;
  if (!wname || !stream || !allow_volumes) return S_FALSE;
  try {
    const std::string n = from_w(wname, std::wcslen(wname));
    // A name with a NUL ends at it on the wide side; a NUL inside the UTF-8 is refused too.
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\0') != std::string::npos) {
      refuse(n);
      return S_FALSE;
    }
    const std::string full = join_dir(dir, n);
    int err = 0;
    InFileStream* s = InFileStream::open_part(full, err);
    if (!s) {
      // These two codes put the name on the refused list; after other failures the volume merely
      // counts as absent.
      if (err == ELOOP || err == EINVAL) refuse(n);
      return S_FALSE;
    }
    s->AddRef();
    // try_open passes the paths and the added size on, and open_streams adds them to the archive's
    // volumes and size.
    opened.push_back(full);
    opened_size += s->size();
    *stream = s;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT OpenCallback::CryptoGetTextPassword(BSTR* out) {
  // Set before anything can fail, because the callers use it to tell a handler that wanted a
  // password from one that didn't recognise the input. Without a password E_ABORT ends the
  // attempt, and open_streams then goes to the password book.
  password_asked = true;
  if (out) *out = nullptr;
  if (!has_password) return E_ABORT;
  if (!out) return E_OUTOFMEMORY;
  *out = password_bstr(password);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Gives the decoder buffer an LZMA-packed SWF asks for: the smaller of the dictionary size at
// offset 13 and the unpacked length at offset 4. Anything shorter than 17 bytes or not starting
// with "ZWS" gives 0, which passes the limit in try_open.
uint64_t swf_lzma_buffer(IInStream* stream) {
  const std::string h = read_stream_at(stream, 0, 17);
  if (h.size() < 17 || h.compare(0, 3, "ZWS") != 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(h.data());
  return std::min<uint64_t>(Le32(p + 13), Le32(p + 4));
}

// The dictionary size follows one properties byte, and with filter_byte set another byte comes
// before that. It is thus read at offset 1 or 2; an input that is too short gives 0.
uint64_t lzma_alone_buffer(IInStream* stream, bool filter_byte) {
  const size_t at = filter_byte ? 1 : 0;
  const std::string h = read_stream_at(stream, 0, at + 5);
  if (h.size() < at + 5) return 0;
  return Le32(reinterpret_cast<const uint8_t*>(h.data()) + at + 1);
}

// ----- the 7z pre-check -----

bool sevenz_refused(IInStream* stream, uint64_t max_start, const std::string* password,
                    const std::atomic<uint8_t>* cancel) {
  // True means the handler must not see this input. Input that isn't 7z, or whose start can't be
  // made sense of, gives false, so that the handler itself reports on it.
  try {
    const uint64_t L = stream_length(stream);
    if (L < 32) return false;
    std::string start = read_stream_at(stream, 0, 32);
    if (start.size() < 32) return false;
    const auto* sp = reinterpret_cast<const uint8_t*>(start.data());
    // P is where the signature starts, N the distance from the end of the 32-byte start header to
    // the archive header, and S the size of that header.
    uint64_t P = 0, N = 0, S = 0;
    bool have = false;
    if (sig_ok(sp) && sp[6] == 0 && crc_ok(sp)) {
      P = 0;
      N = Le64(sp + 12);
      S = Le64(sp + 20);
      have = true;
    } else if (sig_ok(sp) && sp[6] == 0 && sp[7] != 0 &&
               std::all_of(sp + 8, sp + 32, [](uint8_t b) { return b == 0; })) {
      // The start header was never written: the header is the one at the end of the file.
      if (L - 32 < 3) return false;
      // The search covers at most the last 512 bytes and runs backwards, so the match nearest the
      // end wins. The input must end in a zero byte, otherwise there is nothing to look for.
      const uint64_t n = std::min<uint64_t>(L - 32, 512);
      std::string end = read_stream_at(stream, L - n, n);
      if (end.size() != n || end.back() != 0) return false;
      // The first i is the last index but one, which keeps end[i + 1] inside the block.
      for (size_t i = end.size() - 1; i-- > 0;) {
        const uint8_t a = end[i], b = end[i + 1];
        // The first byte of each pair is one of the two header ids told apart below, 23 and 1; the
        // second is the id expected right after it.
        if ((a == 0x17 && b == 0x06) || (a == 0x01 && b == 0x04)) {
          // N and S are set so that P + 32 + N lands on the match again. With L = 1000, n = 512
          // and i = 500, at is 988, N is 956 and S is 12.
          const uint64_t at = L - n + i;
          P = 0;
          N = at - 32;
          S = L - at;
          have = true;
          break;
        }
      }
      if (!have) return false;
    } else {
      // Without a search range the signature has to be at offset 0, and that has just been ruled
      // out.
      if (max_start == 0) return false;
      // The search goes 64 bytes beyond max_start, but no further than a place where a whole
      // 32-byte start header still fits.
      const uint64_t last = std::min<uint64_t>(max_start + 64, L - 32);
      uint64_t from = 1;
      while (from <= last && !have) {
        const uint64_t want = std::min<uint64_t>(kMiB, last - from + 32);
        std::string block = read_stream_at(stream, from, want);
        if (block.size() < 32) break;
        const auto* bp = reinterpret_cast<const uint8_t*>(block.data());
        for (size_t i = 0; i + 32 <= block.size() && from + i <= last; ++i) {
          if (!sig_ok(bp + i) || !crc_ok(bp + i)) continue;
          // A start header that checks out but has another major version ends the search and is
          // left to the handler.
          if (bp[i + 6] != 0) return false;
          P = from + i;
          N = Le64(bp + i + 12);
          S = Le64(bp + i + 20);
          have = true;
          break;
        }
        if (block.size() < want) break;
        // Consecutive blocks share 31 bytes, so a 32-byte start header lying across a border is
        // still seen whole. A full first block from offset 1 tests starts up to 1048545, and the
        // next block begins at 1048546.
        from += block.size() - 31;
      }
      if (!have) return false;
    }
    // An empty header has nothing to measure, and the bounds keep the sums and products below from
    // overflowing.
    if (N >= (1ULL << 62) || S == 0 || S > (1ULL << 48)) return false;
    // The order matters: the second subtraction can't wrap once the first comparison has shown
    // that N fits. P is at most L - 32 in each branch above, so the first can't either.
    if (L - P - 32 < N || L - P - 32 - N < S) return false;
    const uint64_t at = P + 32 + N;
    sevenz::Reader first(stream, at, S);
    const uint64_t id = first.number();
    if (!first.ok) return false;
    if (id == 1) {
      sevenz::HeaderScan scan;
      scan.arc_size = L;
      scan.base_size = S;
      scan.detailed = false;
      // The item limit grows with the header but doesn't fall below a million: 1000 bytes still
      // allow 1000000 items, 100000 bytes allow 1600000.
      scan.item_limit = std::max<uint64_t>(1000000, 16 * S);
      // A new reader starts at the id again, because first has already consumed it.
      sevenz::Reader r(stream, at, S);
      return scan.run(r) == sevenz::kTooLarge;
    }
    if (id != 23) return false;
    // For a packed header the description of its streams follows the one-byte id, hence at + 1 and
    // S - 1.
    sevenz::Reader r(stream, at + 1, S - 1);
    sevenz::Streams desc;
    if (!sevenz::parse_streams(r, desc)) return false;
    const uint64_t T = std::min(L, desc.total);
    // These limits can be tested from the description alone, so an excessive header is turned away
    // before any of it is unpacked.
    if (desc.too_many || desc.unpack_sum > kGiB || desc.max_model > sevenz::header_limit(T) ||
        desc.max_coder_memory > sevenz::kOpenCoderMemoryMax)
      return true;
    // Just a header packed as a single folder is unpacked and scanned here; other counts are
    // judged by the sizes in the description.
    if (desc.num_folders != 1) return sevenz::streams_too_big(desc, L);
    sevenz::HeaderScan scan;
    scan.arc_size = L;
    scan.base_size = T;
    // The detailed scan is kept for headers that claim to unpack to more than the usual limit for
    // an archive of this size. Below, such a header is refused if the scan can't be completed.
    scan.detailed = desc.unpack_sum > sevenz::header_limit(T);
    // From 2^60 on, 16 * T would no longer fit in 64 bits, so the limit becomes the largest value.
    scan.item_limit = T >= (1ULL << 60) ? UINT64_MAX : std::max<uint64_t>(1000000, 16 * T);
    bool decode_failed = false;
    const int v = sevenz::scan_encoded(stream, P, at, desc, scan, password, cancel, decode_failed);
    // A cancelled scan proves nothing about the header, so its result is dropped before it could
    // count as a refusal.
    if (cancel && (cancel->load() & 1)) return false;
    if (v == sevenz::kTooLarge) return true;
    // If decoding failed with a password set, the password may just be wrong. Calling that a
    // refusal would end the password search in open_streams with TQ_UNSUPPORTED instead of going
    // on to the next password.
    if (v == sevenz::kMalformed) return scan.detailed && !(password && decode_failed);
    if (v == sevenz::kNotScanned) return scan.detailed;
    return false;
  } catch (const std::bad_alloc&) {
    // Running out of memory in the check counts as too large, whereas other exceptions leave the
    // verdict to the handler.
    return true;
  } catch (...) {
    return false;
  }
}

// Makes one attempt with one handler and at most one password. The outcome is in result, refused
// and password_asked; archive is set just when result is S_OK. A failed attempt leaves nothing
// open, so the same stream can go to the next handler.
OpenTry try_open(const FormatInfo& h, IInStream* stream, uint64_t max_start, bool allow_volumes,
                 const std::string& path, uint64_t size, const std::string* password,
                 const std::atomic<uint8_t>* cancel, bool in_memory) {
  OpenTry t;
  if (cancel && (cancel->load() & 1)) return t;
  const std::string hn = lower_ascii(h.name);
  // The memory a decoder would need is read from the input's own header and compared with the
  // limit before a handler object exists, because the handler could allocate it as soon as it
  // opens the stream.
  if ((hn == "7z" && sevenz_refused(stream, max_start, password, cancel)) ||
      (hn == "zstd" && zstd_window_needed(stream, cancel) > kZstdWindowMax) ||
      (hn == "swfc" && swf_lzma_buffer(stream) > sevenz::kOpenCoderMemoryMax) ||
      (hn == "lzma" && lzma_alone_buffer(stream, false) > sevenz::kOpenCoderMemoryMax) ||
      (hn == "lzma86" && lzma_alone_buffer(stream, true) > sevenz::kOpenCoderMemoryMax)) {
    t.refused = true;
    return t;
  }
  Ref<IInArchive> arc;
  const GUID clsid = h.clsid();
  if (lib().create_object(&clsid, &IInArchive::iid, arc.out_void()) != S_OK || !arc) return t;
  set_decode_threads(arc.get(), &h, 0);
  // The checks above and earlier attempts have moved the shared stream, and the handler expects to
  // begin at the start.
  if (stream->Seek(0, 0, nullptr) != S_OK) return t;
  Ref<OpenCallback> cb(new OpenCallback);
  cb->dir = dir_name(path);
  cb->name = base_name(path);
  cb->size = size;
  cb->allow_volumes = allow_volumes;
  cb->in_memory = in_memory;
  cb->cancel = cancel;
  if (password) {
    cb->has_password = true;
    cb->password = *password;
  }
  // max_start tells the handler how far into the stream it may search for a signature; 0 restricts
  // it to the start.
  t.result = arc->Open(stream, &max_start, static_cast<IArchiveOpenCallback*>(cb.get()));
  // Copied out after failed attempts too: open_streams needs password_asked to choose between the
  // next handler and a password search.
  t.password_asked = cb->password_asked;
  t.opened = cb->opened;
  t.opened_size = cb->opened_size;
  t.refused_names = cb->refused;
  if (t.result != S_OK) {
    Prop flags;
    // The flags must be read before Close. They let open_streams recognise a 7z that was cut
    // short.
    if (arc->GetArchiveProperty(kpidErrorFlags, &flags) == S_OK) flags.get_u32(t.error_flags);
    arc->Close();
  } else {
    t.archive = std::move(arc);
  }
  return t;
}

// Checks whether the input ends exactly with a bzip2 end-of-stream marker, a 32-bit checksum and
// up to seven zero padding bits. If not, open_streams sets the decoder to one thread.
bool bzip2_clean_trailer(const std::string& tail) {
  if (tail.size() < 11) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(tail.data()) + tail.size() - 11;
  uint64_t w = 0;
  // Marker, checksum and padding take 80 to 87 bits, so the last 11 bytes hold them. w gets the
  // first seven of these, leaving out four bytes; with s padding bits the marker then sits s bits
  // up in w. For s = 0 it is bytes 1 to 6 and the checksum bytes 7 to 10.
  for (int i = 0; i < 7; ++i) w = w << 8 | p[i];
  const uint8_t last = p[10];
  for (int s = 0; s <= 7; ++s) {
    if (((w >> s) & 0xFFFFFFFFFFFFULL) == 0x177245385090ULL &&
        (last & ((1u << s) - 1)) == 0)
      return true;
  }
  return false;
}

}  // namespace sz

// ----- opening -----

const std::atomic<uint8_t>* SevenZipArchive::cancel_flag() const {
  // Null if the caller gave no progress object, and again once open has returned, since open
  // clears the pointer.
  return saved_params.progress ? &saved_params.progress->cancel : nullptr;
}

tq_result SevenZipArchive::open(const OpenParams& p, const std::string& hint, PasswordBook* lent) {
  if (!sz::lib().loaded) return TQ_NO_SEVENZIP;
  saved_params = p;
  format_hint = hint;
  requested_codepage = p.codepage;
  // A lent book belongs to the caller, so the archive name is set just on this object's own book.
  book = lent ? lent : &passwords;
  path = p.path;
  memory = p.memory;
  memory_size = p.memory_size;
  if (book == &passwords) passwords.archive_name = p.path;
  if (!p.password.empty()) book->add(p.password, true, false);
  for (const std::string& w : p.passwords)
    if (!w.empty()) book->add(w, false, false);
  const tq_result r = open_streams(hint);
  // The callbacks and the progress object serve this call; the saved parameters must not keep
  // pointing at them afterwards.
  saved_params.callbacks = nullptr;
  saved_params.progress = nullptr;
  return r;
}

// Does the opening proper: joins the volumes, picks candidates, tries them in turn, then goes into
// nested archives and loads the items. State from an earlier open is dropped first, so it can be
// run again on the same object.
tq_result SevenZipArchive::open_streams(const std::string& hint) {
  using namespace sz;
  close_all();
  flags = 0;
  codepage = 0;
  comment.clear();

  const bool in_memory = memory != nullptr;
  std::vector<std::string> list;
  if (!in_memory) {
    // The member path is replaced, so a caller who names a later volume ends up with the first one
    // there.
    path = first_volume(path);
    list = volume_list(path);
  }

  Ref<InFileStream> stream;
  if (in_memory) {
    stream = Ref<InFileStream>(InFileStream::open_memory(memory, memory_size));
    if (!stream) return TQ_NO_MEMORY;
  } else {
    int err = 0;
    stream = Ref<InFileStream>(InFileStream::open(list, err));
    if (!stream) return TQ_CANNOT_OPEN;
  }
  streams.push_back(Ref<IInStream>(stream.get()));
  volumes = list;
  size = stream->size();
  const bool volume_set = list.size() >= 2;

  std::string head(65536, '\0'), tail(4096, '\0');
  bool short_read = false;
  head.resize(stream->peek(head.data(), head.size(), 0, short_read));
  // An input of up to 4096 bytes is its own tail; one of 10000 bytes has its tail read from 5904.
  const uint64_t tail_at = size > 4096 ? size - 4096 : 0;
  tail.resize(stream->peek(tail.data(), tail.size(), tail_at, short_read));

  std::string match = base_name(path);
  if (volume_set) {
    // A joined set is judged by the name without its number: "a.7z.001" becomes "a.7z", so the
    // extension looked up is "7z". A dot in first place is kept, as removing it would leave no
    // name.
    const size_t dot = match.rfind('.');
    if (dot != std::string::npos && dot != 0) match.resize(dot);
  }

  std::vector<Cand> cands;
  if (!hint.empty()) {
    const FormatInfo* f = lib().find(hint);
    // A hint leaves a single candidate, which may search for its signature further in; there is no
    // fallback to other handlers.
    if (!f) return TQ_UNSUPPORTED;
    cands.push_back({f, kFindStart});
  } else {
    const std::string ext = ext_lower(match);
    bool exe = false;
    if (head.size() >= 4) {
      const auto* h = reinterpret_cast<const uint8_t*>(head.data());
      static const uint8_t kMagic[][4] = {{0x7F, 0x45, 0x4C, 0x46}, {0xCA, 0xFE, 0xBA, 0xBE},
                                          {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF},
                                          {0xCE, 0xFA, 0xED, 0xFE}, {0xCF, 0xFA, 0xED, 0xFE}};
      // An executable can carry an archive behind its own code, which makes order_candidates put
      // handlers that search for their signature first.
      exe = h[0] == 0x4D && h[1] == 0x5A;
      for (const auto& m : kMagic) exe = exe || std::memcmp(h, m, 4) == 0;
    }
    cands = order_candidates(head, tail, ext, exe);
    if (cands.empty()) return TQ_NOT_ARCHIVE;
  }

  // Passwords that have already worked come before the merely known ones. Just the first is
  // offered with each handler; further ones are tried through book->find once a handler has asked.
  std::vector<std::string> offers;
  for (std::string& w : book->proven())
    if (is_valid_utf8(w)) offers.push_back(std::move(w));
  for (std::string& w : book->known())
    if (std::find(offers.begin(), offers.end(), w) == offers.end()) offers.push_back(std::move(w));
  std::string first_password;
  const bool have_first = !offers.empty();
  if (have_first) first_password = offers.front();
  for (std::string& w : offers) wipe_string(w);

  const std::atomic<uint8_t>* cancel = cancel_flag();
  // For a joined set the callback reports size 0 and opens no further volumes, since the stream
  // already contains them.
  const uint64_t report_size = volume_set ? 0 : size;
  const bool allow_volumes = !volume_set && !in_memory;
  OpenTry kept;
  const FormatInfo* chosen = nullptr;
  bool refused_any = false;
  bool asked = false;
  const FormatInfo* cut = nullptr;  // a 7z whose handler met the end of the input too soon
  for (const Cand& c : cands) {
    if (cancel && (cancel->load() & 1)) {
      wipe_string(first_password);
      return TQ_CANCELLED;
    }
    OpenTry t = try_open(*c.format, stream.get(), c.max_start, allow_volumes, path, report_size,
                         have_first ? &first_password : nullptr, cancel, in_memory);
    if (t.refused) refused_any = true;
    if (!cut && !t.password_asked && (t.error_flags & kUnexpectedEndFlag) &&
        lower_ascii(c.format->name) == "7z")
      cut = c.format;
    if (t.result == S_OK) {
      // An open that never asked for the password says nothing about it, so it is proven only if
      // it was asked for.
      if (t.password_asked && have_first) book->prove(first_password);
      asked = t.password_asked;
      kept = std::move(t);
      chosen = c.format;
      break;
    }
    // A refused or unrecognised input moves on to the next handler. A handler that asked for a
    // password has recognised the input, and from here on the search ends with it, whether by
    // success, wrong password or refusal.
    if (!t.password_asked) continue;
    std::string accepted;
    OpenTry found;
    const bool ok = book->find(
        "", saved_params.callbacks,
        [&](const std::string& pw) {
          OpenTry a = try_open(*c.format, stream.get(), c.max_start, allow_volumes, path,
                               report_size, &pw, cancel, in_memory);
          if (a.refused) {
            refused_any = true;
            // True stops the book from trying more passwords although nothing was opened;
            // refused_any then turns the outcome into TQ_UNSUPPORTED.
            return true;
          }
          if (a.result != S_OK) return false;
          found = std::move(a);
          return true;
        },
        accepted);
    wipe_string(first_password);
    if (refused_any) {
      wipe_string(accepted);
      return TQ_UNSUPPORTED;
    }
    if (!ok || !found.archive) {
      wipe_string(accepted);
      return TQ_BAD_PASSWORD;
    }
    kept = std::move(found);
    asked = true;
    chosen = c.format;
    book->prove(accepted);
    wipe_string(accepted);
    break;
  }
  wipe_string(first_password);
  if (!chosen && cut && !refused_any) {
    // Cut short, or its last volume missing: a damaged 7z, not something else. It opens
    // with nothing listed and the damage noted, so that extraction and test answer 5.
    arc_format = cut;
    input = stream.get();
    load_items(match);
    flags |= kArchiveDamaged | kArchiveReadOnly;
    flags &= ~kArchiveModifiable;
    damage_note = "unexpected end of archive";
    return TQ_OK;
  }
  // A refusal by any candidate outweighs the others' failure to recognise the input.
  if (!chosen) return refused_any ? TQ_UNSUPPORTED : TQ_NOT_ARCHIVE;

  arc_format = chosen;
  if (const std::string n = lower_ascii(chosen->name); n == "rar" || n == "rar5") note_rar_opened();
  listed = std::move(kept.archive);
  input = stream.get();

  bzip2_one_thread = false;
  if (lower_ascii(chosen->name) == "bzip2") {
    bzip2_one_thread = !bzip2_clean_trailer(tail);
    if (bzip2_one_thread) set_decode_threads(listed.get(), arc_format, 1);
  }

  if (asked) flags |= kArchiveEncryptedList;
  // Volumes the handler opened through the callback aren't in the list made at the start, so their
  // paths and sizes are added now.
  for (const std::string& v : kept.opened) volumes.push_back(v);
  size += kept.opened_size;
  refused_volumes = kept.refused_names;

  std::string listing_name = match;
  // With a hint the caller has chosen the format, and that layer is listed as it is.
  if (hint.empty()) {
    const size_t before = enclosing.size();
    open_nested();
    if (enclosing.size() > before) {
      if (!listed) {
        load_items(listing_name);
        return TQ_OK;
      }
      Prop v;
      uint32_t idx = 0;
      // The innermost container names the entry that was opened, and its base name replaces the
      // file's name for the listing. A compressed tar was reached because there is no main entry,
      // so it normally keeps the outer name.
      if (enclosing.back()->GetArchiveProperty(kpidMainSubfile, &v) == S_OK && v.get_u32(idx)) {
        Prop n;
        std::string inner;
        if (enclosing.back()->GetProperty(idx, kpidPath, &n) == S_OK && n.get_str(inner) &&
            !inner.empty())
          listing_name = base_name(normalize_path(inner));
      }
    }
  }

  uint32_t count = 0;
  // More than 64 items per input byte is refused, though up to a million are accepted for small
  // inputs: 100000 bytes allow 6400000 items. The bound on size keeps 64 * size within 64 bits.
  if (listed && listed->GetNumberOfItems(&count) == S_OK && size < (1ULL << 58) &&
      count > std::max<uint64_t>(1000000, 64 * size))
    return TQ_UNSUPPORTED;
  load_items(listing_name);
  return TQ_OK;
}

// ----- nesting -----

namespace {
const char* const kCompressedNames[] = {"gzip", "bzip2",  "xz",    "zstd",   "lzma",    "lzma86",
                                        "lzip", "z",      "lz4",   "lz5",    "lizard",  "brotli"};
}

// Handlers without a customary short suffix use their own name, so "lz4" gives "tar.lz4".
std::string sz::compressed_tar_name(const std::string& handler) {
  const std::string n = lower_ascii(handler);
  if (n == "gzip") return "tar.gz";
  if (n == "bzip2") return "tar.bz2";
  if (n == "xz") return "tar.xz";
  if (n == "zstd") return "tar.zst";
  if (n == "lzma" || n == "lzma86") return "tar.lzma";
  if (n == "lzip") return "tar.lz";
  if (n == "z") return "tar.Z";
  return "tar." + n;
}

// Replaces the listed archive with the one inside its main entry, again and again, up to four
// layers deep. Whenever a step isn't possible, the layer reached so far stays listed.
void SevenZipArchive::open_nested() {
  using namespace sz;
  for (int d = 0;; ++d) {
    if (!listed) return;
    Prop main;
    uint32_t idx = 0;
    if (listed->GetArchiveProperty(kpidMainSubfile, &main) != S_OK || !main.get_u32(idx)) {
      // A container without a main entry may still be a compressed tar; that is tried for the
      // outermost layer only.
      if (d == 0) open_compressed_tar();
      return;
    }
    uint32_t count = 0;
    if (listed->GetNumberOfItems(&count) != S_OK || idx >= count) return;
    Ref<IInArchiveGetStream> gs = query<IInArchiveGetStream>(listed.get());
    if (!gs) return;
    Ref<ISequentialInStream> seq;
    if (gs->GetStream(idx, seq.out()) != S_OK || !seq) return;
    // The inner handler has to seek, so an entry that can just be read in sequence ends the
    // descent.
    Ref<IInStream> entry = query<IInStream>(seq.get());
    if (!entry) return;
    std::string name;
    {
      Prop n;
      if (listed->GetProperty(idx, kpidPath, &n) != S_OK || !n.get_str(name)) name.clear();
    }
    uint64_t esize = 0;
    if (entry->Seek(0, 2, &esize) != S_OK) return;
    const std::string head = read_stream_at(entry.get(), 0, 65536);
    const std::string tail = read_stream_at(entry.get(), esize > 4096 ? esize - 4096 : 0, 4096);
    const std::vector<Cand> cands = order_candidates(head, tail, ext_lower(base_name(name)), false);
    std::vector<std::string> known = book->known();
    std::string pw;
    const bool have = !known.empty();
    // Inner layers get the first known password at most and never prompt; if it doesn't fit, the
    // outer archive stays listed.
    if (have) pw = known.front();
    for (std::string& k : known) wipe_string(k);
    bool opened = false;
    for (const Cand& c : cands) {
      OpenTry t = try_open(*c.format, entry.get(), 0, false, name, esize, have ? &pw : nullptr,
                           cancel_flag(), false);
      if (t.result != S_OK) continue;
      // The outer archive and the entry stream are kept, because the inner archive goes on reading
      // through them.
      enclosing.push_back(listed);
      streams.push_back(entry);
      listed = std::move(t.archive);
      listed_format = c.format;
      nested = true;
      if (t.password_asked) flags |= kArchiveEncryptedList;
      opened = true;
      break;
    }
    wipe_string(pw);
    if (!opened || d >= 3) return;
  }
}

// Shows the tar inside a single compressed file in place of the one-item listing. False leaves the
// listed archive as it was, since nothing is replaced until the tar has opened.
bool SevenZipArchive::open_compressed_tar() {
  using namespace sz;
  if (!listed || !arc_format || decoded) return false;
  const std::string n = lower_ascii(arc_format->name);
  if (std::find(std::begin(kCompressedNames), std::end(kCompressedNames), n) ==
      std::end(kCompressedNames))
    return false;
  uint32_t count = 0;
  if (listed->GetNumberOfItems(&count) != S_OK || count != 1) return false;
  const FormatInfo* tar = lib().find("tar");
  if (!tar) return false;
  std::string inner;
  {
    Prop v;
    if (listed->GetProperty(0, kpidPath, &v) != S_OK || !v.get_str(inner)) inner.clear();
  }
  if (inner.empty()) inner = default_item_name(base_name(path), arc_format);
  Ref<DecodedStream> ds(DecodedStream::make(listed.get(), 0));
  if (!ds) return false;
  if (n == "gzip" && input) ds->gzip_source = Ref<InFileStream>(input);
  ds->cancel = cancel_flag();
  // One 512-byte tar block is decoded first, which spares an ordinary compressed file an attempt
  // with the tar handler.
  const std::string first = read_stream_at(ds.get(), 0, 512);
  if (!looks_like_tar(first)) {
    ds->stop();
    ds->cancel = nullptr;
    return false;
  }
  OpenTry t = try_open(*tar, ds.get(), 0, false, inner, 0, nullptr, cancel_flag(), false);
  if (t.result != S_OK) {
    ds->cancel = nullptr;
    ds->stop();
    return false;
  }
  Prop phys;
  uint64_t p = 0;
  // The decoder stands exactly one block beyond the size the tar handler reports, and the tail
  // still looks like a tar header: with a size of 10240 that is position 10752. The tar then broke
  // off after a header, so it is listed but marked damaged.
  if (t.archive->GetArchiveProperty(kpidPhySize, &phys) == S_OK && phys.get_u64(p) &&
      ds->pos == p + 512 && looks_like_tar(ds->tail))
    flags |= kArchiveDamaged;
  if (ds->ended && ds->result != 0 && !only_extra_data(ds->result)) flags |= kArchiveDamaged;
  // Comes after the checks, which need the position, tail and result as the open left them.
  ds->drain();
  // The stream outlives this call, while the cancel flag belongs to the caller's progress object.
  ds->cancel = nullptr;
  ds->stop();
  enclosing.push_back(listed);
  // This reference keeps the decoded stream alive for the tar archive and for later use through
  // decoded.
  streams.push_back(Ref<IInStream>(ds.get()));
  listed = std::move(t.archive);
  listed_format = tar;
  nested = true;
  decoded = ds.get();
  inner_name = inner;
  return true;
}

}  // namespace tq
