// The one reader of ISO base media boxes (HEIF, AVIF, CR3, and the JPEG XL and JPEG 2000
// containers), shared by the loader's probes, the metadata readers and the HEIF checks. It reads
// the bytes in place and never allocates.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/formats/ByteOrder.h"

namespace plat::formats {

// One box of a range of bytes; offsets count from the range's start.
struct BmffBox {
  uint64_t offset = 0;  // of its size field
  uint64_t header = 0;  // 8, or 16 with a 64-bit size
  uint64_t size = 0;    // the whole box
  const uint8_t* type = nullptr;  // 4 bytes

  bool Is(const char* four) const { return std::memcmp(type, four, 4) == 0; }
  uint64_t body() const { return offset + header; }
  uint64_t bodySize() const { return size - header; }
  uint64_t end() const { return offset + size; }
};

// The size a box header claims and the header's length, from its first avail bytes: a size
// field of 1 takes the 64-bit size after the type (16 bytes of header); 0 (the box runs to the
// end of its range) is answered as 0. False when avail does not hold the header.
inline bool ReadBmffHeader(const uint8_t* p, uint64_t avail, uint64_t& size, uint64_t& header) {
  if (avail < 8) return false;
  size = bytes::Be32(p);
  header = 8;
  if (size == 1) {
    if (avail < 16) return false;
    size = bytes::Be64(p + 8);
    header = 16;
  }
  return true;
}

// The box at pos of data[0, end). False when its header or its claimed size does not fit.
inline bool ReadBmffBox(const uint8_t* data, uint64_t end, uint64_t pos, BmffBox& box) {
  if (pos > end) return false;
  uint64_t size = 0, header = 0;
  if (!ReadBmffHeader(data + pos, end - pos, size, header)) return false;
  if (size == 0) size = end - pos;
  if (size < header || size > end - pos) return false;
  box.offset = pos;
  box.header = header;
  box.size = size;
  box.type = data + pos + 4;
  return true;
}

// A full box's version and flags, the first 4 bytes of its body.
inline bool ReadBmffFullBox(const uint8_t* body, uint64_t n, unsigned& version, uint32_t& flags) {
  if (n < 4) return false;
  version = body[0];
  flags = bytes::Be24(body + 1);
  return true;
}

inline constexpr uint64_t kBmffNoBoxLimit = UINT64_MAX;

// The boxes of data[from, end) in order, for a range-for, at most maxBoxes of them: the walk
// ends at the end, at a box that does not fit, or at the limit.
class BmffBoxes {
 public:
  BmffBoxes(const uint8_t* data, uint64_t end, uint64_t from = 0, uint64_t maxBoxes = kBmffNoBoxLimit)
      : data_(data), end_(end), from_(from), max_(maxBoxes) {}

  struct Done {};
  class Iterator {
   public:
    Iterator(const BmffBoxes& r) : r_(r), pos_(r.from_) { Read(); }
    const BmffBox& operator*() const { return box_; }
    const BmffBox* operator->() const { return &box_; }
    Iterator& operator++() {
      pos_ = box_.end();
      ++count_;
      Read();
      return *this;
    }
    bool operator!=(Done) const { return ok_; }

   private:
    void Read() { ok_ = count_ < r_.max_ && ReadBmffBox(r_.data_, r_.end_, pos_, box_); }
    const BmffBoxes& r_;
    uint64_t pos_;
    uint64_t count_ = 0;
    BmffBox box_;
    bool ok_ = false;
  };
  Iterator begin() const { return Iterator(*this); }
  Done end() const { return {}; }

 private:
  const uint8_t* data_;
  uint64_t end_, from_, max_;
};

// A big-endian field of 0, 1, 2, 4 or 8 bytes, as the item tables size them (0 reads as 0).
inline uint64_t BmffField(const uint8_t* p, size_t width) {
  switch (width) {
    case 1: return p[0];
    case 2: return bytes::Be16(p);
    case 4: return bytes::Be32(p);
    case 8: return bytes::Be64(p);
    default: return 0;
  }
}

}  // namespace plat::formats
