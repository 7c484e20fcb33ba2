#include "transport_file.h"

#include <algorithm>

namespace {

constexpr size_t PAYLOAD_BYTES = 184;

// One packet of PID 0x100: a full payload, or a shorter one after an
// adaptation field of stuffing.
Bytes VideoPacket(bool unitStart, int continuity, const Bytes &payload)
{
    Bytes packet = {0x47, static_cast<uint8_t>(unitStart ? 0x41 : 0x01), 0x00, static_cast<uint8_t>(0x10 | continuity)};
    const size_t room = PAYLOAD_BYTES - payload.size();
    if (room > 0) {
        packet[3] |= 0x20;
        packet.push_back(static_cast<uint8_t>(room - 1));
        if (room > 1) {
            packet.push_back(0x00);  // no flags
            packet.resize(packet.size() + room - 2, 0xFF);
        }
    }
    return Concat({packet, payload});
}

// The video in one PES packet without a time stamp, cut into packets.
Bytes VideoPackets(const Bytes &video)
{
    const Bytes pes = Concat({{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00}, video});
    Bytes stream;
    for (size_t at = 0; at < pes.size(); at += PAYLOAD_BYTES) {
        const Bytes payload(pes.begin() + static_cast<long>(at),
                            pes.begin() + static_cast<long>(std::min(pes.size(), at + PAYLOAD_BYTES)));
        stream = Concat({stream, VideoPacket(at == 0, static_cast<int>(at / PAYLOAD_BYTES % 16), payload)});
    }
    return stream;
}

// Bytes of the slices' filler at the end of some packets made 00, 00 00 and
// 00 00 01: a code that only looks begun, the next packet's filler after it.
void EndPacketsLikeCodes(Bytes &stream)
{
    const std::pair<size_t, Bytes> ends[] = {{4, {0x00}}, {5, {0x00, 0x00}}, {7, {0x00, 0x00, 0x01}}, {9, {0x00}}};
    for (const auto &[packet, end] : ends) {
        const size_t at = (packet + 1) * 188 - end.size();
        const auto first = stream.begin() + static_cast<long>(at);
        const bool filler =
            std::all_of(first, first + static_cast<long>(end.size()), [](uint8_t byte) { return byte == 0x5A; });
        // The next packet's first payload byte ends no code.
        if (filler && at + 188 < stream.size() && stream[at + end.size() + 4] == 0x5A)
            std::copy(end.begin(), end.end(), first);
    }
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> TransportSeeds()
{
    const Bytes picture =
        Concat({PictureHeaders(), PictureCodingExtension(true, true), StartCode(0x01, Filler(600, 0x5A))});
    const Bytes video = Concat({SequenceHeader(), OtherExtension(1), picture, picture, picture});
    // The first picture's code from video[codeAt]; the PES header's 9 bytes
    // come first, so the code's first byte is payload byte 9 + codeAt.
    size_t codeAt = 0;
    while (!(video[codeAt] == 0 && video[codeAt + 1] == 0 && video[codeAt + 2] == 1 && video[codeAt + 3] == 0))
        codeAt++;
    std::vector<std::pair<std::string, Bytes>> seeds;
    for (const size_t before : {3, 2, 1}) {
        // Filler so that `before` of the code's bytes end the second packet,
        // both it and the third passed by their headers.
        const size_t shift = (2 * PAYLOAD_BYTES - before - 9 - codeAt % PAYLOAD_BYTES) % PAYLOAD_BYTES + PAYLOAD_BYTES;
        Bytes stream = VideoPackets(Concat({Filler(shift, 0x5A), video}));
        EndPacketsLikeCodes(stream);
        seeds.emplace_back("ts-code-split-" + std::to_string(before) + "-" + std::to_string(4 - before), stream);
    }
    return seeds;
}
