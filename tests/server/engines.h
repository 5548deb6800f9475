// Engines a test program starts for itself with scripts/engines.sh: one PostgreSQL, started on
// first use and stopped when the program exits.
#pragma once

#include <string>

// A fresh, empty database on the program's PostgreSQL: its libpq connection string, or "" when
// PostgreSQL could not be started (the reason is printed).
std::string NewPgDatabase();
