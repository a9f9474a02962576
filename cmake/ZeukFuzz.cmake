# libFuzzer targets of a clang build. The code under test is built again for them, with
# the fuzzer's coverage and AddressSanitizer/UBSan: linked from the plain libraries, it
# would run uninstrumented and the fuzzer would see only its harness.
#
#   zeuk_add_fuzz_target(<name> <harness> INSTRUMENT <library>... [LINK <library>...])
#
# INSTRUMENT names libraries (in link order) whose sources are built once more as
# <library>_fuzz; LINK what the target links as it is (OpenSSL, threads).
include_guard(GLOBAL)

function(zeuk_fuzz_instrumented library)
  if(TARGET ${library}_fuzz)
    return()
  endif()
  get_target_property(folder ${library} SOURCE_DIR)
  get_target_property(files ${library} SOURCES)
  set(sources)
  foreach(file IN LISTS files)
    if(NOT IS_ABSOLUTE "${file}")
      set(file ${folder}/${file})
    endif()
    list(APPEND sources ${file})
  endforeach()
  add_library(${library}_fuzz STATIC EXCLUDE_FROM_ALL ${sources})
  get_target_property(includes ${library} INCLUDE_DIRECTORIES)
  target_include_directories(${library}_fuzz PUBLIC ${includes})
  target_compile_options(${library}_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endfunction()

function(zeuk_add_fuzz_target name harness)
  cmake_parse_arguments(FUZZ "" "" "INSTRUMENT;LINK" ${ARGN})
  add_executable(${name} ${harness})
  foreach(library IN LISTS FUZZ_INSTRUMENT)
    zeuk_fuzz_instrumented(${library})
    target_link_libraries(${name} PRIVATE ${library}_fuzz)
  endforeach()
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${FUZZ_LINK})
endfunction()
