// libFuzzer target: each input becomes a file, once as it is and once placed
// across the chunk boundary after filler. On each file the check's result must
// agree with the byte-position model and the fast start-code search with the
// byte-by-byte one; and every code scanner this CPU runs must agree with the
// model of what a scanner returns. The survey of each file must hold its
// invariants (survey_invariants.h).
#include "bitstream.h"
#include "check.h"
#include "check_model.h"
#include "codescan.h"
#include "reader_fixture.h"
#include "survey_invariants.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The one file inputs are written to, removed when the process ends.
std::string InputPath()
{
    const char *dir = std::getenv("RAVLO_FUZZ_DIR");
    static std::string path = std::string(dir ? dir : "/tmp") + "/ravlo-fuzz-" + std::to_string(getpid());
    std::atexit([] { std::remove(path.c_str()); });
    return path;
}

void Fail(const char *what)
{
    std::fprintf(stderr, "ravlo fuzz: %s\n", what);
    std::abort();
}

// Checks the file of data; the searches begin skipBytes in.
void CheckFile(const std::string &path, const uint8_t *data, size_t size, int32_t skipBytes)
{
    // Written over the last input's file, so that tmpfs keeps its pages.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0)
        Fail("cannot write the input file");

    BitstreamSource source{};
    source.path = path.c_str();
    if (CheckMpegVideoSource(TestReader(), source, nullptr) != ModelCheck(data, size))
        Fail("check disagrees with the model");
    if (BitstreamIsOpen(TestReader()))
        Fail("file left open");
    WalkRecord fast, reference;
    const uint32_t code = size ? 0x00000100u | data[size - 1] : 0x000001B5u;
    for (const SearchWalk &walk : {SearchWalk{8 * skipBytes + 3, 0x000001B5, 4},
                                   SearchWalk{8 * skipBytes + (size ? data[size - 1] % 9 : 0), code, 1}})
        if (FirstSearchDifference(path.c_str(), walk, fast, reference) >= 0)
            Fail("fast search disagrees with the byte-by-byte search");
    if (const char *broken = BrokenSurveyInvariant(path.c_str(), static_cast<int64_t>(size)))
        Fail(broken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = InputPath();
    static Bytes across;
    CheckFile(path, data, size, 0);
    // The searches begin in the filler, a little before the input.
    PlaceAcrossChunkBoundary(data, size, across);
    CheckFile(path, across.data(), across.size(), static_cast<int32_t>(across.size() - size) - 8);

    if (size > 3) {
        const int32_t end = static_cast<int32_t>(size);
        const uint32_t code = 0x00000100u | data[0];
        const int32_t expected = ModelCodeEnd(data, 3, end, code);
        for (int i = 0; i < CODE_SCANNER_COUNT; i++)
            if (CODE_SCANNERS[i].isSupported() && CODE_SCANNERS[i].scan(data, 3, end, code) != expected) {
                std::fprintf(stderr, "ravlo fuzz: the %s scanner disagrees\n", CODE_SCANNERS[i].name);
                std::abort();
            }
    }
    return 0;
}
