// Reading a secret (the administrator password) from the user's terminal
// without echo, or one line from standard input when that is no terminal.
#pragma once

#include <string>

namespace station {

bool input_is_terminal();
// Prompts on stderr (terminal only), reads one line without its newline.
// False at end of input or on a read error, with `error` saying which.
bool read_secret_line(const char* prompt, std::string* out, std::string* error);

}  // namespace station
