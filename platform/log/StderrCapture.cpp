/*
 * While any capture is alive, descriptor 2 points at an in-memory file, and a depth count guarded
 * by g_mutex lets overlapping captures share it. The first constructor saves the real standard
 * error; if redirecting fails, that object stays inactive and its destructor does nothing. The
 * last active destructor restores the descriptor and passes the caught lines to its own sink under
 * its own library name.
 */
#include "platform/log/StderrCapture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace plat {
namespace {

std::mutex g_mutex;
int g_depth = 0;
int g_saved = -1;
int g_file = -1;

// Everything written to the file, in lines without their newline.
void HandOn(int fd, const char* library, StderrSink sink) {
  constexpr off_t kMostKept = off_t(1) << 20;
  std::string text;
  char buffer[4096];
  // pread takes its own offset, because the shared file offset stands where the last write ended.
  for (off_t at = 0; at < kMostKept;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
    at += n;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start && sink) sink(library, text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

}  // namespace

StderrCapture::StderrCapture(const char* library, StderrSink sink) : library_(library), sink_(sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_depth == 0) {
    std::fflush(stderr);
    const int file = memfd_create("pellora-stderr", MFD_CLOEXEC);
    if (file < 0) return;
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(file, STDERR_FILENO) < 0) {
      if (saved >= 0) close(saved);
      close(file);
      return;
    }
    g_saved = saved;
    g_file = file;
  }
  ++g_depth;
  active_ = true;
}

StderrCapture::~StderrCapture() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_depth > 0) return;
  std::fflush(stderr);
  // Restored before HandOn, so a sink that prints reaches the real standard error.
  dup2(g_saved, STDERR_FILENO);
  close(g_saved);
  g_saved = -1;
  HandOn(g_file, library_, sink_);
  close(g_file);
  g_file = -1;
}

}  // namespace plat
