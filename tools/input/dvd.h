// DVD titles for --survey: a VIDEO_TS folder (or its VIDEO_TS.IFO, or a
// VTS_nn_0.IFO, or a disc image holding it) becomes a record per title, each
// title surveyed as one stream of its cells in program-chain order across
// the title set's VOB files, with figures per chapter.
#ifndef RAVLO_TOOLS_DVD_H
#define RAVLO_TOOLS_DVD_H

#include "dvd_ifo.h"
#include "input/paths.h"
#include "survey.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Report;

// A chapter's figures: from the IFO, and from the survey's pictures.
struct DvdChapterFigures {
    DvdChapter chapter;
    int64_t playbackMilliseconds;  // its cells' playback times, as the IFO gives them
    int64_t firstPicture = -1;     // -1: no picture begins in it
    int64_t offset = -1;           // title stream offset of its first picture
    int64_t pictures = 0;
    int64_t startTicks = 0;
    int64_t ticks = 0;
    int64_t kindTicks[PICTURE_KIND_COUNT] = {};
    int64_t unlistedTicks = 0;  // past the listed segments: of no kind known
};

struct DvdTitleFigures {
    std::string folder;  // the VIDEO_TS folder, as named
    int title = 0;
    int titleSet = 0;
    DvdTitleChain chain;
    int angles = 1;          // in its largest angle block
    int64_t titleBytes = 0;  // of its cells played
    int vobFiles = 0;        // title VOB files of its title set
    std::vector<DvdChapterFigures> chapters;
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

// Surveys a title target with the reader; also, when given, is told of each
// picture too.
Report SurveyDvdTitle(const Target &target, Bitstream *reader, const SurveyObserver *also = nullptr);

// The title's lines for --explain, and its "dvd" object.
std::string ExplainDvdTitleInText(const DvdTitleFigures &figures);
nlohmann::ordered_json DvdTitleInJson(const DvdTitleFigures &figures);

#endif
