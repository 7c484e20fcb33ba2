/*
 * Builds AVI files in memory from the inside out: chunks are wrapped in lists, lists in RIFF
 * forms, and each wrapper takes its size from bytes already complete, so nothing is patched
 * afterwards. The video is cut into frames, the header list describes one video and one audio
 * stream, and the movi list interleaves their chunks. The audioFirst option has to steer the
 * header order and the chunk IDs alike, since a chunk belongs to a stream by its number in that
 * order.
 */
#include "avi_file.h"

#include "matroska_file.h"

#include <algorithm>

namespace {

Bytes Code(const std::string &code)
{
    return Bytes(code.begin(), code.end());
}

// Bits above the low 32 are dropped; 352 (0x160) becomes 60 01 00 00.
Bytes LittleEndian32(size_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// The type is part of the chunk's data, so the size written counts its four bytes too.
Bytes RiffList(const std::string &id, const std::string &type, const Bytes &chunks)
{
    return RiffChunk(id, Concat({Code(type), chunks}));
}

// Audio samples and index entries that read as a sequence header and a
// picture, odd in size.
Bytes Decoy()
{
    return Concat({SequenceHeader(), PictureHeaders(), Bytes{0x00}});
}

Bytes StreamList(const std::string &type, const std::string &handler, const Bytes &format)
{
    return RiffList(
        "LIST", "strl",
        Concat({RiffChunk("strh", Concat({Code(type), Code(handler), Bytes(48, 0x00)})), RiffChunk("strf", format)}));
}

// The movi list of frames [from, to), each frame's audio after it.
Bytes MovieList(const std::vector<Bytes> &frames, size_t from, size_t to, const AviOptions &options)
{
    const std::string video = options.audioFirst ? "01dc" : "00dc", audio = options.audioFirst ? "00wb" : "01wb";
    Bytes chunks;
    for (size_t i = from; i < to; i++) {
        // Each chunk is padded on its own, so the next ID starts at an even offset.
        const Bytes pair = Concat({RiffChunk(video, frames[i]), RiffChunk(audio, Decoy())});
        chunks = Concat({chunks, options.recLists ? RiffList("LIST", "rec ", pair) : pair});
        // The index counts from the start of the video, not of this list: frame 0 is followed by
        // 12 bytes of junk, frame 3 by 7 and a pad byte.
        if (options.junk && i % 3 == 0)
            chunks = Concat({chunks, RiffChunk("JUNK", Filler(i % 2 ? 7 : 12, 0x00))});
    }
    return RiffList("LIST", "movi", Concat({chunks, RiffChunk(video == "00dc" ? "ix00" : "ix01", Decoy())}));
}

}  // namespace

Bytes RiffChunk(const std::string &id, const Bytes &data)
{
    // The size field leaves the pad byte out: 5 bytes of data give a size of 5 and a chunk of 14
    // bytes.
    return Concat({Code(id), LittleEndian32(data.size()), data, data.size() % 2 ? Bytes{0x00} : Bytes{}});
}

Bytes AviFile(const Bytes &video, const AviOptions &options)
{
    const std::vector<Bytes> frames = VideoFrames(video, options.frameBytes);
    // A BITMAPINFOHEADER: its size, width, height, planes, bit count,
    // compression and the rest; a PCM WAVEFORMATEX, 48 kHz stereo.
    const Bytes bitmap = Concat({LittleEndian32(40),
                                 LittleEndian32(352),
                                 LittleEndian32(480),
                                 {0x01, 0x00, 0x18, 0x00},
                                 Code(options.compression),
                                 Bytes(20, 0x00)});
    const Bytes wave =
        Concat({{0x01, 0x00, 0x02, 0x00}, LittleEndian32(48000), LittleEndian32(192000), {0x04, 0x00, 0x10, 0x00}});
    const Bytes videoList = StreamList("vids", options.handler, bitmap);
    // Built by count, as a literal of NULs would convert to an empty string and shorten strh by
    // four bytes.
    const Bytes audioList = StreamList("auds", std::string(4, '\0'), wave);
    const Bytes header =
        RiffList("LIST", "hdrl",
                 Concat({RiffChunk("avih", Bytes(56, 0x00)), options.audioFirst ? audioList : videoList,
                         options.audioFirst ? videoList : audioList}));
    // Clamped, so that a start past the last frame leaves them all in the first RIFF and adds no
    // AVIX.
    const size_t split = options.extendedFrom ? std::min(options.extendedFrom, frames.size()) : frames.size();
    const Bytes first = RiffList("RIFF", "AVI ",
                                 Concat({header, options.junk ? RiffChunk("JUNK", Filler(101, 0x00)) : Bytes{},
                                         MovieList(frames, 0, split, options), RiffChunk("idx1", Decoy())}));
    if (split == frames.size())
        return first;
    return Concat({first, RiffList("RIFF", "AVIX", MovieList(frames, split, frames.size(), options))});
}

std::vector<std::pair<std::string, Bytes>> AviSeeds()
{
    Bytes video = Concat({SequenceHeader(), OtherExtension(1)});
    for (int i = 0; i < 6; i++)
        video = Concat({video, PictureHeaders(), PictureCodingExtension(i % 2 == 0, true)});
    AviOptions extended;
    extended.extendedFrom = 3;
    extended.junk = true;
    AviOptions lists;
    lists.recLists = true;
    lists.audioFirst = true;
    lists.frameBytes = 33;
    return {{"avi-plain", AviFile(video)},
            {"avi-avix-junk", AviFile(video, extended)},
            {"avi-rec-lists-odd-chunks", AviFile(video, lists)}};
}
