# Tests that cannot hold under user-mode emulation of the board (several times slower than
# the machine it runs on), each by its name with the reason. Read by ctest in the cross
# build only; such a test shows there as "Not Run (Disabled)" and runs in every native build.
#   emulation_skip(<test name> "<reason>")
function(emulation_skip name reason)
  set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
  message("not run under emulation: ${name}: ${reason}")
endfunction()

emulation_skip(CtrlLink.PortOpensQuietlyRetriesAndFallsBackTo4Mbaud
  "qemu-user has no termios2 ioctls, so a pty never reaches 5 Mbaud and the refusal text names ENOSYS")
emulation_skip(RtpRawTest.UdpPicturesArePacedInBurstsOfAtMost64KiB
  "qemu-user does not pass the kernel's SCM_TIMESTAMPNS arrival times to the emulated program, and the pacing is the same code natively")
