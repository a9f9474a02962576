# zeuk_add_test(<target>): one test program is one ctest test. In the 64-bit Windows
# build the program runs under Wine in the build's own prefix; the 32-bit Windows build
# only compiles and links its tests.
function(zeuk_add_test target)
  target_link_libraries(${target} PRIVATE gtest gtest_main zeuk_test_common)
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    return()
  endif()
  add_test(NAME ${target} COMMAND ${target})
  if(WIN32)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
  endif()
endfunction()
