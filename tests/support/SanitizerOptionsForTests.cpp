// Sanitizer settings of every test executable, also when it runs outside ctest.
// The runtime's guess at where a dlopen'ed library's thread-local block starts reads a
// made-up header whenever the block happens to sit 16 bytes into a page, and the leak check
// at exit then scans a wild range and dies. The blocks stay reachable from the thread's own
// vector, so leaks through them are still found.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
