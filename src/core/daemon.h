// Start-up and the main loop: options, the start-up sequence, the per-pass steps,
// the OSD lines, the boot-time IP line, the delayed saves and the stop sequence.
#pragma once

int daemon_main(int argc, char** argv);
