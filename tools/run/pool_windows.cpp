#include "run/pool_platform.h"

// A process has one handle table, which its threads share.
void TakeOwnDescriptorTable(const std::vector<int> &) {}

// The heap gives back what it can by itself.
void ReleaseFreedMemory() {}
