// MPEG video's start codes, and the header fields that the check and the
// survey both read, one named field a line as ISO/IEC 13818-2 gives them. The
// check reads them through the core's reader, the survey from header bytes
// it has collected: each passes its own readBits (count -> value).
#ifndef RAVLO_VIDEO_SYNTAX_H
#define RAVLO_VIDEO_SYNTAX_H

#include <cstdint>

constexpr uint32_t PICTURE_START_CODE = 0x00000100;
constexpr uint32_t SEQUENCE_HEADER_CODE = 0x000001B3;
constexpr uint32_t EXTENSION_START_CODE = 0x000001B5;
constexpr uint32_t SEQUENCE_EXTENSION_ID = 1;
constexpr uint32_t PICTURE_CODING_EXTENSION_ID = 8;
constexpr uint32_t FRAME_PICTURE = 3;  // picture_structure

// The start code's last byte, as the bytes after 00 00 01 hold it.
constexpr uint8_t CodeByte(uint32_t code)
{
    return static_cast<uint8_t>(code & 0xFF);
}

// The sequence header's fields before the point where its optional parts
// begin, after its start code.
struct SequenceHeaderFields {
    uint32_t horizontal_size_value;
    uint32_t vertical_size_value;
    uint32_t aspect_ratio_information;
    uint32_t frame_rate_code;
    uint32_t bit_rate_value;
    uint32_t marker_bit;
};

template <typename ReadBits> void ReadSequenceHeaderFields(ReadBits readBits, SequenceHeaderFields &fields)
{
    fields.horizontal_size_value = readBits(12);
    fields.vertical_size_value = readBits(12);
    fields.aspect_ratio_information = readBits(4);
    fields.frame_rate_code = readBits(4);
    fields.bit_rate_value = readBits(18);
    fields.marker_bit = readBits(1);
}

// A picture coding extension's flags, after its identifier. The check decides
// on repeat_first_field before it reads on, so they are read in two parts.
struct PictureCodingFlags {
    uint32_t picture_structure;
    uint32_t top_field_first;
    uint32_t repeat_first_field;
    uint32_t progressive_frame;
};

template <typename ReadBits> void ReadPictureCodingFlagsToRepeat(ReadBits readBits, PictureCodingFlags &flags)
{
    readBits(4);  // f_code[0][0]
    readBits(4);  // f_code[0][1]
    readBits(4);  // f_code[1][0]
    readBits(4);  // f_code[1][1]
    readBits(2);  // intra_dc_precision
    flags.picture_structure = readBits(2);
    flags.top_field_first = readBits(1);
    readBits(1);  // frame_pred_frame_dct
    readBits(1);  // concealment_motion_vectors
    readBits(1);  // q_scale_type
    readBits(1);  // intra_vlc_format
    readBits(1);  // alternate_scan
    flags.repeat_first_field = readBits(1);
}

template <typename ReadBits> void ReadProgressiveFrame(ReadBits readBits, PictureCodingFlags &flags)
{
    readBits(1);  // chroma_420_type
    flags.progressive_frame = readBits(1);
}

// A sequence extension's fields after its identifier, as far as the frame
// rate's extension.
struct SequenceExtensionFields {
    uint32_t profile_and_level_indication;
    uint32_t progressive_sequence;
    uint32_t chroma_format;
    uint32_t horizontal_size_extension;
    uint32_t vertical_size_extension;
    uint32_t bit_rate_extension;
    uint32_t frame_rate_extension_n;
    uint32_t frame_rate_extension_d;
};

template <typename ReadBits> void ReadSequenceExtensionFields(ReadBits readBits, SequenceExtensionFields &fields)
{
    fields.profile_and_level_indication = readBits(8);
    fields.progressive_sequence = readBits(1);
    fields.chroma_format = readBits(2);
    fields.horizontal_size_extension = readBits(2);
    fields.vertical_size_extension = readBits(2);
    fields.bit_rate_extension = readBits(12);
    readBits(1);  // marker_bit
    readBits(8);  // vbv_buffer_size_extension
    readBits(1);  // low_delay
    fields.frame_rate_extension_n = readBits(2);
    fields.frame_rate_extension_d = readBits(5);
}

#endif
