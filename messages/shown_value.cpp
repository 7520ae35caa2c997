/*
 * Shortens a value for a message: 250 bytes become the first 200 plus "...(cut; 250 characters in
 * all)".
 */
#include "messages/shown_value.h"

namespace messages {

std::string shown(std::string_view value) {
  if (value.size() <= kMaxShownValue) return std::string(value);
  return std::string(value.substr(0, kMaxShownValue)) + "...(cut; " + std::to_string(value.size()) +
         " characters in all)";
}

}  // namespace messages
