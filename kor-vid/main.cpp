/*
 * Entry point: passes argc, argv and envp to korvid_main, returning its result.
 */
#include "korvid_main.h"

int main(int argc, char **argv, char **envp)
{
    return korvid_main(argc, argv, envp);
}
