// What the IFO reader promises for any bytes, for the unit tests and the
// fuzzer.
#ifndef RAVLO_TESTS_DVD_IFO_INVARIANTS_H
#define RAVLO_TESTS_DVD_IFO_INVARIANTS_H

#include <cstdint>

// Reads the bytes as VIDEO_TS.IFO and as a VTS_nn_0.IFO (several titles):
// each result is one of DvdIfoResult, and a table read holds counts in their
// ranges, cells whose first sector is not past their last, and chapters
// that divide the chain's cells in order. Null when all hold, else what broke.
const char *BrokenIfoInvariant(const uint8_t *ifo, int64_t size);

#endif
