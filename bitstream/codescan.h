// The inner loop of the start-code search: finding a four-byte code in bytes
// already in memory, in a plain portable form and in vector forms chosen at
// run time by what the CPU supports.
#ifndef RAVLO_CODESCAN_H
#define RAVLO_CODESCAN_H

#include <cstdint>

// Returns the least k in [from, end) such that bytes[k - 3 .. k] hold the
// four bytes of code, most significant first; end when there is none.
// Requires 3 <= from. Reads no byte before bytes[from - 3] or from end on.
using CodeScanner = int32_t (*)(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code);

int32_t FindCodeEndPortable(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code);
#if defined(__i386__) || defined(__x86_64__)
#define RAVLO_HAVE_X86_SCANNERS 1
int32_t FindCodeEndSse2(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code);
int32_t FindCodeEndAvx2(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code);
#endif

// The fastest scanner this CPU runs.
CodeScanner SelectCodeScanner();

#endif
