// The station, above the host.
#pragma once
