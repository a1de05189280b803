# Compiler settings shared by every target of our own.
function(kalo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  if(KALO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Test programs and test equipment: our warnings, and less optimisation
# than the code they test (a quarter off their share of the build time; it
# changes nothing they check).
function(kalo_test_target_defaults target)
  kalo_target_defaults(${target})
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)
  # In a sanitized build UBSan checks the code under test, which every test
  # program links; the test bodies themselves carry AddressSanitizer alone,
  # which takes two fifths off the largest part of that build.
  if(KALO_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# Places a program in the runtime folder of the build tree, as it is installed.
function(kalo_runtime_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KALO_RUNTIME_OUTPUT_DIR}")
endfunction()
