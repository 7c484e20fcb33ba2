// What the threads of a Pool need of the system: pool_linux.cpp and
// pool_windows.cpp make it.
#ifndef RAVLO_TOOLS_POOL_PLATFORM_H
#define RAVLO_TOOLS_POOL_PLATFORM_H

#include <vector>

// Gives the calling thread a table of descriptors of its own: every open
// and close of a shared one takes one lock, which threads opening many small
// files fight over (more than half of the time at 15 threads). The thread
// opens and closes all it uses itself. The table is a copy of the starting
// thread's: the copies of that thread's folders (copiedFolders) are closed.
void TakeOwnDescriptorTable(const std::vector<int> &copiedFolders);

// Gives the memory freed to the system: a record freed in another thread
// than the one that made it stays in that thread's arena.
void ReleaseFreedMemory();

#endif
