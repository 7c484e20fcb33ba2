// Recordings in several files, surveyed as one stream (--survey): a VDR
// recording's folder (00001.ts, 00002.ts... beside info and index, or
// 001.vdr, 002.vdr... beside info.vdr and index.vdr) and the files --join
// names. The files are read one after another through one reader, so that a
// packet or a picture cut where one file ends and the next begins is read
// whole, once.
#ifndef RAVLO_TOOLS_RECORDING_H
#define RAVLO_TOOLS_RECORDING_H

#include "input/paths.h"
#include "survey.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Which files a recording's record covers, and where each lies in its stream.
struct RecordingFigures {
    bool vdr = false;  // a VDR recording's folder; else files --join named
    struct File {
        std::string name;  // as named to the user
        int64_t offset;    // of its first byte in the recording's stream
        int64_t bytes;     // read from it
    };
    std::vector<File> files;
};

// A recording surveyed: the survey's record and the recording's, or why it
// could not be read.
struct RecordingSurvey {
    std::string error;
    SurveyRecord record{};
    std::shared_ptr<RecordingFigures> figures;
};

// With --survey: when the name is a VDR recording's folder, adds its target
// (an error when one of its numbered files is missing) and returns true.
bool AddVdrRecording(const std::string &name, const std::function<void(Target &&)> &add);

// The folder a walk is in, as the files it lists show it.
struct RecordingWalk {
    fs::path folder;
    int format = -1;  // of the recording the folder holds; -1: none
};

// With --survey -r: whether a walked file is one of a VDR recording's own
// (its numbered files, info, index, marks, resume), which its record stands
// for; the record is added in place of the first such file.
bool TakeWalkedRecordingFile(const Target &file, RecordingWalk &walk, const std::function<void(Target &&)> &add);

// --join's target: the files named, in order, as one recording named by the
// first of them.
Target JoinedTarget(const std::vector<std::string> &names);

// Surveys a recording's target with the reader, the check on its first
// pictures and the survey of it whole; also tells the observer, when given,
// of each picture.
RecordingSurvey SurveyRecording(const Target &target, Bitstream *reader, const SurveyObserver *observer = nullptr,
                                const SurveyOptions &options = {});

#endif
