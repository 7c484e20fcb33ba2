/*
 * Builds small Matroska files in memory around an MPEG video stream. The stream is cut into
 * frames, the frames are packed into blocks, alone or laced, and the blocks go into clusters
 * behind the header, info and track elements. An element's size is written before its payload, so
 * everything is assembled from the inside out as byte strings and nothing is patched afterwards.
 * The options choose among the format's variants, and the seed list at the end combines them over
 * one short synthetic stream.
 */
#include "matroska_file.h"

#include <algorithm>

namespace {

// The number's length is marked by the position of its highest set bit, above 7 data bits per
// byte. Length 0 picks the shortest form that does not set all data bits, as that pattern means an
// unknown size: 126 becomes FE, but 127 needs two bytes, 40 7F.
Bytes Vint(uint64_t value, int length = 0)
{
    if (length == 0)
        for (length = 1; value >= (uint64_t{1} << 7 * length) - 1;)
            length++;
    const uint64_t marked = uint64_t{1} << 7 * length | value;
    Bytes bytes;
    for (int i = length - 1; i >= 0; i--)
        bytes.push_back(static_cast<uint8_t>(marked >> 8 * i));
    return bytes;
}

// An ID already carries its length marker, so its bytes go out as they are, less the leading
// zeros: 0x4DBB gives 4D BB.
Bytes IdBytes(uint32_t id)
{
    Bytes bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift || !bytes.empty())
            bytes.push_back(static_cast<uint8_t>(id >> shift));
    return bytes;
}

// Big-endian without leading zeros; the test on shift 0 makes the value 0 one zero byte instead of
// an empty payload.
Bytes Unsigned(uint32_t id, uint64_t value)
{
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        if (value >> shift || !bytes.empty() || shift == 0)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    return EbmlElement(id, bytes);
}

Bytes Text(uint32_t id, const std::string &text)
{
    return EbmlElement(id, Bytes(text.begin(), text.end()));
}

// Eight bytes with all 56 data bits set, the reserved value for a size not known.
const Bytes UNKNOWN_SIZE = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// True only where the code byte after 00 00 01 is there too, so callers may read video[at + 3].
bool IsCode(const Bytes &video, size_t at)
{
    return at + 3 < video.size() && video[at] == 0 && video[at + 1] == 0 && video[at + 2] == 1;
}

}  // namespace

// With frameBytes, cuts at each multiple of it, wherever that falls. Otherwise a frame begins at
// the first sequence header, GOP header or picture start code after a picture, so headers stay
// with the picture they precede. An empty video still gives one empty frame, so the result has a
// first element.
std::vector<Bytes> VideoFrames(const Bytes &video, size_t frameBytes)
{
    std::vector<size_t> cuts = {0};
    bool picture = false;
    for (size_t at = 0; at < video.size(); at++) {
        if (frameBytes) {
            if (at > 0 && at % frameBytes == 0)
                cuts.push_back(at);
            continue;
        }
        if (!IsCode(video, at))
            continue;
        const uint8_t code = video[at + 3];
        if ((code == 0xB3 || code == 0xB8 || code == 0x00) && picture && at > cuts.back()) {
            cuts.push_back(at);
            picture = false;
        }
        // Set again after a cut at a picture's own code, so that the next picture starts another
        // frame; after a cut at a header it stays false until that header's picture has come.
        picture = picture || code == 0x00;
    }
    cuts.push_back(video.size());
    std::vector<Bytes> frames;
    for (size_t i = 0; i + 1 < cuts.size(); i++)
        frames.emplace_back(video.begin() + static_cast<long>(cuts[i]), video.begin() + static_cast<long>(cuts[i + 1]));
    return frames;
}

