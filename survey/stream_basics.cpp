/*
 * Records how a video stream's sequence values and interlaced field order change along it. Both
 * recording functions compare with the latest value noted and list changes in fixed arrays,
 * counting those that no longer fit. Calls must therefore follow stream order.
 */
#include "stream_basics.h"

#include "video_syntax.h"

namespace {

bool SameRate(const SequenceValues &a, const SequenceValues &b)
{
    // Compares the coded fields, not the resulting rate: two codings of one rate differ.
    return a.frame_rate_code == b.frame_rate_code && a.frame_rate_extension_n == b.frame_rate_extension_n &&
           a.frame_rate_extension_d == b.frame_rate_extension_d;
}

bool SameValues(const SequenceValues &a, const SequenceValues &b)
{
    return SameRate(a, b) && a.horizontal_size == b.horizontal_size && a.vertical_size == b.vertical_size &&
           a.aspect_ratio_information == b.aspect_ratio_information && a.bit_rate == b.bit_rate &&
           a.profile_and_level_indication == b.profile_and_level_indication && a.chroma_format == b.chroma_format;
}

}  // namespace

void NoteSequence(StreamBasics &basics, const SequenceValues &values, const PicturePlace &at)
{
    // The first sequence has nothing to be compared with and is listed as it stands, so the list
    // opens with the starting values.
    const bool first = basics.sequenceChangeCount == 0 && basics.sequenceChangesNotListed == 0;
    if (!first && SameValues(values, basics.latest))
        return;
    if (!first)
        basics.rateChanges += !SameRate(values, basics.latest);
    // Updated even when the list is full, and after the rate comparison, which needs the old
    // values.
    basics.latest = values;
    if (basics.sequenceChangeCount < MAX_SEQUENCE_CHANGES)
        basics.sequenceChanges[basics.sequenceChangeCount++] = SequenceChange{at, values};
    else
        basics.sequenceChangesNotListed++;
}

int32_t NoteFieldOrder(StreamBasics &basics, int32_t picture_structure, bool top_field_first, bool progressive_frame,
                       const PicturePlace &at)
{
    int32_t order = FIELD_ORDER_NONE;
    if (picture_structure != static_cast<int32_t>(FRAME_PICTURE)) {
        // The second field of a pair is of the other parity; one of the
        // same parity begins a frame of its own.
        const bool second = basics.firstField != 0 && basics.firstField != picture_structure;
        // Structures 1, 2 give top, then none, and clear the pair; 1, 1 give top twice, the second
        // still awaiting its partner.
        basics.firstField = second ? 0 : picture_structure;
        if (!second)
            order = picture_structure == 1 ? FIELD_ORDER_TOP : FIELD_ORDER_BOTTOM;
    } else {
        // A frame picture drops an unpaired field, so the next field begins a frame.
        basics.firstField = 0;
        if (!progressive_frame)
            order = top_field_first ? FIELD_ORDER_TOP : FIELD_ORDER_BOTTOM;
    }
    // Progressive frames and second fields leave the latest order alone: top, progressive, bottom
    // is one change.
    if (order == FIELD_ORDER_NONE)
        return order;
    if (basics.latestFieldOrder != FIELD_ORDER_NONE && order != basics.latestFieldOrder) {
        if (basics.fieldOrderChangeCount < MAX_FIELD_ORDER_CHANGES)
            basics.fieldOrderChanges[basics.fieldOrderChangeCount++] = FieldOrderChange{at, order};
        else
            basics.fieldOrderChangesNotListed++;
    }
    basics.latestFieldOrder = order;
    return order;
}

const char *FieldOrderName(int32_t order)
{
    return order == FIELD_ORDER_TOP ? "top first" : order == FIELD_ORDER_BOTTOM ? "bottom first" : nullptr;
}

const char *ChromaFormatName(int32_t chroma_format)
{
    static const char *const NAMES[] = {"4:2:0", "4:2:2", "4:4:4"};
    // Codes 1 to 3 index entries 0 to 2; any other gives nullptr, which callers must expect.
    return chroma_format >= 1 && chroma_format <= 3 ? NAMES[chroma_format - 1] : nullptr;
}
