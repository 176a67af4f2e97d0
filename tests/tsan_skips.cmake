# Tests that cannot hold under ThreadSanitizer (every memory access instrumented, the
# threads several times slower), each by its name with the reason. Read by ctest in the
# ThreadSanitizer build only; such a test shows there as "Not Run (Disabled)" and runs in
# the native and the AddressSanitizer builds.
#   tsan_skip(<test name> "<reason>")
function(tsan_skip name reason)
  set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
  message("not run under ThreadSanitizer: ${name}: ${reason}")
endfunction()

