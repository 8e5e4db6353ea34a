// Process entry: installation and removal as a systemd service, then the
// server main on its own thread, in console mode or in service mode (under
// systemd, with readiness and stopping reported over NOTIFY_SOCKET).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The service name (at most 79 characters, default "vestwebd"); also the
// identity of the system log.
extern char service_name[80];

// The longest saved option text (the quoted options after the program).
constexpr size_t SERVICE_CMDLINE_MAX = 8191;

// Where units are written unless VESTWEBD_UNIT_DIR names another directory.
constexpr const char *SERVICE_UNIT_DIR = "/etc/systemd/system";
// The account the server's unit runs as.
constexpr const char *SERVICE_USER = "vestiline";

// The installation options at the head of the command line.
struct service_scan {
    int install = 0;  // -install[:name]
    int remove = 0;   // -remove[:name]
    int service = 0;  // -service[:name]: run under systemd (service mode)
    int bad = 0;      // usage error
    int next = 1;     // index of the first argument that is not one of them
};

// Scans argv[1..] for -install, -remove and -service ("-" or "/", any case,
// ":name" or a following word that does not begin with "-"); a name replaces
// service_name (cut to 79 characters, blanks become "_").
service_scan service_scan_options(int argc, char **argv);

// Sets service_name from a given name by the rules above.
void service_set_name(std::string_view name);

// A name systemd takes as a unit name: letters, digits, ":", "_", ".", "-",
// not beginning with "." or "-".
bool service_name_valid(std::string_view name);

// One word of a unit's command line: in double quotes, with backslash,
// double quote and control characters escaped, "%" doubled and "$" doubled.
std::string service_quote_word(std::string_view word);

// The saved option text from the options after the installation options:
// a lone word beginning with "--" means none, a first word "-save" or "/save"
// (any case) is dropped, each other word is quoted and the words are joined
// by single blanks. Returns -1 when the text would exceed
// SERVICE_CMDLINE_MAX characters.
int service_saved_options(const std::vector<std::string> &args, std::string &out);

// What a unit says besides its name.
struct service_unit {
    std::string name;                     // unit name without ".service"
    std::string program;                  // absolute path of the program
    std::string options;                  // saved option text
    std::string workdir;                  // working directory (empty: none)
    std::vector<std::string> write_paths; // further writable paths (-T, log file directories)
    bool bind_low_ports = false;          // a configured port below 1024
};

// The text of the server's unit file.
std::string service_unit_text(const service_unit &u);

// What the saved options and the configuration they name ask of the unit:
// the working directory, the writable paths and the ports below 1024.
// cwd is the directory -install runs in.
void service_unit_from_options(service_unit &u, const std::vector<std::string> &args, const std::string &cwd);

// The unit directory: VESTWEBD_UNIT_DIR when set and not empty, else
// SERVICE_UNIT_DIR.
std::string service_unit_dir();

// -install and -remove with the arguments after the installation options;
// messages go to out. Return the exit code.
int service_install(const std::string &program, const std::vector<std::string> &args, FILE *out);
int service_remove(FILE *out);

// The socket service_notify sends to (NOTIFY_SOCKET, read at the start of the
// process); null or empty: none.
void service_set_notify_socket(const char *path);
// Sends one state datagram ("READY=1", "STOPPING=1", ...) to the socket named
// by NOTIFY_SOCKET when it is set; 0 when sent or not asked for, -1 when the
// socket could not be reached.
int service_notify(std::string_view state);
// The server's listeners are active (sent once).
void service_report_ready();
// The server has begun to stop (sent once).
void service_report_stopping();

// The whole process: returns the exit code.
int service_process_main(int argc, char **argv);

// Runs the server main on a dedicated server thread and waits for it to end;
// returns its exit code. In service mode (console 0) SIGTERM and SIGINT are
// taken by this thread, which asks the server to stop, again every 10 seconds
// until it has ended.
int service_run(int argc, char **argv, int console);
