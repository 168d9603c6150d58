#pragma once
// Start-up and mapping messages: plain text lines, each flushed at once so
// that they interleave correctly with output of other processes and threads.
#include <iostream>
#include <sstream>
#include <string>

namespace orvo {

template <typename... Args>
std::string concat(const Args&... args) {
  std::ostringstream s;
  (s << ... << args);
  return s.str();
}

// Writes the pieces and a newline as one insertion, then flushes: on an
// unbuffered stream (std::cerr, or std::cout under `python -u`) each
// insertion is a write of its own, and a newline written apart lets another
// process's line land inside this one.
template <typename... Args>
void log_line(std::ostream& os, const Args&... args) {
  os << concat(args..., '\n');
  os.flush();
}

}  // namespace orvo
