/*
 * Builds QuickTime files in memory from the pictures of an MPEG video stream and PCM that looks
 * like more of it. Boxes are made from the inside out: the payload is filled first and Box puts
 * its size and type in front, so no size is patched afterwards. Sample positions can't be known
 * that way, so both layouts work in two passes: a plain file lays its chunks out once to size a
 * moov that may precede them, and a fragment builds its moof once just to learn its length. In a
 * plain file the Track records carry the sample tables from Chunks to Moov; in a fragmented one
 * they stay empty and the moofs describe the samples.
 */
#include "mov_file.h"

#include "matroska_file.h"

#include <algorithm>

namespace {

// Moov tells the video's track by its ID and hands the options to that one only; the fragments
// name their tracks by the same IDs.
constexpr uint32_t AUDIO_TRACK = 1;
constexpr uint32_t VIDEO_TRACK = 2;

// Big-endian, the low 32 bits only: the cast drops whatever lies above, so a 64-bit size or offset
// may be passed but has to fit.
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

// The size counts the header too: a payload of 20 bytes gives 28, or 36 in the 64-bit form, where
// the first field holds 1 and the real size follows the type. MDAT_TO_END writes 0, which means
// that the box runs to the end of the file, so only the last box can have it.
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
    // The version is this word's top byte, so it stays 0 as long as the flags fit in 24 bits.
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
    // These 11 zero bytes, the object type and the 0x11 make up the 13 that the descriptor's
    // length byte announces.
    config.resize(config.size() + 11);
    // The outer length is 3 bytes of ES_ID and flags, the 18 of config with its tag and length,
    // and the 3 of the closing descriptor: 24.
    Bytes es = Concat({{0x03, 0x80, 0x80, 0x80, static_cast<uint8_t>(3 + config.size() + 3), 0x00, 0x01, 0x00},
                       config,
                       {0x06, 0x01, 0x02}});
    return Box("esds", Concat({Bytes(4, 0x00), es}));
}

Bytes SampleEntry(const std::string &format, const Bytes &fields, const Bytes &boxes = {})
{
    // Six reserved bytes and a data reference index of 1 begin a sample entry of either kind.
    Bytes entry(6, 0x00);
    entry.insert(entry.end(), {0x00, 0x01});
    return Box(format, Concat({entry, fields, boxes}));
}

struct Track {
    uint32_t id;
    Bytes entry;
    std::vector<uint32_t> sizes;  // one each; empty with constantSize
    // Nonzero for the audio, whose samples are one byte each; the stsz then has no list of sizes
    // after its count.
    uint32_t constantSize;
    uint32_t samples;
    std::vector<std::pair<uint32_t, uint32_t>> chunkRuns;  // stsc: first chunk, samples per chunk
    std::vector<uint64_t> chunkOffsets;
};

// A table of runs of equal values, as stts and ctts are: count, value.
template <typename Value> Bytes SampleRuns(const std::vector<Value> &values)
{
    // {1001, 1001, 2002} becomes the runs (2, 1001) and (1, 2002); no values give a table whose
    // count is 0.
    std::vector<std::pair<uint32_t, Value>> runs;
    for (Value value : values)
        if (!runs.empty() && runs.back().second == value)
            runs.back().first++;
        else
            runs.emplace_back(1, value);
    Bytes table;
    Put32(table, runs.size());
    for (const auto &[count, value] : runs) {
        Put32(table, count);
        // A negative composition offset keeps its two's complement bits, which a ctts of version 1
        // reads back as signed.
        Put32(table, static_cast<uint32_t>(value));
    }
    return table;
}

// The video's stts and ctts as options say (in a moov of fragments, of no
// samples, none of theirs); the audio's stts.
Bytes TimeTables(const Track &track, const MovOptions *times)
{
    // False in the moov of a fragmented file, where the track has no samples: the stts is then a
    // single run of 0 samples, and the real times go into the fragments.
    const bool timed = times && track.samples != 0;
    Bytes tables;
    if (!times || times->stts)
        tables = timed && !times->durations.empty()
                     ? Box("stts", Concat({Bytes(4, 0x00), SampleRuns(times->durations)}))
                     : FullBox("stts", 0, {1, track.samples, 1});
    if (timed && !times->compositionOffsets.empty()) {
        const Bytes versionAndFlags = {static_cast<uint8_t>(times->timesVersion), 0, 0, 0};
        tables = Concat({tables, Box("ctts", Concat({versionAndFlags, SampleRuns(times->compositionOffsets)}))});
    }
    return tables;
}

// An mdhd of version 0: its times, timescale, duration and language.
Bytes Mdhd(uint32_t timescale)
{
    return FullBox("mdhd", 0, {0, 0, timescale, 0, 0});
}

