// The HTTP server: routes, sign-in, sessions, form tokens, role checks
// and the security headers every answer carries.
#pragma once

#include <functional>
#include <string>

#include "web/settings.h"

namespace web {

// Serves until stop is asked (SIGINT/SIGTERM); the exit status: 0, or 2
// when the address cannot be bound or the database never answered.
int serve(const Settings& settings);

}  // namespace web
