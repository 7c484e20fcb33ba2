// The check with the evidence for its answer: what ravlo-check reports, from
// the one read the check makes. CheckMpegVideoFormat is this check with no
// record.
#ifndef RAVLO_CHECK_H
#define RAVLO_CHECK_H

#include "bitstream.h"
#include "video_syntax.h"

#include <cstdint>

// At most twelve picture coding extensions are examined: the twelfth that
// decides nothing (repeat_first_field = 0, progressive_frame = 1) ends the
// check with 0.
constexpr int32_t MAX_EXAMINED_PICTURES = 12;

// How a check ended.
enum CheckEnding : int32_t {
    CHECK_NOT_OPENED = 0,      // -1: openFailure says why (never BITSTREAM_EMPTY)
    CHECK_READ_ERROR,          // -1: a read failed: systemError, failedReadOffset
    CHECK_NO_SEQUENCE_HEADER,  // -1: no byte-aligned 00 00 01 B3 in the file
    CHECK_REPEATED_FIELD,      // 1: the last picture had repeat_first_field set
    CHECK_INTERLACED_PICTURE,  // 0: the last picture had progressive_frame clear
    CHECK_TWELFTH_PICTURE,     // 0: the twelfth picture passed without a decision
    CHECK_DATA_ENDED,          // 0: the data ended first (after no picture at all for MPEG-1)
    CHECK_EMPTY,               // -1: opened and read, and it held no byte (openFailure BITSTREAM_EMPTY)
};

// One picture coding extension examined, its fields as ISO/IEC 13818-2
// names them.
struct PictureEvidence {
    int64_t offset;  // of the 00 00 01 B5 that starts it
    uint8_t picture_structure;
    uint8_t top_field_first;
    uint8_t repeat_first_field;
    uint8_t progressive_frame;
    // The check decides on repeat_first_field before it reaches
    // progressive_frame; the flag is then taken from the buffer where it is
    // there already, and not known where it is not (the buffer's last byte).
    bool progressiveFrameKnown;
};

// Everything the check saw, in a record of fixed size: filling it allocates
// nothing.
struct CheckEvidence {
    int32_t ending;       // CheckEnding
    int32_t openFailure;  // BitstreamOpenFailure, for CHECK_NOT_OPENED and CHECK_EMPTY
    int systemError;      // errno of a failed open or read, else 0
    int64_t failedReadOffset;
    int64_t bytesRead;
    int64_t sequenceHeaderOffset;         // of its 00 00 01 B3; -1 when none was found
    SequenceHeaderFields sequenceHeader;  // its fields as read, when found
    // The header's own fields can belong to MPEG video: marker bit set, codes
    // not forbidden or reserved, sizes not zero. A chance match of 00 00 01 B3
    // in other data mostly fails this; the result is the rule's either way.
    bool sequenceHeaderPlausible;
    int32_t pictureCount;  // pictures[0 .. pictureCount): examined, in file order
    PictureEvidence pictures[MAX_EXAMINED_PICTURES];
};

// Checks the source as CheckMpegVideoFormat checks a path, with the caller's
// reader, and returns the same result; the reader is closed on return. Fills
// evidence when it is not null. Calls with different readers may run at once.
int CheckMpegVideoSource(Bitstream *reader, const BitstreamSource &source, CheckEvidence *evidence);

// The version of the core the program carries.
extern const char RAVLO_CORE_VERSION[];

#endif
