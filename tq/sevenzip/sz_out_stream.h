// The stream the plug-in writes a new archive into: temporary files beside the target (one
// per volume when split), gathered through a 1 MiB buffer, placed only by commit.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tq/core/output_place.h"
#include "tq/ops/c_types.h"
#include "tq/sevenzip/sz_com.h"

namespace tq::sz {

class OutArcStream final : public ComObject<OutArcStream, IOutStream> {
 public:
  struct Vol {
    int fd = -1;       // -1 while closed
    std::string path;  // the temporary file; empty once removed or placed
  };

  static constexpr size_t kBufferSize = 1048576;
  static constexpr uint64_t kMaxPwrite = uint64_t{1} << 30;
  static constexpr int kNameTries = 20;
  // Volume 0 (patched at the end) and the most recent ones stay open.
  static constexpr size_t kRecentOpen = 16;

  // A reference count of 0; null when memory is short.
  static OutArcStream* make();

  // 0, or 6 when volume 0 cannot be created.
  tq_result open(const OutputPlace& place, uint64_t volume_size);
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  HRESULT SetSize(uint64_t size) override;
  bool flush();
  // 0, 6, or what placing gave.
  tq_result commit();
  void discard();

  const std::vector<Vol>& vols() const { return vols_; }
  int error() const { return error_; }
  uint64_t size() const { return size_; }
  const OutputPlace& place() const { return place_; }

  // Test seam: makes the temporary names (default: temp_name with ".tqtmp-").
  std::function<std::string(const std::string& final_name)> namer;

 private:
  friend class ComObject<OutArcStream, IOutStream>;
  OutArcStream() = default;
  ~OutArcStream();

  bool ensure_volume(uint64_t index);
  bool close_volume(size_t index);
  bool reopen_volume(size_t index);
  bool raw_pwrite(const uint8_t* data, uint64_t count, uint64_t position);
  bool pass_buffer();
  bool set_length(size_t index, uint64_t length);
  HRESULT failed() const;
  void fail(int error_number);

  OutputPlace place_;
  std::vector<Vol> vols_;
  uint64_t vol_size_ = 0;
  uint64_t pos_ = 0;
  uint64_t size_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t buf_at_ = 0;
  int error_ = 0;
};

}  // namespace tq::sz
