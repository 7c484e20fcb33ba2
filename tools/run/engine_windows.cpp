#include "run/engine.h"

// A worker shares this process's console (CONIN$, CON) and file system;
// only its standard input, the name -, is its own.
bool NamesThisProcess(const Target &)
{
    return false;
}
