/*
 * Turns a DVD title's chain into chapter text and puts the title's two files in place, the stream
 * first and the chapters after it.
 */
#include "output/title_files.h"

#include <cinttypes>
#include <cstdio>

std::string DvdChaptersText(const DvdTitleChain &chain)
{
    std::string text;
    int64_t start = 0;
    int32_t cell = 0;
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        // cell and start carry over from chapter to chapter, so each cell is looked at once and
        // start is the sum of the played cells before this chapter. A start of 3723004 prints as
        // 01:02:03.004.
        for (; cell < chain.chapters[i].firstCell; cell++)
            if (DvdCellPlaysFirstAngle(chain.cells[cell]))
                start += DvdTimeMilliseconds(chain.cells[cell].playbackTime);
        char line[96];
        std::snprintf(line, sizeof line, "CHAPTER%02d=%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64 "\n", i + 1,
                      start / 3600000, start / 60000 % 60, start / 1000 % 60, start % 1000);
        text += line;
        std::snprintf(line, sizeof line, "CHAPTER%02dNAME=Chapter %d\n", i + 1, i + 1);
        text += line;
    }
    return text;
}

TitleFiles::TitleFiles(const std::filesystem::path &stream, const std::filesystem::path &chapters)
    : stream_(stream), chapters_(chapters)
{
    stream_.Open();
}

int TitleFiles::Finish(const DvdTitleChain &chain, bool &chaptersFailed)
{
    chaptersFailed = false;
    if (const int error = stream_.Finish())
        return error;
    const std::string text = DvdChaptersText(chain);
    // Raised before the chapters' file is touched, so that both early returns below blame it; the
    // stream is already finished by then.
    chaptersFailed = true;
    if (const int error = chapters_.Open())
        return error;
    chapters_.Write(text.data(), text.size());
    if (const int error = chapters_.Finish())
        return error;
    chaptersFailed = false;
    return 0;
}
