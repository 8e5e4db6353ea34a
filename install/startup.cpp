// Installation directories.
#include "install/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "web/webd2/config.h"
#include "web/webd2/srv_text.h"

namespace {

// Deleter for unique_ptr, so every return path of read_one closes the file.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// Returns the length of the first item in the section whose name matches value, or -1 when the
// file name is empty, the file does not open, the section is missing or no item matches; an empty
// value returns 0 and counts as found.
int read_one(const std::string &file, const char *subkey, const char *value, std::string &out)
{
    if (file.empty())
        return -1;
    std::unique_ptr<FILE, file_closer> f(fopen(file.c_str(), "rb"));
    if (!f || !cfg_find_section(f.get(), subkey))
        return -1;
    char name[CFG_LINESZ], val[CFG_LINESZ];
    while (cfg_next_item(f.get(), name, val) == CFG_ITEM) {
        if (srv_ieq(name, value)) {
            out = val;
            return (int)out.size();
        }
    }
    return -1;
}

} // namespace

std::string startup_user_file()
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    std::string base;
    // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME/.config, or an
    // empty name when HOME is unset or empty.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home)
            return {};
        base = std::string(home) + "/.config";
    }
    return base + "/vestiline/8.3/directories";
}

int startup_read_files(const std::string &user_file, const std::string &machine_file, const char *subkey,
                       const char *value, std::string &out)
{
    // The user file takes precedence; the machine file is read only when the user file gives no
    // value.
    if (read_one(user_file, subkey, value, out) >= 0)
        return (int)out.size();
    return read_one(machine_file, subkey, value, out);
}

int startup_read(const char *subkey, const char *value, std::string &out)
{
    return startup_read_files(startup_user_file(), VX_MACHINE_DIRECTORIES, subkey, value, out);
}

// Returns 0 with path set, or -1 with path cleared. Example: no entry for "bin" but
// BaseDirectory=/opt/x gives /opt/x/bin.
int startup_find_dir(const char *name, std::string &path)
{
    if (startup_read("Directories", name, path) >= 0)
        return 0;
    std::string base;
    if (startup_read("Directories", "BaseDirectory", base) >= 0) {
        path = base + "/" + name;
        return 0;
    }
    path.clear();
    return -1;
}

std::string startup_missing_text(const char *name)
{
    std::string user = startup_user_file();
    if (user.empty())
        user = "$HOME/.config/vestiline/8.3/directories (HOME is not set)";
    return std::string("Unable to obtain the installation directory '") + name + "': neither " + user +
           " nor " + VX_MACHINE_DIRECTORIES + " sets it or BaseDirectory in [Directories]";
}

// Does not return on failure: it prints the message and exits with status 2.
std::string startup_dir(const char *name)
{
    std::string path;
    if (startup_find_dir(name, path) == 0)
        return path;
    fprintf(stderr, "%s\n", startup_missing_text(name).c_str());
    fflush(stderr);
    exit(2);
}
