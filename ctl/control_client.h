// One control request to the daemon: a connection to 127.0.0.1 at its control port, one PObject
// out, one back (none for "stop", after which the daemon closes the connection once the action
// has run).
#pragma once

#include <string>

#include "base/pobject.h"

// Sends `request` and reads the reply into `reply`. `timeout_s` bounds every wait (the daemon
// runs actions one at a time, and a "pause" waits for busy workers). 0, or -1 with the reason
// in `error`.
[[nodiscard]] int SendControl(int port, const PObject& request, PObject& reply, unsigned timeout_s,
                              std::string& error);