// times: the video's options, null for the audio.
Bytes Trak(const Track &track, bool co64, const MovOptions *times)
{
    // Version and flags, two zero times, then the track ID at byte 12; zeros fill the rest of the
    // 84 bytes of a version 0 tkhd.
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
    // A run holds from its first chunk up to the first chunk of the next run; the third field is
    // the sample description, of which the stsd has just one.
    for (const auto &[first, samples] : track.chunkRuns) {
        Put32(stsc, first);
        Put32(stsc, samples);
        Put32(stsc, 1);
    }
    Bytes offsets;
    Put32(offsets, 0);
    Put32(offsets, static_cast<uint32_t>(track.chunkOffsets.size()));
    // The width written here has to agree with the box type chosen below, co64 or stco.
    for (uint64_t offset : track.chunkOffsets)
        co64 ? Put64(offsets, offset) : Put32(offsets, offset);
    const Bytes stbl = Concat({Box("stsd", Concat({stsd, track.entry})), TimeTables(track, times), Box("stsc", stsc),
                               Box("stsz", stsz), Box(co64 ? "co64" : "stco", offsets)});
    // An empty mdhd adds no bytes to the mdia, so a timescale of 0 leaves the box out.
    const Bytes mdhd = times && times->timescale ? Mdhd(times->timescale) : Bytes{};
    return Box("trak", Concat({Box("tkhd", tkhd), Box("mdia", Concat({mdhd, Box("minf", Box("stbl", stbl))}))}));
}

Bytes VideoEntry(const MovOptions &options)
{
    // The fixed part of a video sample entry after the 8 bytes that SampleEntry writes; the width
    // stands 16 bytes into it.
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
    // With version and flags, 24 zero fields make the 100 bytes of a version 0 mvhd.
    Bytes moov = FullBox("mvhd", 0, std::vector<uint32_t>(24, 0));
    for (const Track &track : tracks)
        moov = Concat({moov, Trak(track, options.co64, track.id == VIDEO_TRACK ? &options : nullptr)});
    if (options.moovPadding)
        moov = Concat({moov, Box("free", Bytes(options.moovPadding, 0x00))});
    // MDAT_TO_END concerns the mdat alone, so the moov then keeps a 32-bit size.
    return Box("moov", Concat({moov, more}), options.boxSize == BOX_64_BIT ? BOX_64_BIT : BOX_32_BIT);
}

