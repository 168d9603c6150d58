// A log line reaches its stream as one write: on an unbuffered stream (stderr,
// or stdout under `python -u`) every insertion is a write(2) of its own, and a
// newline written apart lets another process's line land inside this one.
#include <gtest/gtest.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "backend/log.h"

namespace {

// A stream buffer without a put area, as an unbuffered stream has: each
// insertion arrives as one call, recorded as one write.
class WriteRecorder : public std::streambuf {
 public:
  std::vector<std::string> writes;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes.emplace_back(s, size_t(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) writes.emplace_back(1, traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
};

TEST(LogLine, TheTextAndItsNewlineAreOneWrite) {
  WriteRecorder buf;
  std::ostream os(&buf);
  orvo::log_line(os, "Process ", 0, "/", 1, " using ", 4, " threads");
  orvo::log_line(os, "Using thread binding to CPU cores");
  EXPECT_EQ(buf.writes,
            (std::vector<std::string>{"Process 0/1 using 4 threads\n", "Using thread binding to CPU cores\n"}));
}

}  // namespace
