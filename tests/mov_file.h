// QuickTime MOV files written around an MPEG video stream, for the survey's
// unit tests and the fuzzer's seeds, in the ways ffmpeg does not write them:
// 64-bit chunk offsets and box sizes, an mdat that runs to the file's end,
// QuickTime's and MP4's sample entries for MPEG video. Track 1 is PCM audio
// whose chunks stand between the video's and hold bytes that read as MPEG
// video headers, so that a demuxer that fed them would count them; track 2
// is the video, one sample for each picture with the headers before it.
#ifndef RAVLO_TESTS_MOV_FILE_H
#define RAVLO_TESTS_MOV_FILE_H

#include "fixture.h"

#include <string>
#include <utility>
#include <vector>

enum MovBoxSize { BOX_32_BIT = 0, BOX_64_BIT, MDAT_TO_END };
enum MovDurations { DURATIONS_IN_RUNS = 0, DURATIONS_IN_TFHD, DURATIONS_IN_TREX };

struct MovOptions {
    std::string format = "m2v1";  // the video's sample entry
    int objectType = -1;          // of an esds in the entry (an mp4v's), -1: none
    bool co64 = false;            // chunk offsets of 64 bits
    int boxSize = BOX_32_BIT;     // of the mdat and moov; MDAT_TO_END: the mdat's is 0, last in the file
    bool moovFirst = false;       // else after the mdat, as ffmpeg writes it
    bool fragmented = false;      // a moov without samples, then a moof and mdat for every samplesPerChunk
    int samplesPerChunk = 3;      // the first chunk holds one
    size_t moovPadding = 0;       // a free box of this size in the moov
    size_t leadingFree = 0;       // a free box of this size before the mdat
    // The video's times: its mdhd's timescale (0: no mdhd); each sample's
    // decode duration, in the stts or the track runs (empty: 1 each in the
    // stts, 1001 each in the runs); each one's composition offset, in a ctts
    // or the runs (empty: none), of this version (1: signed).
    uint32_t timescale = 0;
    std::vector<uint32_t> durations;
    std::vector<int32_t> compositionOffsets;
    int timesVersion = 0;
    bool stts = true;
    // Fragments: a tfdt in each of the video's trafs, the decode time of its
    // first sample after baseDecodeTime; and where the durations stand (the
    // first sample's for all when not in the runs).
    bool tfdt = false;
    uint64_t baseDecodeTime = 0;
    int durationsIn = DURATIONS_IN_RUNS;
};

Bytes MovFile(const Bytes &video, const MovOptions &options = {});

// Small MOV files of a few pictures, one for each way of writing them.
std::vector<std::pair<std::string, Bytes>> MovSeeds();

#endif
