// Writes the server's unit file for a program installed elsewhere (used by
// the package build):
//   vx_unit_tool <directory> <name> <program> <working directory> [server options]
// The text is the one -install writes; the configuration is not read (its
// ports below 1024 are left to -install on the machine that runs it).
#include <cstdio>
#include <string>
#include <vector>

#include "vest/arch/linux/util/service.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s directory name program workdir [server options]\n", argv[0]);
        return 2;
    }
    service_set_name(argv[2]);
    if (!service_name_valid(service_name)) {
        fprintf(stderr, "%s: invalid unit name %s\n", argv[0], service_name);
        return 2;
    }
    std::vector<std::string> args(argv + 5, argv + argc);
    service_unit u;
    u.name = service_name;
    u.program = argv[3];
    if (service_saved_options(args, u.options) != 0) {
        fprintf(stderr, "%s: options too long\n", argv[0]);
        return 2;
    }
    u.workdir = argv[4];
    std::string path = std::string(argv[1]) + "/" + u.name + ".service";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        return 1;
    }
    std::string text = service_unit_text(u);
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !ok) {
        perror(path.c_str());
        return 1;
    }
    return 0;
}
