#include "platform/dispatch/QualityOfService.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {
namespace {
thread_local QosClass t_class = QosClass::Unspecified;
}

QosClass CurrentQosClass() { return t_class; }

bool SetCurrentQosClass(QosClass qos) {
  int nice = 0;
  if (qos == QosClass::Utility) nice = 10;
  else if (qos == QosClass::Background) nice = 19;
  t_class = qos;
  if (nice == 0) return true;
  // On Linux a thread id names one thread for setpriority.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

}  // namespace plat
