// Picture conversion and JPEG; until it is built nothing is copied or encoded.
#include "picture/convert.h"

namespace {

// The one place that says whether the conversions run.
constexpr bool RUNNING = false;

} // namespace

int enc_picture_init(EncPicture& /*p*/, int /*max_width*/, int /*max_height*/, int /*pitch*/) { return RUNNING ? 0 : -1; }
int frame_copy(EncPicture& /*p*/, const uint8_t* /*src*/, int /*pitch*/) { return RUNNING ? 0 : -1; }
void scale_h(const uint8_t* /*src*/, int /*src_width*/, int /*rows*/, uint8_t* /*dst*/, int /*dst_width*/) {}
void scale_v(const uint8_t* /*src*/, int /*width*/, int /*src_height*/, uint8_t* /*dst*/, int /*dst_height*/) {}
void chroma_vfilter(EncPicture& /*p*/, bool /*frame_mode*/) {}
void chroma_vfilter_set_enabled(bool /*on*/) {}
void picture_nr(uint8_t* /*y*/, uint8_t* /*cb*/, uint8_t* /*cr*/, int /*width*/, int /*height*/, int /*slot*/) {}
void picture_nr_set_level(int /*level*/) {}

int jpeg_encode_422(EncPicture& p, int /*quality*/)
{
    p.jpeg_len = 0;
    return RUNNING ? 0 : -1;
}

int jpeg_encode_420(EncPicture& p, int /*quality*/)
{
    p.jpeg_len = 0;
    return RUNNING ? 0 : -1;
}

void convert_reset_for_test() {}
