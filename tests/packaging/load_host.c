/* A host that finds ravlo.dll with LoadLibraryA and the check with
   GetProcAddress, as the README shows; prints the result for each file. */
#include <windows.h>

#include <stdio.h>

#include "ravlo.h"

typedef int(RAVLO_CALL *CheckFunction)(const char *);

int main(int argc, char **argv)
{
    HMODULE library = LoadLibraryA("ravlo.dll");
    if (!library) {
        fprintf(stderr, "cannot load ravlo.dll (error %lu)\n", GetLastError());
        return 2;
    }
    CheckFunction check = (CheckFunction)(void (*)(void))GetProcAddress(library, "CheckMpegVideoFormat");
    if (!check) {
        fprintf(stderr, "ravlo.dll has no CheckMpegVideoFormat\n");
        return 2;
    }
    for (int i = 1; i < argc; i++)
        printf("%d\n", check(argv[i]));
    return 0;
}
