// Process entry: service installation options, then the server main on its
// own thread, in console mode (service mode comes with the system service).
#pragma once

// The service name (at most 79 characters, default "vestwebd"); also the
// identity of the system log.
extern char service_name[80];

// The whole process: returns the exit code.
int service_process_main(int argc, char **argv);

// Runs the server main on a dedicated server thread and waits for it to end;
// returns its exit code.
int service_run_console(int argc, char **argv);
