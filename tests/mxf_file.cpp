/*
 * Writes MXF files in memory as a flat row of KLV items, each a 16-byte key, a length and a value.
 * MxfFile appends them in file order: header partition, primer, header metadata, body partition,
 * essence elements, footer partition and index segment. The options reach nearly every helper,
 * because the form of the lengths and the fill items apply to each KLV. A track's number is what
 * ties the parts together: the metadata states it, and the keys of that track's elements end with
 * it.
 */
#include "mxf_file.h"

#include "matroska_file.h"

namespace {

// A key or label: the prefix of every SMPTE universal label, then its 12 bytes.
Bytes Label(const Bytes &rest)
{
    return Concat({{0x06, 0x0E, 0x2B, 0x34}, rest});
}

// Big-endian, the low bytes of value: Word(0x8008, 2) gives 80 08. Higher bytes are dropped
// without notice.
Bytes Word(uint64_t value, int bytes = 4)
{
    Bytes out;
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<uint8_t>(value >> 8 * i));
    return out;
}

// With berBytes 0, lengths below 0x80 take one byte and others the fewest that hold them: 300
// becomes 82 01 2C. A berBytes from 1 to 8 forces the long form even for small lengths, and has to
// be wide enough for the value.
Bytes BerLength(size_t length, int berBytes)
{
    if (berBytes == 0) {
        if (length < 0x80)
            return {static_cast<uint8_t>(length)};
        // The test for 8 comes before the shift, which would be undefined at the full width of a
        // 64-bit size_t.
        for (berBytes = 1; berBytes < 8 && length >> 8 * berBytes; berBytes++) {
        }
    }
    return Concat({{static_cast<uint8_t>(0x80 | berBytes)}, Word(length, berBytes)});
}

const Bytes FILL_KEY = Label({0x01, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00});

// With options.fill a fill item follows whose value is picture headers, so a demuxer that failed
// to skip fill would count extra pictures.
Bytes Klv(const Bytes &key, const Bytes &value, const MxfOptions &options)
{
    const Bytes klv = Concat({key, BerLength(value.size(), options.berBytes), value});
    if (!options.fill)
        return klv;
    return Concat({klv, FILL_KEY, BerLength(PictureHeaders().size(), options.berBytes), PictureHeaders()});
}

// An item of a local set: a 2-byte tag and a 2-byte length, so the value must stay below 65536
// bytes.
Bytes Tag(uint16_t tag, const Bytes &value)
{
    return Concat({Word(tag, 2), Word(static_cast<uint32_t>(value.size()), 2), value});
}

// kind is the key's byte that tells one metadata set from another. All sets get the same instance
// UID, so they can't be told apart by it; a descriptor finds its track by the track ID.
Bytes HeaderSet(uint8_t kind, const Bytes &fields, const MxfOptions &options)
{
    static const Bytes INSTANCE_UID = Tag(0x3C0A, Filler(16, 0x11));
    return Klv(Label({0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, kind, 0x00}),
               Concat({INSTANCE_UID, fields}), options);
}

Bytes PartitionPack(uint8_t kind, const MxfOptions &options)
{
    const Bytes mpegEs = Label({0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x04, 0x60,
                                static_cast<uint8_t>(options.clipWrapped ? 0x02 : 0x01)});
    const Bytes d10 = Label({0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x01, 0x01, 0x01});
    const Bytes sound = Label({0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x06, 0x01, 0x00});
    // The sound's label is listed in any case, so without containerLabel the pack still names a
    // container, but none for the video.
    Bytes labels = sound;
    if (options.containerLabel)
        labels = Concat({options.d10 ? d10 : mpegEs, sound});
    // Versions 1.3, a KAG of 1, offsets and SIDs of no use to the survey, OP1a
    // or OP-Atom.
    const Bytes pattern = options.opAtom
                              ? Label({0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x02, 0x01, 0x10, 0x03, 0x00, 0x00})
                              : Label({0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00});
    // The 56 zero bytes cover the fields from the partition offsets to the body SID and bring the
    // operational pattern to its fixed place.
    const Bytes fixed = Concat({{0x00, 0x01, 0x00, 0x03}, Word(1), Filler(56, 0x00), pattern});
    // The labels are a batch: a count, the size of one item, 16, then the items.
    return Klv(Label({0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, kind, 0x04, 0x00}),
               Concat({fixed, Word(static_cast<uint32_t>(labels.size() / 16)), Word(16), labels}), options);
}

