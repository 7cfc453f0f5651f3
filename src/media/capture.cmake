# Screen capture: CaptureService and the platform interface it drives, with
# the X11 backend (MIT-SHM grabs of a RandR monitor, converted to NV12) on
# the X11 layer in src/x11/.
pkg_check_modules(PRAVEX_CAPTURE_XCB REQUIRED IMPORTED_TARGET xcb-shm xcb-xfixes xcb-damage xcb-xinput)
pkg_check_modules(PRAVEX_CAPTURE_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)

add_library(pravex_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/capture_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/nv12_converter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/swscale_converter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/nv12_buffer_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/cursor_overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/shm_image_grabber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/row_bands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/change_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/damage_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/pending_change.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/monitor_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/pointer_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/pointer_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/wake_signal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/x11_capture_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11/x11_capture_platform.cpp)
target_include_directories(pravex_capture PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pravex_capture
  PUBLIC pravex_base
  PRIVATE pravex_x11 PkgConfig::PRAVEX_CAPTURE_XCB PkgConfig::PRAVEX_CAPTURE_SWSCALE)
# The colour conversion loop is written for the vectorizer; the release
# build's -O2 leaves most of it scalar.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/x11/nv12_converter.cpp PROPERTIES COMPILE_OPTIONS "-O3")
