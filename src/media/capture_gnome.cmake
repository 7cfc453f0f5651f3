# Screen capture on GNOME under Wayland, from the screen-cast streams of our
# virtual monitors (the GNOME layer in src/gnome/). A library of its own, so
# that the X11-only programs carry no PipeWire. The NV12 conversion, the
# buffer pool and the change bookkeeping are the portable parts of the X11
# backend, taken from pravex_capture.
add_library(pravex_capture_gnome STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gnome/screen_mirror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gnome/gnome_capture_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gnome/gnome_capture_platform.cpp)
target_include_directories(pravex_capture_gnome PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pravex_capture_gnome PUBLIC pravex_capture pravex_gnome fmt::fmt Threads::Threads)
