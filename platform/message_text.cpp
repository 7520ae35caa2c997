/*
 * Shortens a value for a message, keeping its first kMaxShownValue bytes and adding its full
 * length.
 */
#include "platform/message_text.h"

namespace platform {

std::string shown(std::string_view value) {
  if (value.size() <= kMaxShownValue) return std::string(value);
  return std::string(value.substr(0, kMaxShownValue)) + "...(cut; " + std::to_string(value.size()) +
         " characters in all)";
}

}  // namespace platform
