#include "libconsole.h"

void *command_init(const char *, const struct command_table *, int, uint16_t, const char *) { return nullptr; }
int command_stdin_init(const char *, const struct command_table *, int) { return -1; }
int command_printf(int, const char *, ...) { return -1; }
