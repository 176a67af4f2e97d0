// The two D1 workers: threads that make the full-size 720 × 576 pictures of the web
// preview from frame memory (copy, WSS blanking, filters, JPEG) and hand them back in order.
#pragma once
#include <cstdint>

#include "picture/convert.h"

// Starts the two workers once; 0, or -1 when they do not run (a later call retries).
int d1_workers_start();
bool d1_workers_running();
// Gives an idle worker the picture of frame buffer src with its sequence counter, as raw
// planes or a JPEG of quality; now is the main loop's clock (ms). false while both are busy.
bool d1_workers_post(const uint8_t* src, uint32_t picture_seq, int quality, bool raw, int64_t now);
// Hands every finished picture to deliver, in the order they were posted: a result waits
// while the other worker still makes an older one. start_ms is the post's now.
using D1Deliver = void (*)(const EncPicture& pic, bool raw, int64_t start_ms);
void d1_workers_collect(D1Deliver deliver);

// Starting fails while set (tests of the start-up without them).
void d1_workers_fail_for_test(bool fail);
// Stops and joins the workers (tests only).
void d1_workers_reset_for_test();
