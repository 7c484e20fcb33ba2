// The byte-position model of the rule, used by the fuzzer, checked against
// the rule's own cases, and the library checked against the model on the
// fuzzer's seeds, its regression cases and generated streams.
#include "check_model.h"
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

#include <random>

namespace fs = std::filesystem;

namespace {

int Model(const Bytes &data)
{
    return ModelCheck(data.data(), data.size());
}

TEST(Model, AgreesWithTheRuleCases)
{
    for (const ByteCase &c : CheckCases())
        EXPECT_EQ(Model(c.data), c.expected) << c.name;
    for (const ByteCase &c : ChunkBoundaryCases())
        EXPECT_EQ(Model(c.data), c.expected) << c.name;
}

TEST(Model, AgreesWithTheSamples)
{
    for (const auto &[name, expected] : ExpectedSampleResults()) {
        EXPECT_EQ(Model(FileBytes(SampleDirectory() / name)), expected) << name;
    }
}

// Each input as the fuzzer checks it: as it is and placed across the chunk
// boundary.
TEST(Model, LibraryAgreesOnFuzzRegressions)
{
    const fs::path dir = fs::path(RAVLO_TEST_DATA_DIR).parent_path() / "fuzz" / "regressions";
    int inputs = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".md")
            continue;
        const Bytes data = FileBytes(entry.path());
        EXPECT_EQ(CheckMpegVideoFormat(entry.path().string().c_str()), Model(data)) << entry.path();
        Bytes across;
        PlaceAcrossChunkBoundary(data.data(), data.size(), across);
        TempFile file(across);
        EXPECT_EQ(CheckMpegVideoFormat(file.path()), Model(across)) << entry.path() << ", across the chunk boundary";
        inputs++;
    }
    EXPECT_GT(inputs, 0) << "no inputs in " << dir;
}

// Streams built from pieces of real syntax, cut and corrupted at random.
Bytes GeneratedStream(std::mt19937 &random)
{
    Bytes data;
    const int pieces = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < pieces; i++) {
        switch (random() % 6) {
        case 0:
            data = Concat({data, SequenceHeader()});
            break;
        case 1:
            data = Concat({data, OtherExtension(static_cast<uint8_t>(random() % 16))});
            break;
        case 2:
        case 3:
            data = Concat({data, PictureCodingExtension(random() % 4 == 0, random() % 4 != 0, random() % 2)});
            break;
        case 4:
            data = Concat({data, PictureHeaders()});
            break;
        default:
            data = Concat({data, Filler(random() % 9, static_cast<uint8_t>(random()))});
        }
    }
    for (int flips = static_cast<int>(random() % 3); flips > 0 && !data.empty(); flips--)
        data[random() % data.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    if (!data.empty() && random() % 3 == 0)
        data.resize(random() % data.size());
    return data;
}

TEST(Model, LibraryAgreesOnGeneratedStreams)
{
    std::mt19937 random(5);
    for (int i = 0; i < 3000; i++) {
        Bytes data = GeneratedStream(random);
        TempFile file(data);
        ASSERT_EQ(CheckMpegVideoFormat(file.path()), Model(data)) << "stream " << i << ", " << data.size() << " bytes";
    }
}

}  // namespace
