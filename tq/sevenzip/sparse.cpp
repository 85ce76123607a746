/*
 * Turns the sparse-file records of a tar header into a region map, then uses the map to place
 * stored bytes at their real offsets. The parser checks the map at once, unless the records say
 * that it sits at the head of the stored data. In that case the expander reads it from the first
 * bytes fed. Its phase runs from 0 (map digits) through 1 (padding to a 512-byte boundary) to 2
 * (data), and 3 means it has given up. Holes are never sent to the sink, which gets absolute
 * offsets.
 */
#include "tq/sevenzip/sparse.h"

#include <algorithm>

namespace tq {

namespace {

// Values below 2^62 fit a signed 64-bit integer, and two of them add up without wrapping.
constexpr uint64_t kNumberLimit = 1ULL << 62;

// 1 to 19 decimal digits below 2^62 (below or at `max`).
bool decimal(const std::string& s, uint64_t max, uint64_t& out) {
  // Nineteen digits stay below 2^64, so the loop cannot overflow before `max` is checked.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Regions ascending without overlap, inside `realSize`; their length sum.
bool ordered(const std::vector<std::pair<uint64_t, uint64_t>>& segs, uint64_t realSize,
             uint64_t& sum) {
  uint64_t end = 0;
  sum = 0;
  for (const auto& [off, len] : segs) {
    // off is checked before the subtraction, which could wrap otherwise. In a size of 100,
    // (0,10),(50,50) passes with sum 60, while (0,10),(5,5) overlaps and fails.
    if (off < end || off > realSize || len > realSize - off) return false;
    end = off + len;
    sum += len;
  }
  return true;
}

}  // namespace

bool parse_sparse_records(const std::string& text, uint64_t storedSize, SparseInfo& info) {
  if (text.size() < 11) return false;
  if (text.find("GNU.sparse.") == std::string::npos && text.find("SUN.holesdata=") == std::string::npos)
    return false;
  info = SparseInfo();
  info.stored_size = storedSize;
  uint64_t major = 0, minor = 0;
  // -1 matches no region count, so a missing numblocks record makes a map held in the records
  // unsupported.
  int64_t blocks = -1;
  bool haveSize = false, haveOffset = false, bad = false, found = false;
  uint64_t pendingOffset = 0;

  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.rfind("SUN.holesdata=", 0) == 0) {
      // This form is recognised but not expanded: the entry counts as sparse and ends up
      // unsupported.
      bad = found = true;
      continue;
    }
    if (line.rfind("GNU.sparse.", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    found = true;
    std::string key = line.substr(11, eq - 11);
    std::string value = line.substr(eq + 1);
    uint64_t n = 0;
    bool isNumber = decimal(value, kNumberLimit - 1, n);
    if (key == "name") {
      info.name = value;
    } else if (key == "map") {
      // A map record replaces the regions gathered so far: "0,512,1024,512" gives (0,512) and
      // (1024,512).
      info.segments.clear();
      size_t p = 0;
      for (;;) {
        size_t comma = value.find(',', p);
        std::string el = value.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        uint64_t v;
        if (!decimal(el, kNumberLimit - 1, v)) {
          bad = true;
          break;
        }
        // Offsets and lengths alternate; a map ending on an offset leaves it pending.
        if (haveOffset) info.segments.emplace_back(pendingOffset, v);
        pendingOffset = v;
        haveOffset = !haveOffset;
        if (comma == std::string::npos) break;
        p = comma + 1;
      }
    } else if (isNumber) {
      if (key == "major") {
        major = n;
      } else if (key == "minor") {
        minor = n;
      } else if (key == "realsize" || key == "size") {
        info.real_size = n;
        haveSize = true;
      } else if (key == "numblocks") {
        blocks = static_cast<int64_t>(n);
      } else if (key == "offset") {
        // offset and numbytes records must come in pairs; a second offset in a row, or a length
        // without one, spoils the map.
        if (haveOffset) bad = true;
        pendingOffset = n;
        haveOffset = true;
      } else if (key == "numbytes") {
        if (!haveOffset) bad = true;
        info.segments.emplace_back(pendingOffset, n);
        haveOffset = false;
      }
    } else {
      bad = true;
    }
  }
  if (!found) return false;
  info.map_in_data = major == 1 && minor == 0;
  bool ok = haveSize && !bad && !haveOffset;
  if (ok && !info.map_in_data) {
    uint64_t sum = 0;
    // numblocks counts empty regions too, so this comparison has to come before they are removed
    // below.
    ok = major == 0 && blocks == static_cast<int64_t>(info.segments.size()) &&
         ordered(info.segments, info.real_size, sum) && sum <= storedSize;
  }
  info.segments.erase(std::remove_if(info.segments.begin(), info.segments.end(),
                                     [](const auto& s) { return s.second == 0; }),
                      info.segments.end());
  if (info.segments.size() > kMaxSparseRegions) ok = false;
  info.supported = ok;
  return true;
}

SparseExpander::SparseExpander(const SparseInfo& info, Sink s)
    : sink(std::move(s)), real_size(info.real_size), stored_size(info.stored_size) {
  if (!info.supported) {
    phase = 3;
  } else if (!info.map_in_data) {
    segments = info.segments;
    begin_data();
  }
}

void SparseExpander::skip_empty_regions() {
  while (segment_index < segments.size() && segments[segment_index].second == 0) ++segment_index;
}

void SparseExpander::begin_data() {
  uint64_t sum = 0;
  // consumed covers the map and its padding, so the regions must fit in what is left: 1536 stored
  // bytes with 512 consumed leave room for 1024.
  if (stored_size < consumed || !ordered(segments, real_size, sum) || sum > stored_size - consumed) {
    phase = 3;
    return;
  }
  phase = 2;
  segment_index = 0;
  segment_done = 0;
  skip_empty_regions();
}

void SparseExpander::add_segment(uint64_t offset, uint64_t length) {
  if (offset < segment_end || offset > real_size || length > real_size - offset) {
    phase = 3;
    return;
  }
  // Empty regions move the end forward as well, so they still take part in the order check
  // although they are not stored.
  segment_end = offset + length;
  if (length == 0) return;
  if (segments.size() >= kMaxSparseRegions) {
    phase = 3;
    return;
  }
  segments.emplace_back(offset, length);
}

void SparseExpander::digit(uint8_t byte) {
  if (byte >= '0' && byte <= '9') {
    have_digit = true;
    // Tested before multiplying, so that number * 10 plus a digit stays within 64 bits.
    if (number < 0x666666666666666ULL)
      number = number * 10 + (byte - '0');
    else
      phase = 3;
    return;
  }
  if (byte != '\n' || !have_digit) {
    phase = 3;
    return;
  }
  // The first number is the region count; after it offsets and lengths alternate, and remaining
  // drops once per length.
  if (have_count) {
    if (want_length) {
      --remaining;
      add_segment(pending_offset, number);
    }
    pending_offset = number;
    want_length = !want_length;
  } else {
    have_count = true;
    remaining = number;
    // A region takes at least four bytes, "0\n0\n", so 512 stored bytes cannot describe more than
    // 128. An impossible count is refused before any region is read.
    if (number > stored_size / 4) phase = 3;
  }
  number = 0;
  have_digit = false;
  if (phase == 0 && remaining == 0) phase = 1;
}

// State is kept between calls, so the input may be split anywhere, even inside a number. False
// means that the sink refused; a bad map gives true and leaves phase at 3.
bool SparseExpander::feed(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    if (phase == 0 || phase == 1) {
      if (phase == 0) digit(bytes[i]);
      ++consumed;
      ++i;
      // The map "1\n0\n512\n" is 8 bytes long, so 504 bytes of padding are skipped. A map ending
      // exactly on the boundary has none.
      if (phase == 1 && consumed % 512 == 0) begin_data();
    } else if (phase == 2) {
      // Stored bytes after the last region are ignored.
      if (segment_index >= segments.size()) break;
      const auto& [off, len] = segments[segment_index];
      // Bounded by both the region and the input: 100 bytes with 12 left in the region give 12
      // here and 88 to the next pass.
      size_t n = static_cast<size_t>(std::min<uint64_t>(len - segment_done, count - i));
      if (!sink(off + segment_done, bytes + i, n)) return false;
      consumed += n;
      segment_done += n;
      i += n;
      if (segment_done == len) {
        segment_done = 0;
        ++segment_index;
        skip_empty_regions();
      }
    } else {
      break;
    }
  }
  return true;
}

}  // namespace tq
