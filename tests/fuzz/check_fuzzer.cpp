// libFuzzer target: each input becomes a file; the check's result must agree
// with the byte-position model, the fast start-code search with the
// byte-by-byte one, and every code scanner this CPU runs with the model of what a scanner returns.
#include "bitstream.h"
#include "check_model.h"
#include "codescan.h"
#include "ravlo.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string InputPath()
{
    const char *dir = std::getenv("RAVLO_FUZZ_DIR");
    return std::string(dir ? dir : "/dev/shm") + "/ravlo-fuzz-" + std::to_string(getpid());
}

void Fail(const char *what)
{
    std::fprintf(stderr, "ravlo fuzz: %s\n", what);
    std::abort();
}

struct Walk {
    int results[16];
    int32_t bytePos[16];
    int count;
};

Walk WalkExtensions(const char *path, int (*search)(uint32_t, int32_t))
{
    Walk walk{};
    if (OpenBitstream(path) == 0) {
        GetBits(3);
        while (walk.count < 16) {
            int found = search(0x000001B5, 32);
            walk.results[walk.count] = found;
            walk.bytePos[walk.count++] = gBitstream.bytePos;
            if (!found)
                break;
            GetBits(4);
        }
    }
    CloseBitstream();
    return walk;
}

bool SameWalk(const Walk &a, const Walk &b)
{
    if (a.count != b.count)
        return false;
    for (int i = 0; i < a.count; i++)
        if (a.results[i] != b.results[i] || a.bytePos[i] != b.bytePos[i])
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = InputPath();
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        Fail("cannot write the input file");

    if (CheckMpegVideoFormat(path.c_str()) != ModelCheck(data, size))
        Fail("check disagrees with the model");
    if (gBitstream.file)
        Fail("file left open");
    if (!SameWalk(WalkExtensions(path.c_str(), FindStartCode), WalkExtensions(path.c_str(), FindStartCodeByteByByte)))
        Fail("fast search disagrees with the byte-by-byte search");

    if (size > 3) {
        const int32_t end = static_cast<int32_t>(size);
        const uint32_t code = 0x00000100u | data[0];
        const int32_t expected = ModelCodeEnd(data, 3, end, code);
        if (FindCodeEndPortable(data, 3, end, code) != expected)
            Fail("portable scanner disagrees");
#ifdef RAVLO_HAVE_X86_SCANNERS
        if (__builtin_cpu_supports("sse2") && FindCodeEndSse2(data, 3, end, code) != expected)
            Fail("SSE2 scanner disagrees");
        if (__builtin_cpu_supports("avx2") && FindCodeEndAvx2(data, 3, end, code) != expected)
            Fail("AVX2 scanner disagrees");
#endif
    }
    return 0;
}
