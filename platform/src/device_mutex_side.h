// The operating system's side of the device mutex (device_mutex_win32.cpp or
// device_mutex_posix.cpp); device_mutex.cpp says why a wait failed.
#pragma once

namespace platform::detail {

// Why this process's last opening of the device mutex was refused; null when none was.
const char* DeviceMutexRefusal();

}  // namespace platform::detail
