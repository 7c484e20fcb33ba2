// Places in display order from coding order, without looking ahead: a B
// frame is shown once the frames decoded before it are, but for the waiting
// anchor; an anchor, once those decoded before the next anchor are, but for
// itself.
#include "frame_rows.h"

CodedPicture CodedPictureOf(const SurveyPicture &picture)
{
    return {picture.picture_structure != FRAME_PICTURE, picture.picture_coding_type == 3, picture.ticks};
}

FramePlacer::Placed FramePlacer::Add(const CodedPicture &picture)
{
    Placed placed{PLACE_NOW, {}, false, {}};
    if (pairing_ && picture.field) {
        pairing_ = false;
        ticks_ += picture.ticks;
        if (pairingB_) {
            placed.place = {pairingPlace_.frame, pairingPlace_.startTicks + pairingTicks_};
            return placed;
        }
        heldTicks_ += picture.ticks;
        placed.told = PLACE_AFTER_FIRST_FIELD;
        return placed;
    }
    if (picture.b) {
        placed.place = {frames_ - (holding_ ? 1 : 0), ticks_ - (holding_ ? heldTicks_ : 0)};
    } else {
        placed.told = PLACE_AT_NEXT_ANCHOR;
        placed.anchorPlaced = holding_;
        placed.anchor = {frames_ - 1, ticks_ - heldTicks_};
        holding_ = true;
        heldTicks_ = picture.ticks;
    }
    pairing_ = picture.field;
    pairingB_ = picture.b;
    pairingPlace_ = placed.place;
    pairingTicks_ = picture.ticks;
    frames_++;
    ticks_ += picture.ticks;
    return placed;
}

bool FramePlacer::End(DisplayPlace &anchor)
{
    anchor = {frames_ - 1, ticks_ - heldTicks_};
    return holding_;
}

FrameRow FrameRowMaker::Row(const SurveyPicture &picture, int32_t told, const DisplayPlace &place)
{
    FrameRow row{picture, place, -1, 0};
    if (told == PLACE_AFTER_FIRST_FIELD)
        row.place = {previous_.place.frame, previous_.place.startTicks + previous_.picture.ticks};
    // The listed segments cover the pictures from the first on, in order.
    while (segment_ < survey_.segmentCount &&
           picture.index >= survey_.segments[segment_].firstPicture + survey_.segments[segment_].pictures)
        segment_++;
    if (segment_ < survey_.segmentCount && picture.index >= survey_.segments[segment_].firstPicture) {
        row.kind = survey_.segments[segment_].kind;
        row.segment = segment_ + 1;
    }
    previous_ = row;
    return row;
}

std::vector<FrameRow> FrameRows(const std::vector<SurveyPicture> &pictures, const SurveyRecord &survey)
{
    // The places first, as they are told; then the anchors' in order.
    FramePlacer placer;
    std::vector<FramePlacer::Placed> placed;
    std::vector<DisplayPlace> anchors;
    for (const SurveyPicture &picture : pictures) {
        placed.push_back(placer.Add(CodedPictureOf(picture)));
        if (placed.back().anchorPlaced)
            anchors.push_back(placed.back().anchor);
    }
    DisplayPlace last;
    if (placer.End(last))
        anchors.push_back(last);
    FrameRowMaker maker(survey);
    std::vector<FrameRow> rows;
    size_t anchor = 0;
    for (size_t i = 0; i < pictures.size(); i++) {
        const bool waits = placed[i].told == PLACE_AT_NEXT_ANCHOR;
        rows.push_back(maker.Row(pictures[i], placed[i].told, waits ? anchors[anchor++] : placed[i].place));
    }
    return rows;
}
