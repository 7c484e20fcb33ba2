// Where no mapping is made (Windows, other systems): every chunk is read.
#include "mapped_chunks.h"

bool BeginMappedChunks(MappedChunks &, const Bitstream *, int64_t)
{
    return false;
}

const uint8_t *MapChunk(MappedChunks &, int64_t, int &)
{
    return nullptr;
}

bool MappedChunksFaulted(const MappedChunks &, int64_t &, int &)
{
    return false;
}

void UnmapChunks(MappedChunks &) {}

bool EndMappedChunks(MappedChunks &, Bitstream *, int64_t, int &)
{
    return true;
}
