/*
 * Runs a helper executable as a child process and waits for it, turning its end into a
 * HelperOutcome. RunHelper checks the opened file, lays out the child's descriptors, spawns it
 * through that same descriptor, sets the kernel limits and only then writes the request that the
 * helper waits for. A loop then collects its standard error, polls the stop function and the
 * deadline, and reaps it. The order of spawn, limits and request matters: input sent earlier would
 * let work begin unbounded.
 */
#include "platform/modules/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs/TrustedFile.h"
#include "platform/modules/Modules.h"

namespace plat {
namespace {

std::atomic<void (*)(int, const char*)> g_startHook{nullptr};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A close-on-exec copy at or above floor, so that no descriptor the helper gets is moved onto
// another one before it is placed.
int Raised(int fd, int floor) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, floor); }

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Through the pidfd when there is one: a number already reaped elsewhere may name another
// process by now.
void Kill(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
#endif
  kill(pid, SIGKILL);
}

// The helper inherits this process's limits and, without privilege, cannot be given more:
// where this process is already held lower, the lower limit stands in for the one asked.
rlim_t WithinInherited(int resource, uint64_t wanted) {
  struct rlimit own {};
  if (getrlimit(resource, &own) != 0) return rlim_t(wanted);
  // RLIM_INFINITY is the largest rlim_t, so an unlimited inherited value drops out of the minimum:
  // 10 asked under an inherited 5 gives 5.
  return std::min({rlim_t(wanted), own.rlim_cur, own.rlim_max});
}

// Reads until the non-blocking pipe is empty or at its end, which clears open. Bytes beyond max
// are still read but dropped, so a talkative helper does not block on a full pipe.
void Drain(int fd, std::string& into, size_t max, bool& open) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = into.size() < max ? max - into.size() : 0;
      into.append(buf, std::min(size_t(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) open = false;
    return;
  }
}

}  // namespace

