// MXF files written around an MPEG video stream, for the survey's unit tests
// and the fuzzer's seeds, in the ways ffmpeg does not write them: sound
// elements, an index table segment and any fill items between the video's
// hold bytes that read as MPEG video headers, so that a demuxer that fed them
// would count them.
#ifndef RAVLO_TESTS_MXF_FILE_H
#define RAVLO_TESTS_MXF_FILE_H

#include "fixture.h"

#include <string>
#include <utility>
#include <vector>

struct MxfOptions {
    bool clipWrapped = false;    // the video in one element, the sound in another
    bool d10 = false;            // D-10 content packages: a system, a picture (0x05) and a sound item a frame
    size_t runIn = 0;            // bytes before the header partition
    int berBytes = 0;            // every length in the long form with this many bytes (1 to 8); 0: the fewest
    bool fill = false;           // a KLV fill item after every other KLV
    size_t leadingFill = 0;      // a KLV fill item of this size after the primer
    bool descriptor = true;      // header metadata: the tracks, and an MPEG-2 picture descriptor linked to the video's
    bool containerLabel = true;  // the partition packs list the MPEG-ES (or D-10) essence container
    // A picture track of other coding before the video's, its elements other
    // data whose first holds a sequence header further on.
    bool otherPictureFirst = false;
    size_t frameBytes = 0;  // the video cut into elements of this size; 0: a frame each
    Bytes stray;            // bytes left between the header metadata and the body, as ffmpeg may leave them
    // The tracks' EditRate; the MPEG-2 descriptor's BPictureCount, under a
    // local tag the primer names (-1: none); OP-Atom, not OP1a.
    std::pair<uint32_t, uint32_t> editRate = {0x01010101, 0x01010101};
    int bPictureCount = -1;
    bool opAtom = false;
};

// The video track's number in the file, as its elements' keys end.
uint32_t MxfVideoTrackNumber(const MxfOptions &options);

Bytes MxfFile(const Bytes &video, const MxfOptions &options = {});

// Small MXF files of a few pictures, one for each way of writing them.
std::vector<std::pair<std::string, Bytes>> MxfSeeds();

#endif
