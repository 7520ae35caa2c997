// What to tell a user who may not open a device: the group that owns it,
// and how to join that group.
#pragma once

#include <string>

namespace serial {

// For a permission error (`err` is EACCES) on `device`, the text to append
// to the error message, starting "; ": names the group that owns the
// device and, when the user is not in it, how to join it (on Debian serial
// devices belong to 'dialout').  Empty for every other error.
std::string access_hint(const std::string& device, int err);

}  // namespace serial
