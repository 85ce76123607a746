// The volumes of an ALZ or EGG archive (files, or one image in memory) joined into one
// logical byte range read by position, and a little-endian field reader over it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tq {

// Read-only once the spans are laid: pread and pread_file may then run on several threads.
class SpanReader {
 public:
  struct File {
    int fd = -1;                    // -1 for a memory image
    uint64_t size = 0;              // size when opened, or the image length
    std::string path;               // empty for a memory image
    const uint8_t* data = nullptr;  // memory image (not owned); null for a file
  };
  struct Span {
    int file = 0;         // index into files
    uint64_t offset = 0;  // position inside that file
    uint64_t length = 0;  // never 0
    uint64_t start = 0;   // logical position where the piece begins
  };

  SpanReader() = default;
  ~SpanReader();
  SpanReader(const SpanReader&) = delete;
  SpanReader& operator=(const SpanReader&) = delete;

  // Index of the opened regular file, or -1 (nothing is kept then). Adds no span.
  int open_file(const std::string& path);
  // Index of the image, or -1 for null data. The caller keeps the image alive.
  int open_memory(const uint8_t* data, uint64_t size);
  // Appends a piece of a file at the logical end; a length of 0 is ignored. Bounds are
  // checked by the reads.
  void add_span(int file, uint64_t offset, uint64_t length);

  size_t find(uint64_t pos) const;
  uint64_t span_end(uint64_t pos) const;
  uint64_t disk_size() const;
  // One file, ignoring the spans (volume heads and tails before the spans are laid).
  bool pread_file(int file, void* dst, uint64_t length, uint64_t offset) const;
  // Logical bytes across span boundaries; false when they cannot all be read (dst may be
  // partly filled then).
  bool pread(void* dst, uint64_t length, uint64_t pos) const;

  const std::vector<File>& files() const { return files_; }
  const std::vector<Span>& spans() const { return spans_; }
  uint64_t total() const { return total_; }

 private:
  bool read_at(const File& f, uint8_t* dst, uint64_t length, uint64_t offset) const;

  std::vector<File> files_;
  std::vector<Span> spans_;
  uint64_t total_ = 0;
};

// Sequential little-endian header fields through a window that is read ahead in one go.
// Belongs to one thread; the owner may move pos at any time.
struct HeaderCursor {
  static constexpr size_t kDefaultWindow = 262144;

  explicit HeaderCursor(const SpanReader* reader, size_t window_size = kDefaultWindow);

  // The n bytes at pos are in the window.
  bool ensure(uint64_t n);
  // On failure out and pos are left as they were.
  bool u8(uint8_t& out);
  bool u16(uint16_t& out);
  bool u32(uint32_t& out);
  bool u64(uint64_t& out);

  const SpanReader* reader;
  uint64_t pos = 0;
  std::vector<uint8_t> window;  // grows when one field needs more, never shrinks
  uint64_t window_start = 0;
  uint64_t window_len = 0;

 private:
  template <typename T>
  bool field(T& out);
};

}  // namespace tq
