// Picture conversion: frame memory to YCbCr planes in both layouts, scaling,
// the chroma filter, the temporal noise reduction and JPEG encoding of `enc_picture`s.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

struct MallocFree {
    void operator()(uint8_t* p) const { std::free(p); }
};

// The encoders' working picture (`enc_picture`): planes Y (width × height), Cb and Cr
// (width/2 × height), the line bounce buffer and the JPEG output with its capacity and
// the length of the last JPEG. The planes keep a few bytes beyond their last row, because
// the encoder reads whole 8-sample blocks at the right edge. Owned by one thread.
struct EncPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, cb, cr;
    std::vector<uint8_t> bounce;
    std::unique_ptr<uint8_t, MallocFree> jpeg; // malloc'd: the encoder may replace it by a grown one
    size_t jpeg_cap = 0;
    size_t jpeg_len = 0;
    int max_width = 0, max_height = 0; // the allocation size, the largest picture
};
constexpr size_t ENC_JPEG_INITIAL_BYTES = 524288;

// Sets the size and allocates all buffers for pictures up to width × height with a bounce
// buffer of one frame-memory line of pitch bytes; 0, or -1 when some memory is not there
// (the buffers obtained stay). Callers may later lower width and height and reuse the planes.
int enc_picture_alloc(EncPicture& p, int width, int height, int pitch);

// Copies p.height lines of p.width pixels from the frame buffer at src into the planes;
// pitch is the packed line pitch (1472 full picture, 2944 one field, 704 CIF). Planar
// when the bank is present and the picture status says so. 0, or -1 when not copied.
int frame_copy(EncPicture& p, const uint8_t* src, int pitch);
// Scales each of rows rows of src_width samples to dst_width (at most 720) samples.
void scale_h(const uint8_t* src, int src_width, int rows, uint8_t* dst, int dst_width);
// Scales a plane of width columns from src_height to dst_height rows.
void scale_v(const uint8_t* src, int width, int src_height, uint8_t* dst, int dst_height);
// Vertical low-pass of Cb and Cr, frame or field mode; only with the chroma-filter flag.
void chroma_vfilter(EncPicture& p, bool frame_mode);
void chroma_vfilter_set_enabled(bool on); // "prev_cfilt", set by the stream picture
// Temporal noise reduction and automatic levels in place with the filter state of slot
// 0..5 (1 shares 0, 4 shares 3); now is the caller's clock (ms).
void picture_nr(uint8_t* y, uint8_t* cb, uint8_t* cr, int width, int height, int slot);
void picture_nr(uint8_t* y, uint8_t* cb, uint8_t* cr, int width, int height, int slot, int64_t now);
void picture_nr_set_level(int level); // 0..3, set by the noise-reduction level (tnr_level)
bool picture_nr_active(); // a level is set: picture_nr changes pictures
// JPEG of the planes into p.jpeg, setting p.jpeg_len; 0, or -1 when nothing was encoded
// (then p.jpeg_len is 0 and the picture's buffers are as before). Heights are multiples
// of 16. The 4:2:0 encoder halves the chroma planes vertically in place first.
int jpeg_encode_422(EncPicture& p, int quality);
int jpeg_encode_420(EncPicture& p, int quality);
// chroma_vfilter and jpeg_encode_422 in one pass over the planes: each group of chroma rows
// is filtered just before the encoder takes it, while it is in the cache. The same JPEG and
// the same planes as the two calls; when nothing was encoded the chroma planes may be
// filtered in part.
int jpeg_encode_422_filtered(EncPicture& p, int quality, bool frame_mode);

// Makes the encoder's output growth fail beyond max_bytes as an exhausted heap would
// (0 = no limit); for tests of the error path.
void convert_set_jpeg_limit_for_test(size_t max_bytes);
// Keeps the loops that have an AVX2 build on their portable or SSE2/NEON one (false), or
// lets them take it where the processor has AVX2 (true, the default); for tests of every path.
void convert_allow_avx2_for_test(bool allow);
void convert_reset_for_test();
