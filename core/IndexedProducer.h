// The position of a frame producer whose frames decode independently of each other, so that
// its place is just a frame number. Producer is the animation code's producer interface; it
// is a parameter so that a decoder below the animation code can use this too.
#pragma once
#include <cstddef>

namespace pellcore {

template <class Producer>
class IndexedProducer : public Producer {
 public:
  size_t Pos() const override { return pos_; }
  bool Restart() override {
    pos_ = 0;
    return true;
  }
  bool JumpTo(size_t frame) override {
    if (frame >= JumpEnd()) return false;
    pos_ = frame;
    return true;
  }

 protected:
  // The first frame number JumpTo refuses.
  virtual size_t JumpEnd() const = 0;
  size_t pos_ = 0;
};

}  // namespace pellcore
