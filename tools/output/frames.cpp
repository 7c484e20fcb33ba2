/*
 * Writes a tab-separated table with a row per surveyed picture, in two passes. While the survey
 * runs, Add places each picture and spills fixed-size records to two scratch files, one for
 * pictures and one for anchor places that are settled later. Write then reads both back in step
 * and formats the rows, so it has to come after the last picture. The first failure stays in
 * error_, stops further spilling and is what Write returns.
 */
#include "output/frames.h"

#include "platform/platform.h"

#include <cerrno>
#include <cinttypes>
#include <iterator>
#include <utility>

// The columns here must match the order and number of fields in FrameLine.
const char FRAMES_HEADER[] = "picture\tframe\toffset\tcoding_type\tstructure\ttop_field_first\trepeat_first_field\t"
                             "progressive_frame\tfields\tstart_seconds\tpts_seconds\tkind\tsegment\n";

namespace {

// Seconds to the nanosecond from nanoseconds.
std::string Seconds(int64_t nanoseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId64, nanoseconds / 1000000000, nanoseconds % 1000000000);
    return text;
}

std::string CodingType(int32_t type)
{
    // Codes start at 1, so entry 0 is only a filler; a value outside the table is printed as its
    // number.
    static const char *const NAMES[] = {"", "I", "P", "B", "D"};
    return type >= 1 && type <= 4 ? NAMES[type] : std::to_string(type);
}

std::string Structure(int32_t structure)
{
    static const char *const NAMES[] = {"", "top", "bottom", "frame"};
    return structure >= 1 && structure <= 3 ? NAMES[structure] : std::to_string(structure);
}

}  // namespace

// Adding 4 before dividing by 9 rounds to the nearest nanosecond: a pts of 5 gives 500004 / 9 =
// 55556, where plain division would give 55555. A negative pts leaves its field empty.
std::string FrameLine(const FrameRow &row)
{
    const SurveyPicture &picture = row.picture;
    const char tab = '\t';
    // A tick is 3125 / 9 ns, a 90 kHz count 100,000 / 9.
    std::string line = std::to_string(picture.index) + tab + std::to_string(row.place.frame) + tab +
                       std::to_string(picture.offset) + tab + CodingType(picture.picture_coding_type) + tab +
                       Structure(picture.picture_structure) + tab + (picture.top_field_first ? "1" : "0") + tab +
                       (picture.repeat_first_field ? "1" : "0") + tab + (picture.progressive_frame ? "1" : "0") + tab +
                       std::to_string(picture.fields) + tab + Seconds((row.place.startTicks * 3125 + 4) / 9) + tab +
                       (picture.pts < 0 ? "" : Seconds((picture.pts * 100000 + 4) / 9)) + tab;
    // Without a segment, kind and segment stay empty, but the tab between them remains, so each
    // row has 13 fields.
    if (row.segment > 0)
        line += PictureKindName(row.kind) + std::string(1, tab) + std::to_string(row.segment);
    else
        line += tab;
    return line + "\n";
}

FramesFile::FramesFile(std::filesystem::path path) : path_(std::move(path))
{
    std::filesystem::path pictures = path_, anchors = path_;
    pictures += ".pictures.tmp";
    anchors += ".anchors.tmp";
    pictures_ = CreateScratch(pictures);
    // The second file is not tried if the first failed, so errno still tells of the first.
    anchors_ = pictures_ ? CreateScratch(anchors) : nullptr;
    if (!anchors_)
        error_ = errno;
}

FramesFile::~FramesFile()
{
    if (pictures_)
        std::fclose(pictures_);
    if (anchors_)
        std::fclose(anchors_);
}

// The observer holds a bare pointer to this object, which must outlive its use and stay where it
// is.
SurveyObserver FramesFile::Observer()
{
    return {[](void *context, const SurveyPicture &picture) { static_cast<FramesFile *>(context)->Add(picture); },
            this};
}

// Does nothing once error_ is set, so the first failure is the one kept.
bool FramesFile::Spill(std::FILE *file, const void *record, size_t size)
{
    errno = 0;
    if (!error_ && std::fwrite(record, size, 1, file) != 1)
        error_ = WriteError();
    return !error_;
}

void FramesFile::Add(const SurveyPicture &picture)
{
    // The survey set aside the pictures before (survey.h): their records
    // are written over.
    if (picture.index == 0 && picturesSpilled_ > 0) {
        // The files are rewound, not cut: old records may remain past the new ones, and
        // picturesSpilled_ limits how many are read back.
        placer_ = FramePlacer();
        picturesSpilled_ = 0;
        if (!error_ && (std::fseek(pictures_, 0, SEEK_SET) != 0 || std::fseek(anchors_, 0, SEEK_SET) != 0))
            error_ = WriteError();
    }
    const FramePlacer::Placed placed = placer_.Add(CodedPictureOf(picture));
    // Adding one picture can settle the place of an anchor whose own record is already written,
    // hence the separate file.
    if (placed.anchorPlaced)
        Spill(anchors_, &placed.anchor, sizeof placed.anchor);
    const Spilled record{picture, placed.told, placed.place};
    if (Spill(pictures_, &record, sizeof record))
        picturesSpilled_++;
}

void FramesFile::WriteRows(const SurveyRecord &survey, PartialFile &text)
{
    FrameRowMaker maker(survey);
    const int read = ReadSpilled<Spilled, 1024>(pictures_, picturesSpilled_, [&](const Spilled &record) {
        DisplayPlace place = record.place;
        // Anchors are read in the order they were settled: if records 1 and 3 wait for one, they
        // take the first and second anchor. A file that ends early may leave errno at 0, so EIO
        // stands in.
        if (record.told == PLACE_AT_NEXT_ANCHOR && std::fread(&place, sizeof place, 1, anchors_) != 1)
            error_ = errno ? errno : EIO;
        const std::string line = FrameLine(maker.Row(record.picture, record.told, place));
        text.Write(line.data(), line.size());
        return !error_;
    });
    if (!error_)
        error_ = read;
}

int FramesFile::Write(const SurveyRecord &survey)
{
    DisplayPlace last;
    // No later picture will settle the last anchor, so End hands it over here, before the files
    // are read.
    if (placer_.End(last))
        Spill(anchors_, &last, sizeof last);
    errno = 0;
    // Flushing brings out write errors still held in the buffers, before any output is opened.
    if (!error_ && (std::fflush(pictures_) != 0 || std::fflush(anchors_) != 0))
        error_ = WriteError();
    if (error_)
        return error_;
    std::rewind(pictures_);
    std::rewind(anchors_);
    PartialFile text(path_);
    if ((error_ = text.Open()) != 0)
        return error_;
    // The - 1 leaves out the terminating null.
    text.Write(FRAMES_HEADER, sizeof FRAMES_HEADER - 1);
    WriteRows(survey, text);
    if (!error_)
        error_ = text.Finish();
    return error_;
}

// Passes each picture to first, then second, skipping one without a callback. The pair must
// outlive the observer returned.
SurveyObserver ObserverPair::Observer()
{
    return {[](void *context, const SurveyPicture &picture) {
                const ObserverPair &pair = *static_cast<ObserverPair *>(context);
                for (const SurveyObserver &observer : {pair.first, pair.second})
                    if (observer.picture)
                        observer.picture(observer.context, picture);
            },
            this};
}
