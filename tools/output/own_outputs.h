// The files a run of ravlo-check writes (the report page, its temporary file,
// the timecode, frames and title files) told from the files it checks, so that no output is
// written over a file the run checks and no walk reads the run's own output.
#ifndef RAVLO_TOOLS_OWN_OUTPUTS_H
#define RAVLO_TOOLS_OWN_OUTPUTS_H

#include "platform/platform.h"

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

enum class OwnOutput { None, Page, PageTemporary, Timecodes, Frames, Titles };

class OwnOutputs {
public:
    // The page (--report) as named, and the file it is written to, which a
    // symlink named may lead to; empty for none.
    void SetPage(const fs::path &page, const fs::path &written);
    // Where the page is written until it is complete.
    void SetPageTemporary(const fs::path &temporary);
    // --timecodes-dir: every file in it whose name ends in .timecodes.txt, or
    // in .timecodes.txt.tmp or .timecodes.txt.frames.tmp as one is written.
    void SetTimecodesFolder(const fs::path &folder);
    // --frames: every file in it whose name ends in .frames.tsv, or in the
    // endings of the files it is written through (output/frames.h).
    void SetFramesFolder(const fs::path &folder);
    // --titles-dir: every file in it named as a title's stream or chapters
    // are (NAME.titleN.mpg, NAME.titleN.chapters.txt, numbered as
    // output_names.h numbers them), or as their files written through
    // (their names and .tmp).
    void SetTitlesFolder(const fs::path &folder);

    // Which output a path to check is: the page by its file's identity (by
    // its normalized path while it does not exist), a timecode file by the
    // identity of the folder it is in and its name's ending (a title file's
    // by its name). walked: only a path of the page's, its temporary file's
    // or a timecode, frames or title file's name is
    // looked at, so that a walk costs no more status reads.
    OwnOutput Of(const fs::path &path, bool walked) const;

private:
    // A folder outputs go to, and its identity when set; empty for none.
    struct OutputFolder {
        fs::path path;
        FileIdentity identity;
    };
    static OutputFolder Placed(const fs::path &folder);
    fs::path page_, written_, temporary_;
    FileIdentity pageIdentity_, temporaryIdentity_;
    OutputFolder timecodes_, frames_, titles_;
};

// Makes a folder that outputs go to, and any folder above it missing, as
// mkdir -p does. Empty when it is there; otherwise what stopped it, naming
// the part: "PART is not a folder", "cannot make PART: REASON".
std::string MakeOutputFolder(const fs::path &folder);

#endif
