#include "mov_file.h"

#include "matroska_file.h"

#include <algorithm>

namespace {

constexpr uint32_t AUDIO_TRACK = 1;
constexpr uint32_t VIDEO_TRACK = 2;

void Put32(Bytes &bytes, uint64_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void Put64(Bytes &bytes, uint64_t value)
{
    Put32(bytes, value >> 32);
    Put32(bytes, value & 0xFFFFFFFF);
}

Bytes Box(const std::string &type, const Bytes &payload, int size = BOX_32_BIT)
{
    Bytes box;
    const uint64_t total = payload.size() + (size == BOX_64_BIT ? 16 : 8);
    Put32(box, size == BOX_64_BIT ? 1 : size == MDAT_TO_END ? 0 : total);
    box.insert(box.end(), type.begin(), type.end());
    if (size == BOX_64_BIT)
        Put64(box, total);
    return Concat({box, payload});
}

// A full box: version 0 and flags, then its fields.
Bytes FullBox(const std::string &type, uint32_t flags, const std::vector<uint32_t> &fields)
{
    Bytes payload;
    Put32(payload, flags);
    for (uint32_t field : fields)
        Put32(payload, field);
    return Box(type, payload);
}

// PCM that reads as a sequence header and pictures.
Bytes AudioChunk()
{
    return Concat({SequenceHeader(), PictureHeaders(), Filler(20, 0x00)});
}

Bytes Esds(int objectType)
{
    // ES_Descriptor (ES_ID 1, no flags) and DecoderConfigDescriptor, their
    // lengths in four bytes as ffmpeg writes them.
    Bytes config = {0x04, 0x80, 0x80, 0x80, 13, static_cast<uint8_t>(objectType), 0x11};
    config.resize(config.size() + 11);
    Bytes es = Concat({{0x03, 0x80, 0x80, 0x80, static_cast<uint8_t>(3 + config.size() + 3), 0x00, 0x01, 0x00},
                       config,
                       {0x06, 0x01, 0x02}});
    return Box("esds", Concat({Bytes(4, 0x00), es}));
}

Bytes SampleEntry(const std::string &format, const Bytes &fields, const Bytes &boxes = {})
{
    Bytes entry(6, 0x00);
    entry.insert(entry.end(), {0x00, 0x01});
    return Box(format, Concat({entry, fields, boxes}));
}

struct Track {
    uint32_t id;
    Bytes entry;
    std::vector<uint32_t> sizes;  // one each; empty with constantSize
    uint32_t constantSize;
    uint32_t samples;
    std::vector<std::pair<uint32_t, uint32_t>> chunkRuns;  // stsc: first chunk, samples per chunk
    std::vector<uint64_t> chunkOffsets;
};

Bytes Trak(const Track &track, bool co64)
{
    Bytes tkhd(4, 0x00);
    Put32(tkhd, 0);
    Put32(tkhd, 0);
    Put32(tkhd, track.id);
    tkhd.resize(84, 0x00);
    Bytes stsd;
    Put32(stsd, 0);
    Put32(stsd, 1);
    Bytes stsz;
    Put32(stsz, 0);
    Put32(stsz, track.constantSize);
    Put32(stsz, track.samples);
    for (uint32_t size : track.sizes)
        Put32(stsz, size);
    Bytes stsc;
    Put32(stsc, 0);
    Put32(stsc, static_cast<uint32_t>(track.chunkRuns.size()));
    for (const auto &[first, samples] : track.chunkRuns) {
        Put32(stsc, first);
        Put32(stsc, samples);
        Put32(stsc, 1);
    }
    Bytes offsets;
    Put32(offsets, 0);
    Put32(offsets, static_cast<uint32_t>(track.chunkOffsets.size()));
    for (uint64_t offset : track.chunkOffsets)
        co64 ? Put64(offsets, offset) : Put32(offsets, offset);
    const Bytes stbl = Concat({Box("stsd", Concat({stsd, track.entry})), FullBox("stts", 0, {1, track.samples, 1}),
                               Box("stsc", stsc), Box("stsz", stsz), Box(co64 ? "co64" : "stco", offsets)});
    return Box("trak", Concat({Box("tkhd", tkhd), Box("mdia", Box("minf", Box("stbl", stbl)))}));
}

Bytes VideoEntry(const MovOptions &options)
{
    Bytes fields(70, 0x00);
    fields[16] = 0x01;  // width 352, height 480
    fields[17] = 0x60;
    fields[18] = 0x01;
    fields[19] = 0xE0;
    return SampleEntry(options.format, fields, options.objectType >= 0 ? Esds(options.objectType) : Bytes{});
}

Bytes AudioEntry()
{
    return SampleEntry("sowt", Bytes(20, 0x00));
}

Bytes Moov(const std::vector<Track> &tracks, const MovOptions &options, const Bytes &more = {})
{
    Bytes moov = FullBox("mvhd", 0, std::vector<uint32_t>(24, 0));
    for (const Track &track : tracks)
        moov = Concat({moov, Trak(track, options.co64)});
    if (options.moovPadding)
        moov = Concat({moov, Box("free", Bytes(options.moovPadding, 0x00))});
    return Box("moov", Concat({moov, more}), options.boxSize == BOX_64_BIT ? BOX_64_BIT : BOX_32_BIT);
}

// Chunks of samplesPerChunk video samples, the first of one, each followed
// by an audio chunk: the mdat's payload, its tracks' tables with offsets
// from base.
Bytes Chunks(const std::vector<Bytes> &frames, const MovOptions &options, uint64_t base, Track &video, Track &audio)
{
    Bytes payload;
    const Bytes pcm = AudioChunk();
    uint32_t chunk = 0;
    for (size_t at = 0; at < frames.size(); chunk++) {
        const size_t count = std::min<size_t>(chunk == 0 ? 1 : options.samplesPerChunk, frames.size() - at);
        if (video.chunkRuns.empty() || video.chunkRuns.back().second != count)
            video.chunkRuns.emplace_back(chunk + 1, static_cast<uint32_t>(count));
        video.chunkOffsets.push_back(base + payload.size());
        for (size_t i = 0; i < count; i++, at++) {
            video.sizes.push_back(static_cast<uint32_t>(frames[at].size()));
            payload = Concat({payload, frames[at]});
        }
        audio.chunkOffsets.push_back(base + payload.size());
        payload = Concat({payload, pcm});
    }
    video.samples = static_cast<uint32_t>(frames.size());
    audio.chunkRuns = {{1, static_cast<uint32_t>(pcm.size())}};
    audio.samples = static_cast<uint32_t>(pcm.size() * chunk);
    return payload;
}

// A moof for some samples of each track, and its mdat: the audio's first,
// its data by a base offset; the video's by the moof's start, its run's
// entries with durations too.
Bytes Fragment(uint32_t sequence, const std::vector<Bytes> &frames, uint64_t moofStart)
{
    const Bytes pcm = AudioChunk();
    Bytes videoData;
    for (const Bytes &frame : frames)
        videoData = Concat({videoData, frame});
    const auto moofWith = [&](uint64_t dataStart) {
        Bytes audioTfhd;
        Put32(audioTfhd, 0x000001 | 0x000010);
        Put32(audioTfhd, AUDIO_TRACK);
        Put64(audioTfhd, dataStart);
        Put32(audioTfhd, 1);
        const Bytes audioTraf =
            Box("traf", Concat({Box("tfhd", audioTfhd), FullBox("trun", 0, {static_cast<uint32_t>(pcm.size())})}));
        Bytes trun;
        Put32(trun, 0x000001 | 0x000100 | 0x000200);
        Put32(trun, static_cast<uint32_t>(frames.size()));
        Put32(trun, static_cast<uint32_t>(dataStart + pcm.size() - moofStart));
        for (const Bytes &frame : frames) {
            Put32(trun, 1001);
            Put32(trun, static_cast<uint32_t>(frame.size()));
        }
        const Bytes videoTraf = Box("traf", Concat({FullBox("tfhd", 0x020000, {VIDEO_TRACK}), Box("trun", trun)}));
        return Box("moof", Concat({FullBox("mfhd", 0, {sequence}), audioTraf, videoTraf}));
    };
    const Bytes sized = moofWith(0);
    const uint64_t dataStart = moofStart + sized.size() + 8;
    return Concat({moofWith(dataStart), Box("mdat", Concat({pcm, videoData}))});
}

}  // namespace

Bytes MovFile(const Bytes &video, const MovOptions &options)
{
    const std::vector<Bytes> frames = VideoFrames(video);
    Bytes head = Box("ftyp", Bytes{'q', 't', ' ', ' ', 0, 0, 0, 0, 'q', 't', ' ', ' '});
    if (options.leadingFree)
        head = Concat({head, Box("free", Bytes(options.leadingFree, 0x00))});
    Track audio{AUDIO_TRACK, AudioEntry(), {}, 1, 0, {}, {}};
    Track videoTrack{VIDEO_TRACK, VideoEntry(options), {}, 0, 0, {}, {}};
    if (options.fragmented) {
        Bytes trex;
        for (uint32_t id : {AUDIO_TRACK, VIDEO_TRACK})
            trex = Concat({trex, FullBox("trex", 0, {id, 1, 0, 0, 0})});
        Bytes file = Concat({head, Moov({audio, videoTrack}, options, Box("mvex", trex))});
        for (size_t at = 0, sequence = 1; at < frames.size(); sequence++) {
            const size_t count = std::min<size_t>(options.samplesPerChunk, frames.size() - at);
            const std::vector<Bytes> some(frames.begin() + static_cast<long>(at),
                                          frames.begin() + static_cast<long>(at + count));
            file = Concat({file, Fragment(static_cast<uint32_t>(sequence), some, file.size())});
            at += count;
        }
        return file;
    }
    const int mdatSize = options.boxSize;
    const uint64_t mdatHeader = mdatSize == BOX_64_BIT ? 16 : 8;
    // The moov's size does not depend on the offsets it holds.
    Track sizedVideo = videoTrack, sizedAudio = audio;
    Chunks(frames, options, 0, sizedVideo, sizedAudio);
    const uint64_t moovBytes = options.moovFirst ? Moov({sizedAudio, sizedVideo}, options).size() : 0;
    const Bytes payload = Chunks(frames, options, head.size() + moovBytes + mdatHeader, videoTrack, audio);
    const Bytes mdat = Box("mdat", payload, mdatSize);
    const Bytes moov = Moov({audio, videoTrack}, options);
    return options.moovFirst ? Concat({head, moov, mdat}) : Concat({head, mdat, moov});
}

std::vector<std::pair<std::string, Bytes>> MovSeeds()
{
    const Bytes video = SeedVideo();
    MovOptions first;
    first.moovFirst = true;
    first.boxSize = MDAT_TO_END;
    first.co64 = true;
    MovOptions large;
    large.boxSize = BOX_64_BIT;
    large.format = "mp4v";
    large.objectType = 0x61;
    MovOptions fragmented;
    fragmented.fragmented = true;
    fragmented.samplesPerChunk = 2;
    return {{"mov-moov-last", MovFile(video)},
            {"mov-moov-first-co64-to-end", MovFile(video, first)},
            {"mov-64-bit-mp4v", MovFile(video, large)},
            {"mov-fragmented", MovFile(video, fragmented)}};
}