namespace {

// The first frame's sequence header and extensions, as mkvmerge copies them.
Bytes LeadingHeaders(const Bytes &frame)
{
    // Starts past the first start code. A frame that opens with a sequence header has at least
    // these four bytes, so the range below is valid.
    size_t at = 4;
    while (at < frame.size() && !(IsCode(frame, at) && (frame[at + 3] == 0xB8 || frame[at + 3] == 0x00)))
        at++;
    return IsCode(frame, 0) && frame[3] == 0xB3 ? Bytes(frame.begin(), frame.begin() + static_cast<long>(at)) : Bytes{};
}

// A lace's header and frames.
Bytes Lace(std::vector<Bytes> frames, int lacing)
{
    // Fixed lacing stores no sizes, so shorter frames are padded with zeros to the longest.
    if (lacing == FIXED_LACE) {
        size_t size = 0;
        for (const Bytes &frame : frames)
            size = std::max(size, frame.size());
        for (Bytes &frame : frames)
            frame.resize(size, 0x00);
    }
    // The count is stored less one, so there must be at least one frame and at most 256.
    Bytes lace = {static_cast<uint8_t>(frames.size() - 1)};
    // The last frame's size is left out: it is what remains of the block.
    for (size_t i = 0; i + 1 < frames.size(); i++) {
        const int64_t size = static_cast<int64_t>(frames[i].size());
        if (lacing == XIPH_LACE) {
            // A size is a run of FF bytes and a final byte below 255, added up: 600 is FF FF 5A,
            // and 255 is FF 00.
            lace.insert(lace.end(), static_cast<size_t>(size / 255), 0xFF);
            lace.push_back(static_cast<uint8_t>(size % 255));
        } else if (lacing == EBML_LACE && i == 0) {
            lace = Concat({lace, Vint(static_cast<uint64_t>(size))});
        } else if (lacing == EBML_LACE) {
            // A signed difference from the size before, biased to be unsigned.
            const int64_t difference = size - static_cast<int64_t>(frames[i - 1].size());
            // One byte holds differences from -62 to 62 with a bias of 63, so -10 is stored as 53,
            // byte B5. The length is passed to Vint because the bias depends on it; a shorter form
            // chosen by value would be read with another bias.
            int length = 1;
            while (std::abs(difference) >= (int64_t{1} << (7 * length - 1)) - 1)
                length++;
            lace =
                Concat({lace, Vint(static_cast<uint64_t>(difference + (int64_t{1} << (7 * length - 1)) - 1), length)});
        }
    }
    for (const Bytes &frame : frames)
        lace.insert(lace.end(), frame.begin(), frame.end());
    return lace;
}

// The track number is a one-byte vint, the relative time is zero, and the lacing type sits in bits
// 1 and 2 of the flags. The keyframe bit 0x80 exists in a SimpleBlock only, so a Block in a group
// leaves it clear.
Bytes Block(int track, const Bytes &data, int lacing, bool group)
{
    const Bytes header = {static_cast<uint8_t>(0x80 | track), 0x00, 0x00,
                          static_cast<uint8_t>((group ? 0 : 0x80) | lacing << 1)};
    return group ? EbmlElement(0xA0, EbmlElement(0xA1, Concat({header, data})))
                 : EbmlElement(0xA3, Concat({header, data}));
}

// A SeekHead naming where each element begins in the segment's data, every
// position in four bytes.
Bytes SeekHead(const std::vector<std::pair<uint32_t, uint32_t>> &entries)
{
    Bytes seeks;
    for (const auto &[id, position] : entries)
        seeks = Concat({seeks, EbmlElement(0x4DBB, Concat({EbmlElement(0x53AB, IdBytes(id)),
                                                           EbmlElement(0x53AC, {static_cast<uint8_t>(position >> 24),
                                                                                static_cast<uint8_t>(position >> 16),
                                                                                static_cast<uint8_t>(position >> 8),
                                                                                static_cast<uint8_t>(position)})}))});
    return EbmlElement(0x114D9B74, seeks);
}

}  // namespace

Bytes EbmlElement(uint32_t id, const Bytes &payload)
{
    return Concat({IdBytes(id), Vint(payload.size()), payload});
}

