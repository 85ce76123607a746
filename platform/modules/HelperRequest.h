// A helper beside the modules reads its whole request from standard input before it works:
// the launcher writes it only once the helper's limits are in force, so nothing of the
// library it drives runs unbounded. Header only: the helpers link no more than they need.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace plat {

// Standard input to its end into text (capacity bytes); false when it holds capacity bytes
// or more, which no request of ours does.
inline bool ReadHelperRequest(char* text, size_t capacity, size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = read(0, text + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    got += size_t(n);
    if (got == capacity) return false;
  }
}

}  // namespace plat
