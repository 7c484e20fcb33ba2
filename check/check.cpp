// The format check: does the first MPEG video sequence in a file mark its
// early pictures with repeat_first_field?
#include "bitstream.h"
#include "ravlo.h"

#include <atomic>

static const uint32_t SEQUENCE_HEADER_CODE = 0x000001B3;
static const uint32_t EXTENSION_START_CODE = 0x000001B5;
static const uint32_t PICTURE_CODING_EXTENSION_ID = 8;

// At most twelve picture coding extensions are examined: the twelfth that
// decides nothing (repeat_first_field = 0, progressive_frame = 1) ends the
// check with 0.
static const int32_t MAX_EXAMINED_PICTURES = 12;

// Reads and drops the fields of the sequence header that precede the point
// where the search for the first extension begins.
static void SkipSequenceHeaderFields()
{
    GetBits(12);  // horizontal_size_value
    GetBits(12);  // vertical_size_value
    GetBits(4);   // aspect_ratio_information
    GetBits(4);   // frame_rate_code
    GetBits(18);  // bit_rate_value
    GetBits(1);   // marker_bit
}

// Reads a picture coding extension after its identifier. Returns 1 for
// repeat_first_field, 0 for an interlaced frame, -1 when it decides nothing.
static int ReadPictureCodingExtension()
{
    GetBits(4);  // f_code[0][0]
    GetBits(4);  // f_code[0][1]
    GetBits(4);  // f_code[1][0]
    GetBits(4);  // f_code[1][1]
    GetBits(2);  // intra_dc_precision
    GetBits(2);  // picture_structure
    GetBits(1);  // top_field_first
    GetBits(1);  // frame_pred_frame_dct
    GetBits(1);  // concealment_motion_vectors
    GetBits(1);  // q_scale_type
    GetBits(1);  // intra_vlc_format
    GetBits(1);  // alternate_scan
    uint32_t repeat_first_field = GetBits(1);
    if (repeat_first_field)
        return 1;
    GetBits(1);  // chroma_420_type
    uint32_t progressive_frame = GetBits(1);
    if (!progressive_frame)
        return 0;
    return -1;
}

static int CheckOpenBitstream()
{
    if (!FindStartCode(SEQUENCE_HEADER_CODE, 32))
        return -1;
    SkipSequenceHeaderFields();
    int32_t examined = 0;
    while (FindStartCode(EXTENSION_START_CODE, 32)) {
        uint32_t extension_start_code_identifier = GetBits(4);
        if (extension_start_code_identifier != PICTURE_CODING_EXTENSION_ID)
            continue;
        int decision = ReadPictureCodingExtension();
        if (decision >= 0)
            return decision;
        if (++examined == MAX_EXAMINED_PICTURES)
            return 0;
    }
    return 0;
}

// Set while a call owns the one reader.
static std::atomic<int> gCheckRunning{0};

int RAVLO_CALL CheckMpegVideoFormat(const char *path)
{
    // A call that overlaps a running one is the host's error; it gets -1 at
    // once and leaves the running call's reader alone.
    if (gCheckRunning.exchange(1, std::memory_order_acquire))
        return -1;
    int result = OpenBitstream(path) == 0 ? CheckOpenBitstream() : -1;
    // After a failed read the file's answer is unknown, whatever came before.
    if (gBitstream.readError)
        result = -1;
    CloseBitstream();
    gCheckRunning.store(0, std::memory_order_release);
    return result;
}
