// DVD titles for --survey: a VIDEO_TS folder (or its VIDEO_TS.IFO, or a
// VTS_nn_0.IFO, or a disc image holding it) becomes a record per title, each
// title surveyed as one stream of its cells in program-chain order across
// the title set's VOB files, with figures per chapter.
#ifndef RAVLO_TOOLS_DVD_H
#define RAVLO_TOOLS_DVD_H

#include "dvd_title.h"
#include "input/paths.h"
#include "survey.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What a title's record tells beside its survey: which title of which
// folder, and its figures.
struct DvdTitle {
    std::string folder;  // the VIDEO_TS folder, as named
    int title = 0;
    int titleSet = 0;
    DvdTitleFigures figures{};
};

// A title surveyed: the survey's record and the title's, or why the title
// could not be read.
struct DvdTitleSurvey {
    std::string error;
    SurveyRecord record{};
    std::shared_ptr<DvdTitle> figures;
};

// With --survey: when the name is a VIDEO_TS folder (a folder holding
// VIDEO_TS.IFO or VIDEO_TS.BUP, or one whose VIDEO_TS subfolder does), VIDEO_TS.IFO or a
// VTS_nn_0.IFO (or their .BUP copies), or a DVD-Video disc image (named
// .iso, its ISO 9660 root holding VIDEO_TS), adds a target for each title
// (of that title set only, for a VTS IFO), or an error, and returns true.
bool AddDvdTitles(const std::string &name, const std::function<void(Target &&)> &add);

// The folder a walk is in, as the files it lists show it, one folder's
// files after another.
struct DvdWalk {
    fs::path folder;
    bool isDvd = false;
};

// With --survey -r: whether a walked file is one of a VIDEO_TS folder's own
// (its IFO, BUP and VOB files, in a folder holding VIDEO_TS.IFO or .BUP), which its
// titles stand for; the titles are added in place of the first such file.
// A DVD-Video image's titles (or its error) are added in its place.
bool TakeWalkedDvdFile(const Target &file, DvdWalk &walk, const std::function<void(Target &&)> &add);

// Told of every byte of a title's stream, in order: those the survey reads,
// as it reads them, then any it left unread.
using DvdStreamCopy = std::function<void(const uint8_t *bytes, size_t size)>;

// Surveys a title target with the reader; also, when given, is told of each
// picture too, and copy of each byte of the stream. The verdict is decided
// by the limits given.
DvdTitleSurvey SurveyDvdTitle(const Target &target, Bitstream *reader, const SurveyObserver *also = nullptr,
                              const VerdictOptions &verdict = {}, const DvdStreamCopy &copy = {});

#endif
