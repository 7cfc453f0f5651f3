# Capture and encoding together: the X11 backend feeding the FFmpeg backend
# under a private X server, checked by decoding what comes out.
pkg_check_modules(PRAVEX_PIPELINE_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
pravex_add_test(media_pipeline_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_pipeline_x11_test.cpp
  LIBS pravex_capture pravex_encoder pravex_hevc_decoder pravex_pattern_image PkgConfig::PRAVEX_PIPELINE_TEST_XCB
  LABELS media)
target_compile_definitions(media_pipeline_tests PRIVATE
  PRAVEX_XSERVER_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/xserver"
  PRAVEX_PATTERN_PROGRAM="$<TARGET_FILE:pravex-pattern>")
add_dependencies(media_pipeline_tests pravex-pattern)
