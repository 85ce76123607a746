// Progress of a pass over a source: `num / den` per byte read, the remainder carried. When
// the source's length is only known at its end, an estimate stands in until then; what is
// added never goes back.
#pragma once
#include <atomic>
#include <cstdint>

namespace tq {

class ScaledProgress {
 public:
  ScaledProgress(uint64_t num, uint64_t den) : num_(num), den_(den ? den : 1) {}
  // The share `num` of a whole pass over a source of estimated length: what is added never
  // passes `num` in all.
  static ScaledProgress share(uint64_t num, uint64_t estimate);
  // The length is known; a share still never passes `num`.
  void set_den(uint64_t den);
  // The length is known, and from now on all that is due is added, a share's cap gone.
  void known(uint64_t den);
  // An estimate that is at least this (it has been seen to be that long).
  void at_least(uint64_t bytes);
  // `bytes` of the source are read in all: adds to `done` what became due since.
  void reached(uint64_t bytes, std::atomic<uint64_t>& done);
  // The whole of `num` is due (a followed source ended, however long).
  void all(std::atomic<uint64_t>& done);
  uint64_t added() const { return added_; }

 private:
  uint64_t num_, den_;
  bool estimated_ = false;  // den_ stands in for a length not known yet
  bool capped_ = false;     // num_ is the share of the whole pass
  uint64_t added_ = 0;
};

}  // namespace tq
