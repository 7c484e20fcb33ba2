// Writes the byte fixtures of the tests as seed inputs for the fuzzer, with
// the near misses that it places across the chunk boundary.
#include "fixture.h"

#include <cstdio>
#include <fstream>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ravlo_write_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    std::vector<ByteCase> seeds = CheckCases();
    for (ByteCase &seed : NearMissSplitSeeds())
        seeds.push_back(std::move(seed));
    for (const ByteCase &c : seeds) {
        std::ofstream out(dir / (c.name + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(c.data.data()), static_cast<std::streamsize>(c.data.size()));
    }
    return 0;
}
