# The tests of the Windows build, run under Wine (scripts/test-windows.sh):
# the portable tests of the protocol, the connection loop, the rewrite and
# the classifier, and the platform tests of the Windows forms.
kalo_add_test(common_tests SOURCES ${KALO_PORTABLE_COMMON_TESTS} LIBS common)

kalo_add_test(engine_tests SOURCES ${KALO_PORTABLE_ENGINE_TESTS} LIBS engine_lib)
target_compile_definitions(engine_tests PRIVATE KALO_TEST_DATA_DIR="${KALO_ENGINE_TEST_DATA_DIR}")

# A child program for the platform tests.
add_executable(win_test_child platform/child_win.cpp)
target_include_directories(win_test_child PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(win_test_child PRIVATE platform tunnel_lib)
kalo_test_target_defaults(win_test_child)

kalo_add_test(platform_tests
  SOURCES
    platform/private_pipe_win_test.cpp
    platform/process_win_test.cpp
    platform/system_win_test.cpp
  LIBS platform)
target_link_libraries(platform_tests PRIVATE shell32 advapi32 iphlpapi ws2_32)
target_compile_definitions(platform_tests PRIVATE _WIN32_WINNT=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_dependencies(platform_tests win_test_child)

kalo_add_test(tunnel_tests
  SOURCES
    tunnel/programs_win_test.cpp
  LIBS tunnel_lib)
add_dependencies(tunnel_tests kalo-tunnel kalo-engine win_test_child)

# The URL reader, and the engine's HTTPS through WinHTTP against the Linux
# stand-in service, which scripts/test-windows.sh starts beside these tests
# (the fetch tests skip without it).
kalo_add_test(http_tests
  SOURCES
    common/http/url_test.cpp
    common/http/winhttp_transfer_test.cpp
    support/standin_commands.cpp
    support/standin_control_win.cpp
  LIBS engine_lib)
target_link_libraries(http_tests PRIVATE ws2_32 crypt32)
target_compile_definitions(http_tests PRIVATE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
