// Installation directories: where the product's etc and share directories
// are, read from the per-user and the machine-wide directories files.
#pragma once

#include <string>

// The value "value" of section "subkey" ("Directories"): the per-user file
// first, then the machine-wide one. Returns the value's length and sets out,
// or -1 when neither file has it.
int startup_read(const char *subkey, const char *value, std::string &out);

// The same over two named files (either may be empty or missing).
int startup_read_files(const std::string &user_file, const std::string &machine_file, const char *subkey,
                       const char *value, std::string &out);

// The path of an installation directory ("etc", "share", ...): its own value,
// else BaseDirectory + "/" + name. Without either the process ends with exit
// code 2 after startup_missing_text(name) on the standard error stream.
std::string startup_dir(const char *name);

// The same without ending the process: 0 with path set, or -1 (path empty)
// when neither file names the directory or a BaseDirectory.
int startup_find_dir(const char *name, std::string &path);

// The message for a missing installation directory; it names the two files
// that were looked at.
std::string startup_missing_text(const char *name);

// The per-user directories file: ${XDG_CONFIG_HOME:-$HOME/.config}/vestiline/8.3/directories.
std::string startup_user_file();
