// For a test program that links RefusingNew.cpp: its operator new can refuse the calling
// thread's next small requests, such as a shared pointer's control block, to reach the
// paths taken when one cannot be made.
#pragma once

namespace testsupport {

// The next `count` requests of at most 128 bytes on this thread throw std::bad_alloc.
void RefuseSmallNew(int count);
// Refusals given and not yet used.
int SmallNewRefusalsLeft();
// The next `count` requests of any size on this thread throw std::bad_alloc.
void RefuseNew(int count);
// As RefuseNew, once the next `passes` requests of this thread have been given.
void RefuseNewAfter(int passes, int count);

}  // namespace testsupport