// Four bytes of prefix and eight shared by all essence elements; the track number makes up the
// last four.
Bytes EssenceKey(uint32_t trackNumber)
{
    return Concat({Label({0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01}), Word(trackNumber)});
}

constexpr uint32_t SOUND_TRACK = 0x16010101;
constexpr uint32_t D10_SOUND_TRACK = 0x06010110;
constexpr uint32_t OTHER_PICTURE_TRACK = 0x15020501;
constexpr uint32_t VIDEO_TRACK_ID = 2;
// The local tag the primer gives BPictureCount, as ffmpeg's does.
constexpr uint16_t B_PICTURE_COUNT_TAG = 0x8008;
constexpr uint32_t OTHER_TRACK_ID = 3;

// A reader has to go from the picture descriptor with MPEG-2 coding, through its linked track ID,
// to the track that has a number, and from there to the elements' keys. The other picture's track
// and descriptor come first, so taking the first picture descriptor would lead to the wrong
// elements.
Bytes HeaderMetadata(const MxfOptions &options)
{
    const Bytes mpeg2 = Label({0x04, 0x01, 0x01, 0x03, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, 0x11, 0x00});
    const Bytes d10 = Label({0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x02, 0x01, 0x02, 0x01, 0x01});
    const Bytes dv = Label({0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x02, 0x02, 0x01, 0x02, 0x00});
    const auto track = [&](uint32_t id, uint32_t number) {
        const Bytes rate = Concat({Word(options.editRate.first), Word(options.editRate.second)});
        return HeaderSet(0x3B, Concat({Tag(0x4801, Word(id)), Tag(0x4804, Word(number)), Tag(0x4B01, rate)}), options);
    };
    const auto descriptor = [&](uint8_t kind, uint32_t linked, const Bytes &coding) {
        // The test is for -1, not 0: a count of 0 is still written.
        const Bytes count =
            options.bPictureCount >= 0 ? Tag(B_PICTURE_COUNT_TAG, Word(options.bPictureCount, 2)) : Bytes{};
        return HeaderSet(kind, Concat({Tag(0x3006, Word(linked)), Tag(0x3203, Word(352)), Tag(0x3201, coding), count}),
                         options);
    };
    // The material package's track first: the video's track ID, but number 0.
    Bytes sets = Concat({track(VIDEO_TRACK_ID, 0), track(1, SOUND_TRACK)});
    if (options.otherPictureFirst)
        sets = Concat({sets, track(OTHER_TRACK_ID, OTHER_PICTURE_TRACK), descriptor(0x28, OTHER_TRACK_ID, dv)});
    return Concat({sets, track(VIDEO_TRACK_ID, MxfVideoTrackNumber(options)),
                   descriptor(0x51, VIDEO_TRACK_ID, options.d10 ? d10 : mpeg2)});
}

// Other data, with a sequence header past its first bytes and pictures.
Bytes OtherPicture()
{
    return Concat({{0x12, 0x34}, SequenceHeader(), PictureHeaders()});
}

}  // namespace

// The metadata and the element keys both take the number from here, so they agree. Beside another
// picture track the second byte, the count of picture elements, is 2, and the last byte numbers
// this one 2 after the other's 1. d10 takes precedence.
uint32_t MxfVideoTrackNumber(const MxfOptions &options)
{
    if (options.d10)
        return 0x05010101;
    return options.otherPictureFirst ? 0x15020502 : 0x15010501;
}

