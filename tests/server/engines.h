// Engines a test program starts for itself with scripts/engines.sh: one PostgreSQL, started on
// first use and stopped when the program exits.
#pragma once

#include <string>

// A fresh, empty store on the program's PostgreSQL (a schema of its own, which costs far less
// than a database): its libpq connection string, or "" when PostgreSQL could not be started
// (the reason is printed).
std::string NewPgDatabase();
