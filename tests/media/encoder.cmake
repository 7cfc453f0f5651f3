# The encoder service against a fake compression session, and the FFmpeg
# backend end to end through the HEVC decoder helper.
pkg_check_modules(PRAVEX_TEST_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)

pravex_add_test(pravex_encoder_service_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_service_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/fake_compression_session.cpp
  LIBS pravex_encoder
  LABELS media)

pravex_add_test(pravex_encoder_ffmpeg_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_ffmpeg_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x265_threading_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/encoder_rate_control_test.cpp
  LIBS pravex_encoder pravex_hevc_decoder PkgConfig::PRAVEX_TEST_FFMPEG
  LABELS media)
