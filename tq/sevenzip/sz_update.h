// One write pass of the plug-in: the entries of the archive to write, the callback through
// which the plug-in asks for their facts, data and passwords, the pass from output stream
// to placed file, and the retry that repeats a pass without sources that failed.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tq/core/output_place.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/in_streams.h"
#include "tq/sevenzip/sz_com.h"

namespace tq {

struct PwState;

// One item of the archive to write.
struct UpdEntry {
  uint64_t number = 0;      // position in the list the retry is given; 0 for kept items
  int32_t index = -1;       // the kept item's index in the existing archive; -1: new data
  bool new_props = false;   // a kept item written under a new name
  std::string name;         // path inside the archive
  InputEntry* input = nullptr;  // the file that supplies new data, when an input does
  std::string source;       // otherwise the one file that supplies it
  uint64_t size = 0;        // of the source file
  int64_t mtime = 0;        // of the source file, Unix seconds
};

// The kind of format written: what the callback answers differs.
enum Kind7 : int { kKind7z = 0, kKindTar = 1, kKindWim = 2, kKindOther = 3 };

namespace sz {

class UpdateCallback final : public ComObject<UpdateCallback, IArchiveUpdateCallback,
                                              ICryptoGetTextPassword2, ICryptoGetTextPassword> {
 public:
  UpdateCallback(const std::vector<UpdEntry>& entries, Kind7 kind, IInArchive* existing,
                 OpEnv& env, const std::string& password, PwState* pw_state, SourceLog* log,
                 uint64_t progress_num, uint64_t progress_den);

  HRESULT SetTotal(uint64_t total) override;
  HRESULT SetCompleted(const uint64_t* completed) override;
  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                            uint32_t* indexInArchive) override;
  HRESULT GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) override;
  HRESULT GetStream(uint32_t index, ISequentialInStream** stream) override;
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword2(int32_t* defined, BSTR* password) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;

  uint64_t num = 1, den = 1;
  const std::vector<UpdEntry>& entries;
  Kind7 kind;
  IInArchive* existing;
  OpEnv& env;
  std::string password;  // wiped on release
  PwState* pw_state;
  SourceLog* log;
  bool plugin_progress = false;
  uint64_t base = 0;
  uint64_t start = 0;
  uint64_t plugin_total = UINT64_MAX;

 private:
  friend class ComObject<UpdateCallback, IArchiveUpdateCallback, ICryptoGetTextPassword2,
                         ICryptoGetTextPassword>;
  ~UpdateCallback();
  HRESULT answer_new_input(const UpdEntry& e, PROPID id, PROPVARIANT& value) const;
};

// The windows attribute word the 7z and wim writers get for an input.
uint32_t input_attributes(const InputEntry& input, Kind7 kind);

// 0, or the code of the first thing that failed (Parts of the pass map the plug-in's
// answer, the stream's write error and what the sources logged). The progress base is
// all ones when there is none: then progress comes from the sources.
tq_result write_archive(IOutArchive* archive, const std::vector<UpdEntry>& entries, Kind7 kind,
                        IInArchive* existing, const OutputPlace& place, uint64_t volume_size,
                        OpEnv& env, const std::string& password, PwState* pw_state,
                        SourceLog& log, uint64_t progress_num, uint64_t progress_den,
                        uint64_t progress_base);

// Runs the attempt until it succeeds, is cancelled, or fails for another reason than its
// sources: sources that cannot be opened or read, and those seen changed in two failed
// attempts, are marked bad and left out of the next attempt (at most 10). Each bad entry
// is reported (kind 9) with its reason; after success, so is each source that changed.
tq_result make_without_bad(std::vector<UpdEntry>& entries, std::vector<bool>& bad, OpEnv& env,
                           const std::function<tq_result(SourceLog&)>& attempt);

}  // namespace sz
}  // namespace tq
