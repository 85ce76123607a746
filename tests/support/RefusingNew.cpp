#include "tests/support/RefusingNew.h"

#include <cstdlib>
#include <new>

namespace testsupport {
namespace {
thread_local int t_refusals = 0;
thread_local int t_anyRefusals = 0;
thread_local int t_passes = 0;
}  // namespace

void RefuseSmallNew(int count) { t_refusals = count; }
void RefuseNew(int count) {
  t_passes = 0;
  t_anyRefusals = count;
}
void RefuseNewAfter(int passes, int count) {
  t_passes = passes;
  t_anyRefusals = count;
}
int SmallNewRefusalsLeft() { return t_refusals; }

}  // namespace testsupport

// The program's scalar new and delete, over malloc so they pair with each other (array
// forms stay the runtime's, which pair among themselves).
void* operator new(std::size_t n) {
  if (testsupport::t_anyRefusals > 0 && testsupport::t_passes > 0) {
    --testsupport::t_passes;
  } else if (testsupport::t_anyRefusals > 0) {
    --testsupport::t_anyRefusals;
    throw std::bad_alloc();
  }
  if (n <= 128 && testsupport::t_refusals > 0) {
    --testsupport::t_refusals;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
