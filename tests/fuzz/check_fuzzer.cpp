// libFuzzer target: each input becomes a file, once as it is and once placed
// across the chunk boundary after filler. On each file the check's result must
// agree with the byte-position model and the fast start-code search with the
// byte-by-byte one; and every code scanner this CPU runs must agree with the
// model of what a scanner returns. The survey of each file must hold its
// invariants: its counts add up, no count exceeds what the bytes can hold, and
// its segments are in order and cover the pictures.
#include "bitstream.h"
#include "check_model.h"
#include "codescan.h"
#include "ravlo.h"
#include "reader_fixture.h"
#include "survey.h"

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

void Expect(bool holds, const char *what)
{
    if (!holds)
        Fail(what);
}

void CheckSurvey(const std::string &path, size_t size)
{
    BitstreamSource source{};
    source.path = path.c_str();
    static SurveyRecord survey;
    const int complete = SurveyMpegVideoSource(source, survey);
    Expect(!BitstreamIsOpen(), "survey left the file open");
    if (size == 0) {
        Expect(complete == -1 && survey.ending == SURVEY_NOT_OPENED, "survey of an empty file");
        return;
    }
    Expect(complete == 0 && survey.ending == SURVEY_COMPLETE && survey.bytesRead == static_cast<int64_t>(size),
           "survey incomplete");
    const SurveyCounts &c = survey.counts;
    Expect(c.framePictures + c.fieldPictures == c.pictures, "frame and field pictures do not add up");
    Expect(c.iPictures + c.pPictures + c.bPictures + c.otherPictures == c.pictures, "picture types do not add up");
    Expect(c.pictureCodingExtensions <= c.pictures && c.repeatFirstField <= c.pictureCodingExtensions &&
               c.progressiveFrame <= c.pictureCodingExtensions && c.topFieldFirst <= c.pictureCodingExtensions &&
               c.sequenceExtensions <= c.sequenceHeaders,
           "more flags than headers");
    Expect(2 * c.framePictures + c.fieldPictures <= c.displayedFields &&
               c.displayedFields <= 3 * c.framePictures + c.fieldPictures,
           "displayed fields out of range");
    // Each header's code takes at least three bytes of its own (00 00 01 00 00 01 00 holds two).
    Expect(3 * (c.pictures + c.sequenceHeaders) <= static_cast<int64_t>(size) + 1, "more headers than bytes");
    int64_t pictures = 0, fields = 0;
    for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++) {
        pictures += survey.kindPictures[kind];
        fields += survey.kindFields[kind];
    }
    Expect(pictures == c.pictures && fields == c.displayedFields, "kinds do not cover the pictures");
    Expect(survey.segmentCount <= MAX_SURVEY_SEGMENTS && (survey.segmentCount > 0) == (c.pictures > 0),
           "segments missing");
    int64_t next = 0, offset = -1;
    fields = 0;
    for (int i = 0; i < survey.segmentCount; i++) {
        const SurveySegment &segment = survey.segments[i];
        Expect(segment.firstPicture == next && segment.pictures > 0, "segments out of order or not adjoining");
        Expect(segment.offset > offset && segment.offset < static_cast<int64_t>(size), "segment offsets out of order");
        Expect(i == 0 || segment.kind != survey.segments[i - 1].kind, "two segments of one kind adjoin");
        next += segment.pictures;
        fields += segment.fields;
        offset = segment.offset;
    }
    Expect(survey.segmentsNotListed > 0 || (next == c.pictures && fields == c.displayedFields),
           "segments do not cover the pictures");
}

// Checks the file of data; the searches begin skipBytes in.
void CheckFile(const std::string &path, const uint8_t *data, size_t size, int32_t skipBytes)
{
    // Written over the last input's file, so that tmpfs keeps its pages.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0)
        Fail("cannot write the input file");

    if (CheckMpegVideoFormat(path.c_str()) != ModelCheck(data, size))
        Fail("check disagrees with the model");
    if (BitstreamIsOpen())
        Fail("file left open");
    WalkRecord fast, reference;
    const uint32_t code = size ? 0x00000100u | data[size - 1] : 0x000001B5u;
    for (const SearchWalk &walk : {SearchWalk{8 * skipBytes + 3, 0x000001B5, 4},
                                   SearchWalk{8 * skipBytes + (size ? data[size - 1] % 9 : 0), code, 1}})
        if (FirstSearchDifference(path.c_str(), walk, fast, reference) >= 0)
            Fail("fast search disagrees with the byte-by-byte search");
    CheckSurvey(path, size);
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
