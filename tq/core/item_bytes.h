// A growable byte block for one item read into memory. It holds a malloc'd block, so the
// bytes can be handed to a C host as they are (release) instead of being copied out of a
// vector; realloc grows a large block by remapping its pages rather than copying them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace tq {

class ItemBytes {
 public:
  ItemBytes() = default;
  ~ItemBytes() { std::free(data_); }
  ItemBytes(const ItemBytes&) = delete;
  ItemBytes& operator=(const ItemBytes&) = delete;
  ItemBytes(ItemBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ItemBytes& operator=(ItemBytes&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }

  // Keeps the block for the next fill.
  void clear() { size_ = 0; }

  // Throws std::bad_alloc when the block cannot grow; the bytes held stay as they were.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(data_, n);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = n;
  }

  // New bytes are set to value.
  void resize(size_t n, uint8_t value = 0) {
    if (n > size_) {
      make_room(n - size_);
      std::memset(data_ + size_, value, n - size_);
    }
    size_ = n;
  }

  void push_back(uint8_t value) {
    make_room(1);
    data_[size_++] = value;
  }

  // Appends [first, last); pos must be end(), the only place items are filled at.
  template <class It>
  uint8_t* insert(uint8_t* pos, It first, It last) {
    const size_t at = static_cast<size_t>(pos - data_);
    const size_t count = static_cast<size_t>(std::distance(first, last));
    if (at != size_ || count == 0) return data_ + at;
    make_room(count);
    uint8_t* out = data_ + size_;
    if constexpr (std::contiguous_iterator<It>)
      std::memcpy(out, std::to_address(first), count);
    else
      for (; first != last; ++first) *out++ = static_cast<uint8_t>(*first);
    size_ += count;
    return data_ + at;
  }

  // Gives back what growing left unused; the bytes stay where they are when it cannot.
  void shrink_to_fit() {
    if (capacity_ == size_ || size_ == 0) return;
    if (void* fitted = std::realloc(data_, size_)) {
      data_ = static_cast<uint8_t*>(fitted);
      capacity_ = size_;
    }
  }

  // Hands the block over (null when nothing was ever held); the caller frees it with free().
  uint8_t* release() {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  void make_room(size_t more) {
    if (more <= capacity_ - size_) return;
    if (more > SIZE_MAX - size_) throw std::bad_alloc();
    const size_t need = size_ + more;
    const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    reserve(need > doubled ? need : doubled);
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tq
