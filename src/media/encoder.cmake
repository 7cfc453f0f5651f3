# The video encoder (pravex_encoder: the portable EncoderService and the FFmpeg
# compression-session backend) and the HEVC decoder helper the receiver and
# the tests use (pravex_hevc_decoder).
pkg_check_modules(PRAVEX_FFMPEG_CODEC REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)

add_library(pravex_hevc_decoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/hevc_decoder.cpp)
target_link_libraries(pravex_hevc_decoder PUBLIC pravex_base PRIVATE PkgConfig::PRAVEX_FFMPEG_CODEC)

add_library(pravex_encoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/encoder_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_encoder_choice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_encoder_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_encoder_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_encoder_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_frame_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_opened_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_sample_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/ffmpeg_video_encoder_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/x265_threading.cpp)
target_link_libraries(pravex_encoder
  PUBLIC pravex_base pravex_protocol
  PRIVATE PkgConfig::PRAVEX_FFMPEG_CODEC ${CMAKE_DL_LIBS})
