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

// Writes the pieces, a newline, and flushes.
template <typename... Args>
void log_line(std::ostream& os, const Args&... args) {
  os << concat(args...) << '\n';
  os.flush();
}

}  // namespace orvo
