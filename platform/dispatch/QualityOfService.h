// Quality-of-service classes of threads. The class is a per-thread value; the utility and
// background classes also lower the thread's scheduling priority (nice 10 and 19).
#pragma once

namespace plat {

enum class QosClass : int {
  Unspecified = 0x00,
  Background = 0x09,
  Utility = 0x11,
  Default = 0x15,
  UserInitiated = 0x19,
  UserInteractive = 0x21,
};

// The calling thread's class (Unspecified until one is set on it).
QosClass CurrentQosClass();
// Sets the calling thread's class; false when its priority could not be lowered.
bool SetCurrentQosClass(QosClass qos);

}  // namespace plat
