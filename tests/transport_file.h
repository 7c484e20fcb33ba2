// Small transport streams for the fuzzer's seeds: the video alone on one
// PID, found by its PES headers as in a capture that kept no tables, in
// full packets that need only their header read, with its picture start
// codes split between two packets.
#ifndef RAVLO_TESTS_TRANSPORT_FILE_H
#define RAVLO_TESTS_TRANSPORT_FILE_H

#include "fixture.h"

#include <string>
#include <utility>
#include <vector>

// The first picture's start code split 3 + 1, 2 + 2 and 1 + 3 bytes, and
// zero bytes that only look like a code begun at other packets' ends; each
// under 4 KB, as the fuzzer's inputs are.
std::vector<std::pair<std::string, Bytes>> TransportSeeds();

#endif
