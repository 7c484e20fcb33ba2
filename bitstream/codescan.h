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

// The same for either of two codes that differ in their last byte only: the
// least k where bytes[k - 3 .. k] hold code or other.
using PairScanner = int32_t (*)(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code, uint32_t other);

// One scanner, the name it is known by and whether this CPU runs it, with
// its searches for a pair of codes. Vector forms skip ahead on the codes' last
// two bytes, which in video data rarely stand together; the strict search on
// their last three, for data where the last two recur (00 00 01 00's "01 00"
// follows every sync byte of a transport stream's PID 0x100).
struct CodeScannerVariant {
    const char *name;
    CodeScanner scan;
    bool (*isSupported)();
    PairScanner scanPair;
    PairScanner scanPairStrict;
};

// Every scanner, fastest first. The last is portable and runs everywhere;
// the search, the differential test and the fuzzer all take them from here.
extern const CodeScannerVariant CODE_SCANNERS[];
extern const int CODE_SCANNER_COUNT;

// The first scanner of CODE_SCANNERS that this CPU runs.
CodeScanner SelectCodeScanner();
PairScanner SelectPairScanner(bool strict);

#endif
