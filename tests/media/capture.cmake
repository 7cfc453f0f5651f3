# Screen capture: the service against the fake platform, the colour
# conversion and buffer pool, and the X11 backend against a private X server.
pravex_add_test(capture_tests
  SOURCES capture_service_test.cpp capture_conversion_test.cpp capture_x11_parts_test.cpp time_code_test.cpp
  LIBS pravex_capture pravex_pattern_image
  LABELS media)

pkg_check_modules(PRAVEX_CAPTURE_TEST_XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-xtest)
pravex_add_test(capture_x11_tests
  SOURCES capture_x11_test.cpp
  LIBS pravex_capture pravex_x11 pravex_pattern_image PkgConfig::PRAVEX_CAPTURE_TEST_XCB
  LABELS media)
target_compile_definitions(capture_x11_tests PRIVATE
  PRAVEX_XSERVER_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/xserver"
  PRAVEX_PATTERN_PROGRAM="$<TARGET_FILE:pravex-pattern>")
add_dependencies(capture_x11_tests pravex-pattern)
