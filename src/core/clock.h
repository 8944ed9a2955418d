#pragma once
// Wall-clock time in the form the project's files and records store it.

#include <chrono>

namespace montra {

// Seconds since the epoch, with the fraction. Any thread.
inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace montra
