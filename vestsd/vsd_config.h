// The start service's configuration file: [Service] (where it listens, TLS,
// the users file, logging, limits) and [Programs] (the programs it may start).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum : int { VSD_LOG_CONSOLE = 0, VSD_LOG_SYSLOG = 1, VSD_LOG_FILE = 2 };

struct vsd_config {
    std::string config_dir;                // directory of the configuration file
    std::string listen_host = "127.0.0.1"; // Listen: [host:]port
    std::string listen_port = "7950";
    std::string tls_cert_chain_file; // full paths; empty: TLS is not offered
    std::string tls_cert_key_file;   // empty: the key is in the chain file
    std::string users_file;          // full path
    int log_target = VSD_LOG_CONSOLE;
    std::string log_file; // with VSD_LOG_FILE
    std::string log_flags = "*1";
    int32_t message_timeout = 30;      // seconds for one message or the TLS handshake
    int32_t max_clients = 100;         // conversations and relays at once
    std::vector<std::string> programs; // absolute paths, in file order
};

// Reads the file at path into cfg. 0, or -1 after logging why.
int vsd_config_read(const char *path, vsd_config *cfg);

// Splits a Listen value: "port", "host:port" or "[address]:port" (the host
// defaults to 127.0.0.1). 0, or -1 when the value is malformed.
int vsd_split_listen(std::string_view value, std::string *host, std::string *port);

// 1 when path is one of the configured programs (exact comparison), else 0.
int vsd_program_allowed(const vsd_config &cfg, std::string_view path);