Bytes MxfFile(const Bytes &video, const MxfOptions &options)
{
    static const Bytes PRIMER = Label({0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00});
    static const Bytes INDEX = Label({0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00});
    static const Bytes SYSTEM = Label({0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x04, 0x01, 0x01, 0x00});
    const Bytes primerEntry =
        options.bPictureCount >= 0
            ? Concat({Word(B_PICTURE_COUNT_TAG, 2),
                      Label({0x01, 0x01, 0x01, 0x05, 0x04, 0x01, 0x06, 0x02, 0x01, 0x09, 0x00, 0x00})})
            : Bytes{};
    // Each primer entry is 18 bytes, a 2-byte local tag and the 16-byte label it stands for; with
    // no BPictureCount the table has 0 entries.
    const Bytes primer = Concat({Word(primerEntry.empty() ? 0 : 1), Word(18), primerEntry});
    Bytes file = Concat({Filler(options.runIn, 0x00), PartitionPack(0x02, options), Klv(PRIMER, primer, options)});
    if (options.descriptor)
        file = Concat({file, HeaderMetadata(options)});
    // The stray bytes belong to no KLV, so a reader that steps from length to length loses its
    // place here unless it searches for the next key.
    file = Concat({file, options.stray, PartitionPack(0x03, options)});
    const Bytes videoKey = EssenceKey(MxfVideoTrackNumber(options));
    const Bytes soundKey = EssenceKey(options.d10 ? D10_SOUND_TRACK : SOUND_TRACK);
    const std::vector<Bytes> frames = VideoFrames(video, options.frameBytes);
    // A single element holds the whole video, and a single one after it the sound, with picture
    // headers for each frame.
    if (options.clipWrapped) {
        Bytes sound;
        for (size_t i = 0; i < frames.size(); i++)
            sound = Concat({sound, PictureHeaders()});
        file = Concat({file, Klv(videoKey, video, options), Klv(soundKey, sound, options)});
    }
    // Frame wrapping repeats a content package for each frame: the system item of D-10, the other
    // picture if there is one, the video, then the sound.
    for (size_t i = 0; !options.clipWrapped && i < frames.size(); i++) {
        if (options.d10)
            file = Concat({file, Klv(SYSTEM, Filler(57, 0x00), options)});
        if (options.otherPictureFirst)
            file = Concat(
                {file, Klv(EssenceKey(OTHER_PICTURE_TRACK), i == 0 ? OtherPicture() : PictureHeaders(), options)});
        file = Concat({file, Klv(videoKey, frames[i], options), Klv(soundKey, PictureHeaders(), options)});
    }
    return Concat({file, PartitionPack(0x04, options), Klv(INDEX, PictureHeaders(), options)});
}

std::vector<std::pair<std::string, Bytes>> MxfSeeds()
{
    const Bytes video = Concat({PulldownStream(), PictureHeaders(), PulldownStream(), PictureHeaders()});
    MxfOptions clip;
    clip.clipWrapped = true;
    clip.berBytes = 8;
    MxfOptions d10;
    d10.d10 = true;
    d10.fill = true;
    // With neither metadata nor a container label, only the elements themselves tell which is the
    // video, and cutting it every 30 bytes lets headers run across elements.
    MxfOptions bare;
    bare.descriptor = false;
    bare.containerLabel = false;
    bare.otherPictureFirst = true;
    bare.frameBytes = 30;
    MxfOptions timed;
    timed.editRate = {25, 1};
    timed.bPictureCount = 0;
    return {{"mxf-frame-wrapped", MxfFile(video, timed)},
            {"mxf-clip-wrapped-long-lengths", MxfFile(video, clip)},
            {"mxf-d10-fill", MxfFile(video, d10)},
            {"mxf-no-metadata-split-headers", MxfFile(video, bare)}};
}
