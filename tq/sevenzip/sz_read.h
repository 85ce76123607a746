// The in-memory receiver of one entry the plug-in decodes for `read_item`.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tq/ops/archive.h"
#include "tq/sevenzip/sparse.h"
#include "tq/sevenzip/sz_com.h"

namespace tq::sz {


class PreviewCallback final
    : public ComObject<PreviewCallback, IArchiveExtractCallback, ICryptoGetTextPassword,
                       ISequentialOutStream> {
 public:
  // `password` null: the entry is read without one, and a question for it ends the read.
  PreviewCallback(uint32_t handler_index, uint64_t max_bytes, ItemBytes& out,
                  const std::string* password, const std::atomic<uint8_t>* cancel);
  void use_sparse(const SparseInfo& info);

  HRESULT SetTotal(uint64_t total) override;
  HRESULT SetCompleted(const uint64_t* completed) override;
  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askMode) override;
  HRESULT PrepareOperation(int32_t askMode) override;
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword(BSTR* text) override;
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;

  // Zero fill up to a position of the expanded file; false when the limit lies before it.
  bool fill(uint64_t offset);
  // The sparse expander's data sink.
  bool place(uint64_t position, const uint8_t* bytes, size_t count);

  int32_t op_result = -1;
  bool truncated = false;
  bool no_password = false;
  uint64_t written = 0;
  std::unique_ptr<SparseExpander> expander;
  uint32_t handler_index;
  uint64_t max_bytes;
  ItemBytes& out;
  const std::string* password;
  const std::atomic<uint8_t>* cancel;
  bool active = false;

 private:
  friend class ComObject<PreviewCallback, IArchiveExtractCallback, ICryptoGetTextPassword,
                         ISequentialOutStream>;
  ~PreviewCallback();
  bool cancelled() const;
};

// What a read ends with when the entry did not decode cleanly: the operation result, or
// without one the call's own result.
tq_result read_result(int op_result, HRESULT extract_hr);

}  // namespace tq::sz
