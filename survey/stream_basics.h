// The stream's basics as its sequence headers give them, and the field order
// of its interlaced pictures: the first sequence's values, then each change
// of them and each change of field order, with the picture and the displayed
// time where it comes. The survey's record holds them (survey.h).
#ifndef RAVLO_STREAM_BASICS_H
#define RAVLO_STREAM_BASICS_H

#include <cstdint>

// Which field an interlaced frame shows first: a frame picture's
// top_field_first, the picture_structure of a field pair's first field.
// Progressive frames, and second fields, have none of their own.
enum FieldOrder : int32_t {
    FIELD_ORDER_NONE = 0,
    FIELD_ORDER_TOP,
    FIELD_ORDER_BOTTOM,
};

// Where in the stream something begins.
struct PicturePlace {
    int64_t picture;     // index of the picture, in coding order from 0
    int64_t offset;      // file offset of its start code (a sequence header's, for a sequence)
    int64_t startTicks;  // displayed time of the pictures before it, in coding order
};

// A sequence header's values, with its sequence extension's.
struct SequenceValues {
    int32_t horizontal_size;  // with the extension's horizontal_size_extension
    int32_t vertical_size;
    int32_t aspect_ratio_information;
    int32_t frame_rate_code;
    int32_t frame_rate_extension_n;
    int32_t frame_rate_extension_d;
    int64_t bit_rate;                      // in units of 400 bit/s, with bit_rate_extension
    int32_t profile_and_level_indication;  // -1: no sequence extension (MPEG-1)
    int32_t chroma_format;                 // -1: no sequence extension
};

struct SequenceChange {
    PicturePlace at;  // the sequence header's offset; the first picture after it
    SequenceValues values;
};

struct FieldOrderChange {
    PicturePlace at;
    int32_t order;  // FieldOrder, the new one
};

// Listed at most; later ones are counted, not listed.
constexpr int32_t MAX_SEQUENCE_CHANGES = 64;  // the first sequence included
constexpr int32_t MAX_FIELD_ORDER_CHANGES = 64;

struct StreamBasics {
    // sequenceChanges[0] is the first sequence; each one after it has a
    // value that differs from the sequence before it.
    int32_t sequenceChangeCount;
    SequenceChange sequenceChanges[MAX_SEQUENCE_CHANGES];
    int64_t sequenceChangesNotListed;
    int64_t rateChanges;  // sequences whose frame rate, its extension included, differs from the one before's
    SequenceValues latest;
    // Interlaced frames whose field order differs from the interlaced frame
    // before's, progressive pictures between them or not.
    int32_t fieldOrderChangeCount;
    FieldOrderChange fieldOrderChanges[MAX_FIELD_ORDER_CHANGES];
    int64_t fieldOrderChangesNotListed;
    int32_t latestFieldOrder;  // of the latest interlaced frame; FIELD_ORDER_NONE before the first
    int32_t firstField;        // picture_structure of a field picture awaiting its pair; 0 when none
};

// Each sequence header as it comes, with the place of the first picture
// after it.
void NoteSequence(StreamBasics &basics, const SequenceValues &values, const PicturePlace &at);

// Each picture as it comes: returns its FieldOrder, and notes a change.
int32_t NoteFieldOrder(StreamBasics &basics, int32_t picture_structure, bool top_field_first, bool progressive_frame,
                       const PicturePlace &at);

// For output: "top first", "bottom first", null for FIELD_ORDER_NONE;
// "4:2:0", "4:2:2", "4:4:4", null for none or a reserved value.
const char *FieldOrderName(int32_t order);
const char *ChromaFormatName(int32_t chroma_format);

#endif
