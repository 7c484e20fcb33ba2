// AVI files written around an MPEG video stream, for the survey's unit tests
// and the fuzzer's seeds: the video one stream, PCM-like audio the other,
// whose chunks follow each video chunk and hold bytes that read as MPEG video
// headers, as do the index chunks, so that a demuxer that fed them would
// count them.
#ifndef RAVLO_TESTS_AVI_FILE_H
#define RAVLO_TESTS_AVI_FILE_H

#include "fixture.h"

#include <string>
#include <utility>
#include <vector>

struct AviOptions {
    std::string handler = "mpg2";      // the video's strh fccHandler
    std::string compression = "mpg2";  // its strf biCompression
    bool audioFirst = false;           // the audio's stream list first: the video is stream 01
    size_t extendedFrom = 0;           // frames from this one on in a RIFF AVIX after the first RIFF; 0: none
    bool junk = false;                 // JUNK chunks of odd size after the header list and among the movi chunks
    bool recLists = false;             // each video chunk and the audio after it in a LIST rec
    size_t frameBytes = 0;             // the video in chunks of this size; 0: a picture each (VideoFrames)
};

Bytes AviFile(const Bytes &video, const AviOptions &options = {});

// A RIFF chunk: its four-character ID, little-endian size, data and the
// byte that pads it to even size.
Bytes RiffChunk(const std::string &id, const Bytes &data);

// Small AVI files of a few pictures, one for each way of writing them.
std::vector<std::pair<std::string, Bytes>> AviSeeds();

#endif
