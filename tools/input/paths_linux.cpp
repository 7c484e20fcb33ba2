// What the walk asks of Linux alone: the threads of a run may each have a
// table of descriptors of their own, and reach each other's through /proc.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "input/paths_system.h"

long ThisThread()
{
    return gettid();
}

FolderHandle FolderFromThread(long thread, FolderHandle folder, int &error)
{
    // The link leads to the open folder itself, not to its name.
    const std::string link = "/proc/self/task/" + std::to_string(thread) + "/fd/" + std::to_string(folder);
    const int descriptor = open(link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = errno;
    return descriptor;
}
