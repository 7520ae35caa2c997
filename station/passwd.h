// `kadrun passwd`: sets the administrator password that unlocks ADD/DEL.
#pragma once

#include <string>

// Asks for the password (twice without echo on a terminal, else one line
// of standard input) and stores its salted hash in the password file of
// the station directory `dir` (readable by its owner only), taking an
// older station's admin_password out of the settings file.  Returns the
// exit status.
int set_admin_password(const std::string& dir);

// The rule for a password that can be typed at the station's prompt.
// Empty when `password` is acceptable, otherwise why not.
std::string password_problem(const std::string& password);
