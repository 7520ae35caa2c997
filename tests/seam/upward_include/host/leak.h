// A host header that reaches up into the station: what the check refuses.
#pragma once

#include "station/kadrun.h"