Bytes MatroskaFile(const Bytes &video, const MatroskaOptions &options)
{
    std::vector<Bytes> frames = VideoFrames(video, options.frameBytes);
    // Taken before the stripping below, so the track entry keeps the headers whole.
    const Bytes codecPrivate = LeadingHeaders(frames[0]);
    // Bytes are dropped by count without comparing them, so options.stripped must be what the
    // frames begin with if a reader is to restore them.
    for (Bytes &frame : frames)
        frame.erase(frame.begin(), frame.begin() + static_cast<long>(std::min(options.stripped.size(), frame.size())));
    if (options.emptyFirstFrame)
        frames.insert(frames.begin(), Bytes{});
    const Bytes header = EbmlElement(
        0x1A45DFA3, Concat({Unsigned(0x4286, 1), Unsigned(0x42F7, 1), Unsigned(0x42F2, 4), Unsigned(0x42F3, 8),
                            Text(0x4282, "matroska"), Unsigned(0x4287, 4), Unsigned(0x4285, 2)}));
    const Bytes info = EbmlElement(0x1549A966, Concat({Unsigned(0x2AD7B1, 1000000), Text(0x4D80, "ravlo tests")}));
    Bytes encodings;
    // The zlib option only declares that method and takes precedence in the track entry; the
    // frames' bytes are not compressed here.
    if (!options.stripped.empty() || options.zlib) {
        const Bytes compression =
            options.zlib ? Unsigned(0x4254, 0) : Concat({Unsigned(0x4254, 3), EbmlElement(0x4255, options.stripped)});
        encodings =
            EbmlElement(0x6D80, EbmlElement(0x6240, Concat({Unsigned(0x5032, 1), EbmlElement(0x5034, compression)})));
    }
    const Bytes videoEntry = EbmlElement(0xAE, Concat({Unsigned(0xD7, 1), Unsigned(0x83, 1), Text(0x86, options.codec),
                                                       EbmlElement(0x63A2, codecPrivate), encodings}));
    const Bytes audioEntry = EbmlElement(0xAE, Concat({Unsigned(0xD7, 2), Unsigned(0x83, 2), Text(0x86, "A_MPEG/L2")}));
    const Bytes tracks = EbmlElement(0x1654AE6B, Concat({videoEntry, options.audio ? audioEntry : Bytes{}}));
    Bytes segment = Concat({info, tracks});
    if (options.seekHead) {
        const Bytes reserve = EbmlElement(0xEC, Filler(20, 0x00));
        // Positions count from the start of the segment's data, which the SeekHead itself shifts.
        // Since they take four bytes whatever their value, a SeekHead with zero positions measures
        // the final one.
        const auto seekHeadBytes =
            static_cast<uint32_t>(SeekHead({{0x1549A966, 0}, {0x1654AE6B, 0}}).size() + reserve.size());
        segment = Concat(
            {SeekHead({{0x1549A966, seekHeadBytes}, {0x1654AE6B, seekHeadBytes + static_cast<uint32_t>(info.size())}}),
             reserve, segment});
    }
    if (options.voidBytes)
        segment = Concat({segment, EbmlElement(0xEC, Filler(options.voidBytes, 0x00))});
    // Audio frames that read as a sequence header and a picture.
    const Bytes audioFrame = Concat({SequenceHeader(), PictureHeaders()});
    // Eight frames to a cluster make two laced blocks of four, or eight single ones.
    const size_t perBlock = options.lacing == NO_LACE ? 1 : 4, perCluster = 8;
    for (size_t first = 0; first < frames.size(); first += perCluster) {
        // The cluster's time at 33 ms a frame, as the scale above is 1,000,000 ns: the second
        // cluster starts at 264.
        Bytes cluster = Unsigned(0xE7, first * 33);
        for (size_t at = first; at < std::min(first + perCluster, frames.size()); at += perBlock) {
            const std::vector<Bytes> parts(
                frames.begin() + static_cast<long>(at),
                frames.begin() +
                    static_cast<long>(std::min(at + perBlock, std::min(first + perCluster, frames.size()))));
            // A lone frame left at the end, such as the ninth of nine, goes unlaced even when
            // lacing is asked for.
            const bool laced = parts.size() > 1;
            cluster = Concat({cluster, Block(1, laced ? Lace(parts, options.lacing) : parts[0],
                                             laced ? options.lacing : NO_LACE, options.blockGroups)});
            if (options.audio)
                cluster = Concat(
                    {cluster, Block(2, Lace({audioFrame, audioFrame, audioFrame}, XIPH_LACE), XIPH_LACE, false)});
        }
        // A cluster of unknown size ends where the next one begins, and such a segment runs to the
        // end of the file.
        segment = Concat({segment, options.unknownSizes ? Concat({IdBytes(0x1F43B675), UNKNOWN_SIZE, cluster})
                                                        : EbmlElement(0x1F43B675, cluster)});
    }
    return Concat({header, options.unknownSizes ? Concat({IdBytes(0x18538067), UNKNOWN_SIZE, segment})
                                                : EbmlElement(0x18538067, segment)});
}

Bytes SeedVideo()
{
    Bytes video = Concat({SequenceHeader(), OtherExtension(1)});
    for (int i = 0; i < 6; i++)
        video = Concat({video, StartCode(0x00, {0x00, static_cast<uint8_t>(i == 0 ? 0x0F : 0x17), 0xFF, 0xF8}),
                        PictureCodingExtension(i % 2 == 0, true), StartCode(0x01, Filler(40, 0x5A))});
    return video;
}

std::vector<std::pair<std::string, Bytes>> MatroskaSeeds()
{
    const Bytes video = SeedVideo();
    MatroskaOptions laced;
    laced.lacing = XIPH_LACE;
    laced.blockGroups = true;
    // Holds for this video because frames cut at start codes all begin with 00 00 01.
    laced.stripped = {0x00, 0x00, 0x01};
    MatroskaOptions unknown;
    unknown.lacing = EBML_LACE;
    unknown.unknownSizes = true;
    MatroskaOptions fixed;
    fixed.lacing = FIXED_LACE;
    // Pieces of 30 bytes ignore start codes, so headers can be split between frames; nothing is
    // stripped here, as a piece need not begin with a start code.
    fixed.frameBytes = 30;
    return {{"matroska-simple-blocks", MatroskaFile(video)},
            {"matroska-xiph-groups-header-removal", MatroskaFile(video, laced)},
            {"matroska-ebml-unknown-sizes", MatroskaFile(video, unknown)},
            {"matroska-fixed-split-headers", MatroskaFile(video, fixed)}};
}
