// Loaded into ravlo-check (LD_PRELOAD) by walk_held.py: when the walk closes
// the folder WALK_SWAP_AFTER once it has read it, and before it goes into
// any folder found there, renames WALK_SWAP_MOVE to WALK_SWAP_TO and, when
// WALK_SWAP_IN is set, that (a folder, a symlink) to the old name. The change
// falls at one point of the walk, whatever the timing.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<bool> swapped{false};

bool IsTheFolder(DIR *stream)
{
    static struct stat folder;
    static const bool known = std::getenv("WALK_SWAP_AFTER") && stat(std::getenv("WALK_SWAP_AFTER"), &folder) == 0;
    struct stat status;
    return known && fstat(dirfd(stream), &status) == 0 && status.st_dev == folder.st_dev &&
           status.st_ino == folder.st_ino;
}

void Swap()
{
    const char *move = std::getenv("WALK_SWAP_MOVE"), *to = std::getenv("WALK_SWAP_TO");
    const char *in = std::getenv("WALK_SWAP_IN");
    if (!move || !to || std::rename(move, to) != 0 || (in && std::rename(in, move) != 0))
        std::abort();
}

}  // namespace

extern "C" int closedir(DIR *stream)
{
    static const auto real = reinterpret_cast<int (*)(DIR *)>(dlsym(RTLD_NEXT, "closedir"));
    if (!swapped && IsTheFolder(stream) && !swapped.exchange(true))
        Swap();
    return real(stream);
}
