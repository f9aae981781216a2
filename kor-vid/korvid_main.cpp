#include "korvid_main.h"

#include <unistd.h>

char **saved_argv;
char **saved_envp;
struct timeval start_time;
char *korvid_progname;

int korvid_main(int, char **, char **) { return 1; }
int korvid_init(int, char **) { return -1; }
char **dup_table(int, char **) { return nullptr; }
char **dup_envp(char **) { return nullptr; }
int korvid_close(int) { return 0; }
void korvid_signal_handle(int, short, void *) {}
void korvid_restart(void) { _exit(1); }
