#include <cstdio>

int main()
{
    fprintf(stderr, "bladesim: not built yet\n");
    return 1;
}
