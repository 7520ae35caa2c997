// Command-line pieces shared by kadrun-unit and kadrun-bench: flags given
// as "--name VALUE" or "--name=VALUE", and strict number parsing (the whole
// text must be the number, no sign, no blanks).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tools {

inline std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t lo, uint64_t hi) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) return std::nullopt;
  return value;
}

// A finite decimal number >= 0, such as "320", "0.5" or "0".
inline std::optional<double> parse_non_negative(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// Walks argv, telling flags (with their values) from positional arguments.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // False at the end.  For a flag, `*name` is "--name" and `*value` its
  // value when it has one after "="; for a positional argument `*name` is
  // empty and `*value` the argument.
  bool next(std::string* name, std::optional<std::string>* value) {
    if (index_ >= argc_) return false;
    const std::string arg = argv_[index_++];
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const auto eq = arg.find('=');
      *name = arg.substr(0, eq);
      *value = eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));
    } else {
      name->clear();
      *value = arg;
    }
    return true;
  }

  // The value of flag `name` that was given without "=": the next argument,
  // unless there is none or it is itself a flag.
  std::optional<std::string> take_value() {
    if (index_ >= argc_) return std::nullopt;
    const std::string arg = argv_[index_];
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) return std::nullopt;
    ++index_;
    return arg;
  }

 private:
  int argc_;
  char** argv_;
  int index_ = 1;
};

}  // namespace tools
