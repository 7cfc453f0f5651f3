# Screen capture on GNOME: reading a stream's buffer, and the picture's copy
# and conversion, over buffers and frames made by hand; the backend against a
# private headless mutter with PipeWire (skipped where none starts, unless
# PRAVEX_REQUIRE_GNOME=1).
pravex_add_test(capture_gnome_parts_tests
  SOURCES capture_gnome_mirror_test.cpp capture_gnome_buffer_test.cpp
  LIBS pravex_capture_gnome
  LABELS media)

pravex_add_test(capture_gnome_tests
  SOURCES capture_gnome_test.cpp ${PROJECT_SOURCE_DIR}/tests/display/gnome_lsan_suppressions.cpp
  LIBS pravex_capture_gnome pravex_display_gnome
  LABELS e2e)