// Chunks of samplesPerChunk video samples, the first of one, each followed
// by an audio chunk: the mdat's payload, its tracks' tables with offsets
// from base.
Bytes Chunks(const std::vector<Bytes> &frames, const MovOptions &options, uint64_t base, Track &video, Track &audio)
{
    // The tables of video and audio are appended to, so each call needs tracks that are still
    // empty.
    Bytes payload;
    const Bytes pcm = AudioChunk();
    uint32_t chunk = 0;
    for (size_t at = 0; at < frames.size(); chunk++) {
        // samplesPerChunk has to be at least 1: with a count of 0, at would not advance and the
        // loop would not end.
        const size_t count = std::min<size_t>(chunk == 0 ? 1 : options.samplesPerChunk, frames.size() - at);
        // A run is added only where the count changes. Eight frames at three a chunk make chunks
        // of 1, 3, 3 and 1, and so the runs (1, 1), (2, 3) and (4, 1).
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
    // A PCM sample is one byte, so a chunk has as many samples as bytes, and one run covers all
    // the chunks.
    audio.chunkRuns = {{1, static_cast<uint32_t>(pcm.size())}};
    audio.samples = static_cast<uint32_t>(pcm.size() * chunk);
    return payload;
}

// The decode duration of the video's sample at, as options give it.
uint32_t Duration(const MovOptions &options, size_t at)
{
    // A default in the tfhd or trex serves all samples, so the first entry is taken whatever at
    // is. In the runs, durations needs an entry for every sample.
    return options.durations.empty() ? 1001 : options.durations[options.durationsIn ? 0 : at];
}

// A moof for some samples of each track, and its mdat: the audio's first,
// its data by a base offset; the video's by the moof's start, its run's
// entries with sizes, durations and composition offsets as options say.
// first: the index of the first of frames in the track.
Bytes Fragment(uint32_t sequence, const std::vector<Bytes> &frames, uint64_t moofStart, const MovOptions &options,
               size_t first)
{
    const Bytes pcm = AudioChunk();
    Bytes videoData;
    for (const Bytes &frame : frames)
        videoData = Concat({videoData, frame});
    // Called twice. dataStart, the file offset of the mdat's payload, goes into fields of fixed
    // width, so it does not change the moof's length.
    const auto moofWith = [&](uint64_t dataStart) {
        Bytes audioTfhd;
        // The flags announce a base data offset and a default sample size. The run can then do
        // without a data offset and sizes: its samples are one byte each from dataStart on.
        Put32(audioTfhd, 0x000001 | 0x000010);
        Put32(audioTfhd, AUDIO_TRACK);
        Put64(audioTfhd, dataStart);
        Put32(audioTfhd, 1);
        const Bytes audioTraf =
            Box("traf", Concat({Box("tfhd", audioTfhd), FullBox("trun", 0, {static_cast<uint32_t>(pcm.size())})}));
        const bool durations = options.durationsIn == DURATIONS_IN_RUNS;
        const bool offsets = !options.compositionOffsets.empty();
        Bytes trun;
        // The flags must match the fields written below: a data offset and sizes in any case,
        // durations and composition offsets if asked for. A reader takes the entries' width from
        // them.
        Put32(trun, static_cast<uint32_t>(options.timesVersion) << 24 | 0x000001 | 0x000200 |
                        (durations ? 0x000100 : 0) | (offsets ? 0x000800 : 0));
        Put32(trun, static_cast<uint32_t>(frames.size()));
        // Relative to the moof's start, and past the PCM, which lies first in the mdat. In the
        // sizing pass this wraps round, but that moof is only measured.
        Put32(trun, static_cast<uint32_t>(dataStart + pcm.size() - moofStart));
        // The sum of the durations of all samples before this fragment: with the default 1001 and
        // two samples a fragment, the third one starts at baseDecodeTime + 4004.
        uint64_t decodeTime = options.baseDecodeTime;
        for (size_t at = 0; at < first; at++)
            decodeTime += Duration(options, at);
        for (size_t at = 0; at < frames.size(); at++) {
            if (durations)
                Put32(trun, Duration(options, first + at));
            Put32(trun, static_cast<uint32_t>(frames[at].size()));
            if (offsets)
                Put32(trun, static_cast<uint32_t>(options.compositionOffsets[first + at]));
        }
        // The 0x02 sets the flag that makes the moof's start the base of data offsets, on which
        // the run's offset relies; 0x08 announces a default duration.
        Bytes tfhd = {0, 0x02, 0, static_cast<uint8_t>(options.durationsIn == DURATIONS_IN_TFHD ? 0x08 : 0)};
        Put32(tfhd, VIDEO_TRACK);
        if (options.durationsIn == DURATIONS_IN_TFHD)
            Put32(tfhd, Duration(options, 0));
        Bytes tfdt = {1, 0, 0, 0};
        Put64(tfdt, decodeTime);
        const Bytes videoTraf =
            Box("traf", Concat({Box("tfhd", tfhd), options.tfdt ? Box("tfdt", tfdt) : Bytes{}, Box("trun", trun)}));
        return Box("moof", Concat({FullBox("mfhd", 0, {sequence}), audioTraf, videoTraf}));
    };
    // Built with a placeholder offset for its size alone; the 8 added below is the header of the
    // mdat.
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
        for (uint32_t id : {AUDIO_TRACK, VIDEO_TRACK}) {
            const bool duration = id == VIDEO_TRACK && options.durationsIn == DURATIONS_IN_TREX;
            // The fields are the track ID, sample description 1, and the default duration, size
            // and flags.
            trex = Concat({trex, FullBox("trex", 0, {id, 1, duration ? Duration(options, 0) : 0, 0, 0})});
        }
        Bytes file = Concat({head, Moov({audio, videoTrack}, options, Box("mvex", trex))});
        for (size_t at = 0, sequence = 1; at < frames.size(); sequence++) {
            const size_t count = std::min<size_t>(options.samplesPerChunk, frames.size() - at);
            const std::vector<Bytes> some(frames.begin() + static_cast<long>(at),
                                          frames.begin() + static_cast<long>(at + count));
            // file.size() is taken before the fragment is appended, so it is the offset at which
            // its moof will start.
            file = Concat({file, Fragment(static_cast<uint32_t>(sequence), some, file.size(), options, at)});
            at += count;
        }
        return file;
    }
    const int mdatSize = options.boxSize;
    const uint64_t mdatHeader = mdatSize == BOX_64_BIT ? 16 : 8;
    // The moov's size does not depend on the offsets it holds.
    Track sizedVideo = videoTrack, sizedAudio = audio;
    // Fills copies, since the second call to Chunks has to start from empty tables again.
    Chunks(frames, options, 0, sizedVideo, sizedAudio);
    // A moov that comes last moves no chunk, so it counts as 0 here.
    const uint64_t moovBytes = options.moovFirst ? Moov({sizedAudio, sizedVideo}, options).size() : 0;
    const Bytes payload = Chunks(frames, options, head.size() + moovBytes + mdatHeader, videoTrack, audio);
    const Bytes mdat = Box("mdat", payload, mdatSize);
    const Bytes moov = Moov({audio, videoTrack}, options);
    // MDAT_TO_END needs moovFirst: after an mdat of size 0, the moov would be read as part of its
    // data.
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
    first.timescale = 90000;
    MovOptions fragmented;
    fragmented.fragmented = true;
    fragmented.samplesPerChunk = 2;
    fragmented.timescale = 30000;
    fragmented.tfdt = true;
    return {{"mov-moov-last", MovFile(video)},
            {"mov-moov-first-co64-to-end", MovFile(video, first)},
            {"mov-64-bit-mp4v", MovFile(video, large)},
            {"mov-fragmented", MovFile(video, fragmented)}};
}
