#pragma once
// The one way tests wait for another thread: poll a condition up to a
// deadline, so that a wrong build fails the test instead of hanging it.
#include <chrono>
#include <functional>
#include <thread>

#include "deadline.h"

namespace testwait {

// True once `done()` holds; false when it still does not after the deadline
// of `plain` (deadline.h).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds plain = std::chrono::seconds(10)) {
  return wait_within_deadline(plain, [&](std::chrono::milliseconds allowed) {
    const auto end = std::chrono::steady_clock::now() + allowed;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  });
}

}  // namespace testwait
