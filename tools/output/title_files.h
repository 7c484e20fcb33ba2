// A DVD title's files in --titles-dir: its stream (its first angle's cells
// in playing order, the bytes the survey reads) as one program stream, and
// its chapters in the simple form mkvmerge --chapters reads. Both written
// as partial files (partial_file.h), the stream as the survey reads it.
#ifndef RAVLO_TOOLS_TITLE_FILES_H
#define RAVLO_TOOLS_TITLE_FILES_H

#include "dvd_ifo.h"
#include "output/partial_file.h"

#include <cstdint>
#include <filesystem>
#include <string>

// The chapters' start times, CHAPTER01=00:00:00.000 and
// CHAPTER01NAME=Chapter 1 for each: the playback times, in the IFO, of the
// played cells before the chapter's first.
std::string DvdChaptersText(const DvdTitleChain &chain);

class TitleFiles {
public:
    // Opens the stream's file; a failure is told by Finish.
    TitleFiles(const std::filesystem::path &stream, const std::filesystem::path &chapters);
    // The stream's next bytes.
    void Write(const uint8_t *bytes, size_t size) { stream_.Write(reinterpret_cast<const char *>(bytes), size); }
    // Writes the chapters and puts both files in place: 0, or the errno of
    // the first failure, which says of the chapters' when it is theirs.
    int Finish(const DvdTitleChain &chain, bool &chaptersFailed);

private:
    PartialFile stream_, chapters_;
};

#endif
