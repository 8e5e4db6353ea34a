// Starting a program for a client: fork and exec without a shell, in the
// start directory, with exactly the given environment and the connection
// as an inherited descriptor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The environment variable that tells a started program the number of the
// descriptor of its DLG connection, and that number.
constexpr const char *VSD_DLG_FD_ENV = "VX_DLG_FD";
constexpr int VSD_DLG_FD = 3;

struct vsd_start_request {
    std::string dir;               // working directory (not empty)
    std::vector<std::string> argv; // argv[0] is the program's absolute path
    std::vector<std::string> env;  // NAME=value entries, without VX_DLG_FD
};

// Starts the program with conn as its descriptor VSD_DLG_FD, /dev/null as
// its standard input and the service's standard output and error; every
// other descriptor is closed. Returns the process id once the program runs
// (its exec succeeded), or -1 with *error set to an error message for the client.
pid_t vsd_start_program(const vsd_start_request &req, int conn, std::string *error);
