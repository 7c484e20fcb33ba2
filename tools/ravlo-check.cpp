// ravlo-check: loads the ravlo library at run time, as a host application
// does, and reports for each file whether its MPEG video uses repeated fields.
#include "ravlo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using CheckFunction = int(RAVLO_CALL *)(const char *);

const char USAGE[] = "usage: ravlo-check FILE...\n"
                     "\n"
                     "Loads the ravlo library (" RAVLO_LIBRARY_NAME ") and checks each FILE: does the\n"
                     "MPEG video in it mark its first coded pictures with repeated fields\n"
                     "(repeat_first_field, as soft 3:2 pulldown sets it)? Prints one line per file:\n"
                     "\n"
                     "  FILE: 1 repeated fields found: soft pulldown\n"
                     "  FILE: 0 no repeated fields found\n"
                     "  FILE: -1 unreadable or no MPEG video sequence header\n"
                     "\n"
                     "Exits 0 when the files were checked, 2 on a usage error or when the library\n"
                     "cannot be loaded or lacks CheckMpegVideoFormat.\n";

const char *DescribeResult(int result)
{
    switch (result) {
    case RAVLO_REPEATED_FIELDS:
        return "repeated fields found: soft pulldown";
    case RAVLO_NO_REPEATED_FIELDS:
        return "no repeated fields found";
    case RAVLO_NOT_MPEG_VIDEO:
        return "unreadable or no MPEG video sequence header";
    default:
        return "unexpected result";
    }
}

// Loads the library by name; the build and install trees place it where the
// loader looks first for this program. Returns null and sets error on failure.
CheckFunction LoadCheckFunction(std::string &error)
{
#ifdef _WIN32
    HMODULE library = LoadLibraryA(RAVLO_LIBRARY_NAME);
    if (!library) {
        error = "cannot load " RAVLO_LIBRARY_NAME " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto check =
        reinterpret_cast<CheckFunction>(reinterpret_cast<void *>(GetProcAddress(library, "CheckMpegVideoFormat")));
    if (!check)
        error = RAVLO_LIBRARY_NAME " has no CheckMpegVideoFormat";
    return check;
#else
    void *library = dlopen(RAVLO_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        error = std::string("cannot load library: ") + dlerror();
        return nullptr;
    }
    auto check = reinterpret_cast<CheckFunction>(dlsym(library, "CheckMpegVideoFormat"));
    if (!check)
        error = RAVLO_LIBRARY_NAME " has no CheckMpegVideoFormat";
    return check;
#endif
}

int Fail(const std::string &message)
{
    std::fprintf(stderr, "ravlo-check: %s\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<const char *> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!optionsEnded && std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (!optionsEnded && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (!optionsEnded && arg[0] == '-' && arg[1] != '\0') {
            return Fail(std::string("unknown option ") + arg + " (try --help)");
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty())
        return Fail("no FILE given (try --help)");

    std::string error;
    CheckFunction check = LoadCheckFunction(error);
    if (!check)
        return Fail(error);
    for (const char *file : files) {
        int result = check(file);
        std::printf("%s: %d %s\n", file, result, DescribeResult(result));
    }
    return 0;
}
