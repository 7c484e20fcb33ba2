/* A plain C host: prints the check's result for each file. */
#include <ravlo.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        printf("%d\n", CheckMpegVideoFormat(argv[i]));
    return 0;
}
