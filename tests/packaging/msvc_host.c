/* A host built for the MSVC ABI (clang --target=*-pc-windows-msvc, lld-link
   against ravlo.lib) with no C runtime at all: it checks the file named last
   on its command line and exits with 10 + the result. */
#include "ravlo.h"

__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void HostMain(void)
{
    char *path = GetCommandLineA();
    for (char *c = path; *c; c++)
        if (*c == ' ')
            path = c + 1;
    ExitProcess((unsigned int)(10 + CheckMpegVideoFormat(path)));
}
