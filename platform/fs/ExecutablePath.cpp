/*
 * Finds the running executable through the /proc/self/exe link, unless a probe is set, and
 * resolves paths with realpath. The two lookups are independent: a caller wanting the executable's
 * canonical path passes the first result to the second.
 */
#include "platform/fs/ExecutablePath.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace plat {
namespace {
std::mutex g_lock;
std::function<std::string()> g_probe;
}  // namespace

std::string ExecutablePath() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_probe) return g_probe();
  }
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long target short without an error, so a completely filled buffer counts as
    // cut and is doubled, from 4096 bytes up to 1 MiB.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string CanonicalPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  free(real);
  return out;
}

void SetExecutablePathForTest(std::function<std::string()> probe) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_probe = std::move(probe);
}

}  // namespace plat
