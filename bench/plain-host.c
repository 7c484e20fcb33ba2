/* The least a host can do: load the library by name, check one file, print
   the result. ravlo-bench times ravlo-check against it as whole processes. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    void *library = dlopen("libravlo.so.1", RTLD_NOW);
    int (*check)(const char *) = library ? (int (*)(const char *))dlsym(library, "CheckMpegVideoFormat") : NULL;
    if (argc != 2 || !check)
        return 2;
    printf("%s: %d\n", argv[1], check(argv[1]));
    return 0;
}
