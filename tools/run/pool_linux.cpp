#include "run/pool_platform.h"

#include <sched.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

void TakeOwnDescriptorTable(const std::vector<int> &copiedFolders)
{
    // ThreadSanitizer takes a descriptor number for one file across the
    // process: it would see races between the tables.
#ifndef __SANITIZE_THREAD__
    if (unshare(CLONE_FILES) != 0)
        return;
    // The starting thread closes its own in its table, not these copies.
    for (const int descriptor : copiedFolders)
        close(descriptor);
#else
    (void)copiedFolders;
#endif
}

void ReleaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
