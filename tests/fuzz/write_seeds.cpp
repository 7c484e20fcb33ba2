// Writes the byte fixtures of the tests as seed inputs for the fuzzer, with
// the near misses that it places across the chunk boundary, and small
// Matroska, AVI, MXF, MOV and transport stream files for the survey's
// demuxers; and small disc images for the disc image fuzzer, in
// DIR/disc-image.
#include "avi_file.h"
#include "disc_image_file.h"
#include "fixture.h"
#include "matroska_file.h"
#include "mov_file.h"
#include "mxf_file.h"
#include "transport_file.h"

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
    const auto write = [&](const std::string &name, const Bytes &data) {
        std::ofstream out(dir / (name + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    };
    for (const ByteCase &c : CheckCases())
        write(c.name, c.data);
    for (const ByteCase &c : NearMissSplitSeeds())
        write(c.name, c.data);
    for (const auto &[name, data] : MatroskaSeeds())
        write(name, data);
    for (const auto &[name, data] : AviSeeds())
        write(name, data);
    for (const auto &[name, data] : MxfSeeds())
        write(name, data);
    for (const auto &[name, data] : MovSeeds())
        write(name, data);
    for (const auto &[name, data] : TransportSeeds())
        write(name, data);
    // The disc image fuzzer's, in a folder of their own.
    std::filesystem::create_directories(dir / "disc-image");
    for (const auto &[name, data] : DiscImageSeeds())
        write("disc-image/" + name, data);
    return 0;
}
