// Picture conversion: frame memory to YCbCr planes in both layouts, scaling,
// the chroma filter, the temporal noise reduction and JPEG encoding of `enc_picture`s.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The encoders' working picture (`enc_picture`): planes Y (width × height), Cb and Cr
// (width/2 × height), the line bounce buffer and the JPEG output with its last length.
struct EncPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, cb, cr;
    std::vector<uint8_t> bounce;
    std::vector<uint8_t> jpeg;
    size_t jpeg_len = 0;
};
// Sizes the buffers for pictures up to max_width × max_height with a bounce buffer of
// pitch bytes; 0, or -1 when the memory is not there.
int enc_picture_init(EncPicture& p, int max_width, int max_height, int pitch);

// Copies p.height lines of p.width pixels from the frame buffer at src; pitch is the
// packed line pitch (1472 full picture, 2944 one field, 704 CIF). 0, or -1 when not copied.
int frame_copy(EncPicture& p, const uint8_t* src, int pitch);
// Scales rows of a plane to dst_width (at most 720), and a plane to dst_height.
void scale_h(const uint8_t* src, int src_width, int rows, uint8_t* dst, int dst_width);
void scale_v(const uint8_t* src, int width, int src_height, uint8_t* dst, int dst_height);
// Vertical low-pass of Cb and Cr, frame or field mode; only with the chroma-filter flag.
void chroma_vfilter(EncPicture& p, bool frame_mode);
void chroma_vfilter_set_enabled(bool on); // "prev_cfilt", set by the stream settings
// Temporal noise reduction in place with the filter state of slot 0..5.
void picture_nr(uint8_t* y, uint8_t* cb, uint8_t* cr, int width, int height, int slot);
void picture_nr_set_level(int level); // 0..3, set by the stream settings
// JPEG of the planes into p.jpeg, setting p.jpeg_len; 0, or -1 when nothing was encoded.
int jpeg_encode_422(EncPicture& p, int quality);
int jpeg_encode_420(EncPicture& p, int quality);

void convert_reset_for_test();
