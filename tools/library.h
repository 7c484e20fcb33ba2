// The ravlo library, loaded at run time by name as a host application loads
// it, and what ravlo-check tells of it in --version.
#ifndef RAVLO_TOOLS_LIBRARY_H
#define RAVLO_TOOLS_LIBRARY_H

#include "ravlo.h"

#include <string>

using CheckFunction = int(RAVLO_CALL *)(const char *);

struct LoadedLibrary {
    CheckFunction check = nullptr;
    std::string path;     // the file the system loaded, behind any link
    std::string version;  // the file's version, as far as it tells
};

// Loads RAVLO_LIBRARY_NAME from where the loader looks first for this program
// (beside it in the build tree, ../lib when installed). On failure returns
// false and says why in error.
bool LoadRavlo(LoadedLibrary &library, std::string &error);

#endif
