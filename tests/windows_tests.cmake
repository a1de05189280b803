# The tests of the Windows build, run under Wine (scripts/test-windows.sh):
# the portable tests of the protocol, the connection loop, the rewrite and
# the classifier, and the platform tests of the Windows forms.
kalo_add_test(common_tests
  SOURCES
    common/json/strict_json_test.cpp
    common/json/raw_json_test.cpp
    common/protocol/request_test.cpp
    common/protocol/traffic_frame_test.cpp
    common/protocol/frames_test.cpp
    common/protocol/line_splitter_test.cpp
    common/text_test.cpp
  LIBS common)

kalo_add_test(engine_tests
  SOURCES
    engine/core_interface_test.cpp
    engine/connection_loop_test.cpp
    engine/tun_config_test.cpp
    engine/runtime_config_test.cpp
    engine/core_process_test.cpp
  LIBS engine_lib)
target_compile_definitions(engine_tests PRIVATE KALO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/engine/golden")

# A child program for the platform tests.
add_executable(win_test_child platform/child_win.cpp)
kalo_test_target_defaults(win_test_child)

kalo_add_test(platform_tests
  SOURCES
    platform/private_pipe_win_test.cpp
    platform/process_win_test.cpp
    platform/system_win_test.cpp
  LIBS platform)
target_link_libraries(platform_tests PRIVATE shell32 advapi32)
target_compile_definitions(platform_tests PRIVATE _WIN32_WINNT=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_dependencies(platform_tests win_test_child)

kalo_add_test(tunnel_tests
  SOURCES
    tunnel/programs_win_test.cpp
  LIBS tunnel_lib)
add_dependencies(tunnel_tests kalo-tunnel kalo-engine)

# The engine's HTTPS through WinHTTP against the Linux stand-in service, which
# scripts/test-windows.sh starts beside these tests (they skip without it).
kalo_add_test(winhttp_fetch_tests
  SOURCES
    common/http/winhttp_transfer_test.cpp
    support/standin_control_win.cpp
  LIBS engine_lib)
target_link_libraries(winhttp_fetch_tests PRIVATE ws2_32 crypt32)
target_compile_definitions(winhttp_fetch_tests PRIVATE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