HelperOutcome RunHelper(const HelperLaunch& launch) {
  HelperOutcome out;
  const double t0 = NowMs();
  const std::vector<std::string> folders = ModuleFolders();
  const std::string path = folders.empty() ? std::string() : folders[0] + "/" + launch.name;
  if (path.empty() || path[0] != '/') {
    out.why = "no module folder";
    return out;
  }
  // An empty pipe takes 4096 bytes without blocking, so writing the request cannot stall on a
  // helper that never reads, before the loop that checks the deadline is reached.
  if (launch.input.size() > 4096) {
    out.why = "request too long";
    return out;
  }
  const int n = int(launch.descriptors.size());
  // Above every number the child uses. With two descriptors the targets are 0 to 5, the last for
  // the executable, and the floor is 10, so no dup2 below overwrites a source still to be placed.
  const int floor = 3 + n + 1 + 4;
  // Non-blocking, so a FIFO in its place cannot stall the open; the trust check refuses it.
  Fd exe(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (exe.fd < 0) {
    out.why = path + " not used: " + std::strerror(errno);
    return out;
  }
  std::string why;
  if (!IsTrustedCodeFile(exe.fd, &why)) {
    out.why = path + " not used: " + why;
    return out;
  }
  int in[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) {
    out.why = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  Fd inRead(in[0]), inWrite(in[1]);
  if (pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
    out.why = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  Fd errRead(err[0]), errWrite(err[1]);
  // The helper's end blocks as an ordinary standard error does.
  fcntl(errWrite.fd, F_SETFL, fcntl(errWrite.fd, F_GETFL) & ~O_NONBLOCK);

  // Slot 0 is the helper's standard input, 1 its standard error, 2 the executable, and the launch
  // descriptors follow from 3.
  std::vector<Fd> raised(size_t(n) + 3);
  raised[0].fd = Raised(inRead.fd, floor);
  raised[1].fd = Raised(errWrite.fd, floor);
  raised[2].fd = Raised(exe.fd, floor);
  for (int i = 0; i < n; ++i) raised[size_t(i) + 3].fd = Raised(launch.descriptors[size_t(i)], floor);
  for (const Fd& f : raised)
    if (f.fd < 0) {
      out.why = std::string("descriptors: ") + std::strerror(errno);
      return out;
    }
  const int exeSlot = 3 + n;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    out.why = "spawn actions";
    return out;
  }
  // The raised copies are close-on-exec, but dup2 clears that flag on its target, so just the
  // placed numbers survive into the helper.
  posix_spawn_file_actions_adddup2(&actions, raised[0].fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, raised[1].fd, 2);
  for (int i = 0; i < n; ++i) posix_spawn_file_actions_adddup2(&actions, raised[size_t(i) + 3].fd, 3 + i);
  posix_spawn_file_actions_adddup2(&actions, raised[2].fd, exeSlot);
  // Closes everything above the executable's slot, including descriptors that other code in this
  // process opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, exeSlot + 1);

  std::vector<std::string> argStore;
  argStore.push_back(launch.name);
  for (const std::string& a : launch.args) argStore.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken once argStore is complete, since a later push_back could move the strings
  // they point into. envStore is handled the same way.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const std::string& name : launch.keepEnvironment)
    if (const char* v = std::getenv(name.c_str())) envStore.push_back(name + "=" + v);
  for (const std::string& entry : launch.setEnvironment) envStore.push_back(entry);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Resolved in the child after the file actions have run, so it names the checked file in
  // exeSlot.
  const std::string self = "/proc/self/fd/" + std::to_string(exeSlot);

  // The helper starts with no signal blocked or ignored, whatever the calling thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends. A write end kept here would keep the
  // error pipe from ever reporting its end, and a read end kept here would hide that the helper
  // has gone.
  raised.clear();
  inRead.Close();
  errWrite.Close();
  if (spawned != 0) {
    out.why = std::string("not started: ") + std::strerror(spawned);
    return out;
  }
  // May be -1 where the kernel has no pidfd; Kill then uses the process number and the loop below
  // relies on its timeout.
  Fd pidfd(PidfdOpen(pid));
  int status = 0;
  struct rusage usage {};
  auto reap = [&](int options) {
    for (;;) {
      const pid_t w = wait4(pid, &status, options, &usage);
      if (w < 0 && errno == EINTR) continue;
      return w;
    }
  };
  // A crash writes no core file; the limits are the kernel's, so they hold whatever the
  // library loops on.
  const struct rlimit noCore = {0, 0};
  bool bounded = prlimit(pid, RLIMIT_CORE, &noCore, nullptr) == 0;
  const rlim_t cpuLimit = launch.cpuSeconds ? WithinInherited(RLIMIT_CPU, launch.cpuSeconds) : 0;
  if (bounded && cpuLimit) {
    // Soft and hard limits are equal, so the helper cannot raise its own soft limit again.
    const struct rlimit cpu = {cpuLimit, cpuLimit};
    bounded = prlimit(pid, RLIMIT_CPU, &cpu, nullptr) == 0;
  }
  if (bounded && launch.addressSpaceBytes) {
    const rlim_t bytes = WithinInherited(RLIMIT_AS, launch.addressSpaceBytes);
    const struct rlimit as = {bytes, bytes};
    bounded = prlimit(pid, RLIMIT_AS, &as, nullptr) == 0;
  }
  // No request has been written yet, so the helper is ended before any was delivered, and reaping
  // it leaves no zombie.
  if (!bounded) {
    out.why = std::string("not bounded: ") + std::strerror(errno);
    Kill(pid, pidfd.fd);
    reap(0);
    return out;
  }
  if (auto hook = g_startHook.load()) hook(int(pid), launch.name.c_str());
  {
    // The request goes in whole or not at all: the helper reads it to its end before working.
    const char* p = launch.input.data();
    size_t left = launch.input.size();
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // With SIGPIPE blocked, writing to a helper that has already died fails with EPIPE instead of
    // ending this process.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    while (left > 0) {
      const ssize_t w = write(inWrite.fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      left -= size_t(w);
    }
    // A SIGPIPE raised here stays pending for this thread unless taken now.
    timespec zero = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Closing gives the helper the end of file that it reads up to before working.
    inWrite.Close();
  }

  bool errOpen = true;
  HelperEnd end = HelperEnd::Exited;
  bool killed = false;
  for (;;) {
    // Checked first in each round, so a helper that has already ended is not reported as stopped
    // or late. A negative answer means the child can no longer be waited for here.
    const pid_t w = reap(WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      end = HelperEnd::Reaped;
      break;
    }
    // The kill is sent once and the loop goes on until the child is reaped. Stop is asked before
    // the deadline, so it wins when both hold; the deadline counts from t0 and so includes the
    // setup time.
    if (!killed) {
      if (launch.stop && launch.stop()) {
        end = HelperEnd::Stopped;
        Kill(pid, pidfd.fd);
        killed = true;
      } else if (launch.wallMs && NowMs() - t0 >= double(launch.wallMs)) {
        end = HelperEnd::WallLimit;
        Kill(pid, pidfd.fd);
        killed = true;
      }
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (errOpen) fds[count++] = {errRead.fd, POLLIN, 0};
    if (pidfd.fd >= 0) fds[count++] = {pidfd.fd, POLLIN, 0};
    // The longest wait before stop and the deadline are looked at again. Output, or an exit seen
    // through the pidfd, ends it sooner.
    const int timeout = killed ? 50 : 10;
    if (count == 0) {
      usleep(useconds_t(timeout) * 1000);
    } else {
      const int ready = poll(fds, count, timeout);
      // The error pipe, while open, is added first and is therefore fds[0].
      if (ready > 0 && errOpen && fds[0].revents) Drain(errRead.fd, out.diagnostics, launch.diagnosticsMax, errOpen);
    }
  }
  // Picks up what was written between the last poll and the exit. The read end is non-blocking, so
  // another process still holding the write end cannot stall this.
  if (errOpen) Drain(errRead.fd, out.diagnostics, launch.diagnosticsMax, errOpen);
  out.wallMs = NowMs() - t0;
  out.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // The status was collected elsewhere, so exitCode and signal keep their defaults.
  if (end == HelperEnd::Reaped) {
    out.end = end;
    return out;
  }
  if (WIFEXITED(status)) {
    // A helper that exits by itself just as it is being killed still reports Stopped or WallLimit,
    // together with its exit code.
    out.end = killed ? end : HelperEnd::Exited;
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.end = killed ? end : HelperEnd::Signalled;
    // SIGKILL may also come from outside, so the CPU time used decides: with a limit of 10 s, 9.5
    // s or more counts as CpuLimit and less stays Signalled.
    if (!killed && cpuLimit && (out.signal == SIGKILL || out.signal == SIGXCPU) &&
        out.cpuSeconds >= double(cpuLimit) - 0.5)
      out.end = HelperEnd::CpuLimit;
  }
  return out;
}

std::string DescribeHelperEnd(const HelperLaunch& launch, const HelperOutcome& o) {
  char text[160];
  switch (o.end) {
    case HelperEnd::NotStarted: return "not started (" + o.why + ")";
    case HelperEnd::Exited: std::snprintf(text, sizeof text, "exit %d", o.exitCode); break;
    case HelperEnd::Signalled: std::snprintf(text, sizeof text, "signal %d", o.signal); break;
    case HelperEnd::CpuLimit: std::snprintf(text, sizeof text, "CPU limit %u s", launch.cpuSeconds); break;
    case HelperEnd::WallLimit: std::snprintf(text, sizeof text, "deadline %u ms", launch.wallMs); break;
    case HelperEnd::Stopped: return "cancelled";
    case HelperEnd::Reaped: return "reaped elsewhere";
  }
  return text;
}

void SetHelperStartHookForTest(void (*hook)(int pid, const char* name)) { g_startHook.store(hook); }

}  // namespace plat
