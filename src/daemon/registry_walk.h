// A copy of every registered session's entry, for the actions that go over all sessions.
#pragma once

#include <vector>

#include "core/registry.h"

// The entries in ascending session id order (copies, taken one FindNext at a time; the
// registry changes only on the message thread, which is the caller).
std::vector<Registry::Entry> RegisteredEntries();
