// Matroska files written around an MPEG video stream, for the survey's unit
// tests and the fuzzer's seeds: track 1 the video, track 2 audio whose laced
// blocks stand between the video's and hold bytes that read as MPEG video
// headers, so that a demuxer that fed them would count them.
#ifndef RAVLO_TESTS_MATROSKA_FILE_H
#define RAVLO_TESTS_MATROSKA_FILE_H

#include "fixture.h"

#include <string>
#include <utility>
#include <vector>

enum MatroskaLacing { NO_LACE = 0, XIPH_LACE, FIXED_LACE, EBML_LACE };

struct MatroskaOptions {
    int lacing = NO_LACE;       // of the video, four frames a block; fixed-size frames padded with zeros
    bool blockGroups = false;   // Blocks in BlockGroups, not SimpleBlocks
    bool unknownSizes = false;  // the segment's and the clusters'
    Bytes stripped;             // taken off the front of every frame, by header removal
    size_t frameBytes = 0;      // the video cut into frames of this size; 0: at each picture's headers
    size_t voidBytes = 0;       // an EBML Void of this size before the clusters
    bool audio = true;
    bool zlib = false;             // the video track says its frames are zlib-compressed
    bool seekHead = false;         // a SeekHead naming Info and Tracks, and a Void after it, as mkvmerge writes
    bool emptyFirstFrame = false;  // a frame of no bytes laced before the first
    std::string codec = "V_MPEG2";
};

Bytes MatroskaFile(const Bytes &video, const MatroskaOptions &options = {});

// The video as a container's frames: each picture with the sequence and group
// headers before it, and its slices; or pieces of frameBytes bytes.
std::vector<Bytes> VideoFrames(const Bytes &video, size_t frameBytes = 0);

// An EBML element: its ID's bytes as written, a minimal size, the payload.
Bytes EbmlElement(uint32_t id, const Bytes &payload);

// A few pictures, for the fuzzer's seeds in each container.
Bytes SeedVideo();

// Small Matroska files of a few pictures, one for each way of writing them.
std::vector<std::pair<std::string, Bytes>> MatroskaSeeds();

#endif
