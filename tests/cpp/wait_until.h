#pragma once
// The one way tests wait for another thread: poll a condition up to a
// deadline, so that a wrong build fails the test instead of hanging it.
#include <chrono>
#include <functional>
#include <thread>

namespace testwait {

// True once `done()` holds; false when it still does not after `limit`.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testwait
