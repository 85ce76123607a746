/*
 * Turns bytes read into a share of a progress total, remembering what was already added so that
 * repeated calls add just the difference.
 */
#include "tq/ops/scaled_progress.h"

namespace tq {

ScaledProgress ScaledProgress::share(uint64_t num, uint64_t estimate) {
  ScaledProgress p(num, estimate);
  p.estimated_ = true;
  p.capped_ = true;
  return p;
}

void ScaledProgress::set_den(uint64_t den) {
  den_ = den ? den : 1;
  estimated_ = false;
}

void ScaledProgress::known(uint64_t den) {
  set_den(den);
  capped_ = false;
}

void ScaledProgress::at_least(uint64_t bytes) {
  if (estimated_ && bytes > den_) den_ = bytes;
}

void ScaledProgress::reached(uint64_t bytes, std::atomic<uint64_t>& done) {
  // Computed from the total each time, so no remainder is lost: num 100 and den 3 give 33, 66,
  // 100. The product needs 128 bits.
  unsigned __int128 due = static_cast<unsigned __int128>(bytes) * num_ / den_;
  if (capped_ && due > num_) due = num_;
  // A denominator that has grown can make less due than was added; nothing is added until the
  // reading catches up.
  if (due <= added_) return;
  done.fetch_add(static_cast<uint64_t>(due) - added_);
  added_ = static_cast<uint64_t>(due);
}

void ScaledProgress::all(std::atomic<uint64_t>& done) {
  if (added_ < num_) done.fetch_add(num_ - added_);
  added_ = num_;
}

}  // namespace tq
