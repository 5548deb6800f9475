// Admin commands that move a store's data out or across: exporting a view to a directory and
// migrating a single-machine metadata store into another (PostgreSQL) store.
#pragma once

#include <string>
#include <vector>

#include "server/server_config.h"

// corvane-server ... export VIEW TARGET [PATH]: writes the live files and folders of view VIEW
// (or only PATH of it: a folder, or one file) into directory TARGET, which must not exist yet
// or be empty. Each file's bytes are checked against the hash and size the metadata records
// before it is renamed into place. 0 when everything was written, 1 otherwise.
int ExportCommand(const ServerConfig& cfg, const std::vector<std::string>& args);

// corvane-server ... migrate SQLITE_FILE: copies the views, entries, contents, versions and
// login tokens of the SQLite store SQLITE_FILE into the store the `metadata` setting names,
// which must be empty. 0 on success, 1 otherwise.
int MigrateCommand(const ServerConfig& cfg, const std::vector<std::string>& args);
