// Finding pictures by meaning: a host-supplied embedding model turns a small thumbnail of
// every picture of the list (or of chosen folders) into a vector; the vectors are kept as
// signed bytes in an SQLite database and in memory, and a query vector is scored against
// them. The work runs on one background thread that waits while the user is active.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Pellcore.h"

namespace pellcore {

class FileList;

namespace embedindex {

// The host's model: fills vec with exactly the configured number of floats for a BGRA8
// premultiplied picture and answers true; anything else counts as a skipped picture.
struct Provider {
  bool (*embedFn)(void* user, const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride,
                  std::vector<float>& vec) = nullptr;
  void* user = nullptr;
};

struct SearchHit {
  std::wstring path;        // empty in list-only results
  int32_t listIndex = -1;   // -1 in library results
  float score = 0.0f;
};

}  // namespace embedindex

class EmbedIndex {
 public:
  using EventSink = void (*)(void* user, const Event& event);

  EmbedIndex();
  ~EmbedIndex();
  EmbedIndex(const EmbedIndex&) = delete;
  EmbedIndex& operator=(const EmbedIndex&) = delete;

  // Stops the running job and the worker and joins it. Idempotent.
  void Shutdown();
  // After a Shutdown: later jobs start a worker again (an owner that is started anew).
  void Resume();
  void SetEventSink(EventSink sink, void* user);
  // A changed model id or dimension outdates every job and empties the in-memory stores.
  void Configure(const embedindex::Provider& provider, const std::string& modelId, int dimension);
  bool Configured() const;
  void SetRoots(std::vector<std::wstring> roots);
  // Replaces every queued job with one over the list's pictures (archive entries skipped).
  void EnsureIndexList(const FileList& list);
  // Appends a job over the pictures below the roots.
  void IndexRoots();
  // False only without a configuration or for a query of another length.
  bool Search(const std::vector<float>& query, bool listOnly, int topK, float minScore,
              std::vector<embedindex::SearchHit>& out);
  // The running job's progress (read without a lock; may be slightly old).
  void Status(uint32_t& done, uint32_t& total) const;
  void CancelAll();
  // The user is active: indexing waits until 1500 ms after the last call.
  void TouchActivity();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellcore
