// Command line of the benchmarks: optional positional arguments, in order.
// -h/--help prints the usage and exits 0. Anything the benchmark does not
// understand (an option, one argument too many, a number that does not parse
// or lies outside its range) is refused on stderr with the usage and exit 2,
// so that a typo never runs as a filter or as a zero.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

class Args {
 public:
  Args(int argc, char** argv, const char* usage, int max_args) : argc_(argc), argv_(argv), usage_(usage) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
        std::fputs(usage, stdout);
        std::exit(0);
      }
    }
    for (int i = 1; i < argc; ++i) {
      double unused;
      // A leading '-' is an option unless it is a (negative) number, which
      // its own range check refuses with a better message.
      if (argv[i][0] == '-' && !parse(argv[i], unused)) refuse(std::string("unknown argument '") + argv[i] + "'");
      if (i > max_args)
        refuse(std::string("unknown argument '") + argv[i] + "' (" +
               (max_args ? "at most " + std::to_string(max_args) + " arguments" : "no arguments") + ")");
    }
  }

  // The i-th positional argument (0-based), or `fallback` when not given.
  std::string text(int i, const char* fallback) const { return given(i) ? argv_[i + 1] : fallback; }

  long integer(int i, const char* what, long fallback, long lo, long hi) const {
    if (!given(i)) return fallback;
    const char* s = argv_[i + 1];
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE || v < lo || v > hi)
      refuse(std::string(what) + " must be an integer in [" + std::to_string(lo) + ", " + std::to_string(hi) +
             "], got '" + s + "'");
    return v;
  }

  double real(int i, const char* what, double fallback, double lo, double hi) const {
    if (!given(i)) return fallback;
    double v;
    if (!parse(argv_[i + 1], v) || v < lo || v > hi)
      refuse(std::string(what) + " must be a number in [" + fmt(lo) + ", " + fmt(hi) + "], got '" + argv_[i + 1] +
             "'");
    return v;
  }

  [[noreturn]] void refuse(const std::string& why) const {
    const char* slash = std::strrchr(argv_[0], '/');
    std::fprintf(stderr, "%s: %s\n%s", slash ? slash + 1 : argv_[0], why.c_str(), usage_);
    std::exit(2);
  }

 private:
  bool given(int i) const { return i + 1 < argc_; }

  // The whole text as a finite number that a double holds. Refused: one too
  // large for a double (1e400) and a non-zero one too small for it, which
  // strtod reads as 0 (1e-400). strtod also reports ERANGE for a subnormal
  // result (1e-310), which a double holds: that one is taken.
  static bool parse(const char* s, double& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s, &end);
    const bool underflowed = errno == ERANGE && v == 0.0;  // an overflow is HUGE_VAL, refused as not finite
    return end != s && *end == '\0' && !underflowed && std::isfinite(v);
  }

  static std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
  }

  int argc_;
  char** argv_;
  const char* usage_;
};

}  // namespace bench
