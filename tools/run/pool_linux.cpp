#include "run/pool_platform.h"

#include <sched.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

void TakeOwnDescriptorTable()
{
    // ThreadSanitizer takes a descriptor number for one file across the
    // process: it would see races between the tables.
#ifndef __SANITIZE_THREAD__
    unshare(CLONE_FILES);
#endif
}

void ReleaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
