// vestwebd: the program.
#include "vest/arch/linux/util/service.h"

int main(int argc, char **argv) { return service_process_main(argc, argv); }
