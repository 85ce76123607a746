// Tar members stored sparse: the "GNU.sparse." pax records (layouts 0.0, 0.1 and 1.0, the
// last with its map at the start of the data) and the expansion of the stored bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tq {

struct SparseInfo {
  std::string name;
  uint64_t real_size = 0;
  uint64_t stored_size = 0;
  bool map_in_data = false;
  std::vector<std::pair<uint64_t, uint64_t>> segments;  // (offset, length), ascending
  bool supported = false;
};

constexpr size_t kMaxSparseRegions = 1000000;

// True when the text holds a sparse record; then `supported` says whether the member can
// be expanded. Without any marker the info is left as it was.
bool parse_sparse_records(const std::string& text, uint64_t storedSize, SparseInfo& info);

class SparseExpander {
 public:
  // Receives each data piece at its position in the expanded file; false stops.
  using Sink = std::function<bool(uint64_t position, const uint8_t* bytes, size_t count)>;

  SparseExpander(const SparseInfo& info, Sink sink);
  // False only when the sink refused a piece.
  bool feed(const uint8_t* bytes, size_t count);
  // Every region written: the caller zero-fills up to real_size.
  bool complete() const { return phase == 2 && segment_index == segments.size(); }

  void digit(uint8_t byte);
  void add_segment(uint64_t offset, uint64_t length);
  void begin_data();

  Sink sink;
  uint64_t real_size = 0;
  uint64_t stored_size = 0;
  uint64_t consumed = 0;
  int32_t phase = 0;  // 0 map text, 1 fill to 512, 2 data, 3 failed
  std::vector<std::pair<uint64_t, uint64_t>> segments;
  uint64_t number = 0;
  uint64_t remaining = 0;
  bool have_digit = false;
  bool have_count = false;
  bool want_length = false;
  uint64_t pending_offset = 0;
  uint64_t segment_end = 0;
  uint64_t segment_index = 0;
  uint64_t segment_done = 0;

 private:
  void skip_empty_regions();
};

}  // namespace tq
