// Values shown in messages: a path or device given on the command line or
// in the settings may be any length, and a message repeating all of it
// would bury what it says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace messages {

inline constexpr std::size_t kMaxShownValue = 200;

// `value` as it is when it is at most kMaxShownValue bytes long; else its
// first kMaxShownValue bytes and a mark saying how long it was.
std::string shown(std::string_view value);

}  // namespace messages
