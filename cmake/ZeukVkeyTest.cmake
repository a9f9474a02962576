# Device tests against the virtual key. Each test program gets a daemon of its own as a
# CTest fixture: <target>_vkey_start starts it on a free loopback port with a fresh state
# folder, the program runs with ZEUK_VKEY naming it, <target>_vkey_stop stops it (and
# fails if the daemon died meanwhile). The native build runs its own zeuk-vkeyd; the
# 64-bit Windows build, whose tests run under Wine, takes the daemon of a native build
# from ZEUK_VKEY_DAEMON.
include_guard(GLOBAL)

set(ZEUK_VKEY_DAEMON "" CACHE FILEPATH
  "zeuk-vkeyd of a native build, for the device tests of a Windows build")

# The daemon's client (control side: insert, remove, script, trace). vkey/ is built
# natively only; the Windows test programs compile the client themselves.
if(NOT TARGET zeuk_vkey_protocol)
  add_library(zeuk_vkey_protocol STATIC ${CMAKE_SOURCE_DIR}/vkey/protocol/vkey_client.cpp)
  target_include_directories(zeuk_vkey_protocol PUBLIC ${CMAKE_SOURCE_DIR})
  if(WIN32)
    target_link_libraries(zeuk_vkey_protocol PUBLIC ws2_32)
  endif()
endif()

# A stand-in that passes connections on to the daemon, for tests of a daemon that restarts.
if(NOT TARGET zeuk_daemon_relay)
  add_library(zeuk_daemon_relay STATIC ${CMAKE_SOURCE_DIR}/tests/common/daemon_relay.cpp)
  target_include_directories(zeuk_daemon_relay PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  find_package(Threads REQUIRED)
  target_link_libraries(zeuk_daemon_relay PUBLIC Threads::Threads)
  if(WIN32)
    target_link_libraries(zeuk_daemon_relay PUBLIC ws2_32)
  endif()
endif()

# zeuk_add_vkey_test(<target>): registers the test program with its daemon fixture.
function(zeuk_add_vkey_test target)
  target_link_libraries(${target} PRIVATE gtest gtest_main zeuk_test_common zeuk_vkey_protocol zeuk_daemon_relay)
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    return()  # compiled and linked only
  endif()
  if(TARGET zeuk-vkeyd)
    set(daemon $<TARGET_FILE:zeuk-vkeyd>)
  elseif(ZEUK_VKEY_DAEMON)
    set(daemon ${ZEUK_VKEY_DAEMON})
  else()
    message(STATUS "${target}: no virtual key daemon (ZEUK_VKEY_DAEMON unset); test not registered")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.vkey)
  set(script ${CMAKE_SOURCE_DIR}/tests/vkey/vkey_fixture.sh)
  add_test(NAME ${target}_vkey_start COMMAND sh ${script} start ${dir} ${daemon})
  add_test(NAME ${target}_vkey_stop COMMAND sh ${script} stop ${dir})
  add_test(NAME ${target}
    COMMAND sh ${script} run ${dir} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>)
  set_tests_properties(${target}_vkey_start PROPERTIES FIXTURES_SETUP ${target}_vkey)
  set_tests_properties(${target}_vkey_stop PROPERTIES FIXTURES_CLEANUP ${target}_vkey)
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED ${target}_vkey)
  if(WIN32)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
  endif()
endfunction()

# zeuk_run_as_winxp(<test>): under Wine the test's program (<test>.exe) runs as on Windows
# XP, where the token library opens mass-storage keys itself rather than through the
# device service.
function(zeuk_run_as_winxp test)
  add_test(NAME ${test}_winxp
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} reg add
      "HKCU\\Software\\Wine\\AppDefaults\\${test}.exe" /v Version /d winxp64 /f)
  set_tests_properties(${test}_winxp PROPERTIES FIXTURES_SETUP ${test}_winxp
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${test}_winxp)
endfunction()
