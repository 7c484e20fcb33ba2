// libFuzzer target: each input is read as VIDEO_TS.IFO and as a title set's
// IFO, from a copy of exactly its size, so that AddressSanitizer sees any
// read past it; the results must hold the reader's invariants
// (dvd_ifo_invariants.h).
#include "dvd_ifo_invariants.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> ifo(data, data + size);
    if (const char *broken = BrokenIfoInvariant(ifo.data(), static_cast<int64_t>(ifo.size()))) {
        std::fprintf(stderr, "ravlo IFO fuzz: %s\n", broken);
        std::abort();
    }
    return 0;
}
