# gzip pieces of direct transfers
find_package(ZLIB REQUIRED)
target_link_libraries(pelk_media PUBLIC ZLIB::ZLIB)

# Microphone and camera (app/platform).
target_link_libraries(pelk_platform PUBLIC Qt6::Gui Qt6::Multimedia)

# The voice recorder's microphone stream (media/mic_capture.cpp) on the sound server's client
# library, which Qt Multimedia already loads: Qt's own audio source asks the server for no
# latency and then gets sound in blocks of up to two seconds.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(pelk_media PRIVATE PkgConfig::PULSE)

# Video probe and compression on FFmpeg: the module pelk_ffmpeg, opened by the video channel
# the first time a video is probed or compressed.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libswscale libswresample libavutil)
add_library(pelk_video_work STATIC platform/video_channel_ffmpeg.cpp)
target_link_libraries(pelk_video_work PUBLIC pelk_platform PkgConfig::FFMPEG)
pelk_app_module(pelk_ffmpeg SOURCES platform/module/ffmpeg_module.cpp LIBS pelk_video_work)

# Playback on libmpv: the module pelk_mpv gives the player its entry points. The player's own
# header (media/mpv_api.h) includes libmpv's headers, so pelk_media takes their compile flags,
# never the library.
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
add_library(pelk_mpv_headers INTERFACE IMPORTED)
foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_OPTIONS)
  get_target_property(value PkgConfig::MPV ${property})
  if(value)
    set_property(TARGET pelk_mpv_headers PROPERTY ${property} "${value}")
  endif()
endforeach()
target_link_libraries(pelk_media PUBLIC pelk_mpv_headers)
pelk_app_module(pelk_mpv SOURCES media/module/mpv_module.cpp LIBS PkgConfig::MPV Qt6::Core)
target_include_directories(pelk_mpv PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/include_roots/pelk_media)

# Timed large-file run of the media service (not a test).
if(TARGET pelk_test_server AND TARGET pelk_testing)
  pelk_add_bench(pelk_media_service_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media/bench/media_service_bench.cpp
                 LIBS pelk_media pelk_test_server pelk_testing)
endif()

# QR codes read from the camera or a picture, and written (zxing-cpp, QR only): the module
# pelk_qr.
find_package(ZXing REQUIRED)
target_link_libraries(pelk_media PUBLIC Qt6::Concurrent)
pelk_app_module(pelk_qr SOURCES media/module/qr_module.cpp LIBS pelk_media ZXing::ZXing)

# GStreamer for calls and direct data channels (pelk_gst_stacks and the module pelk_gst, with
# the direct transfers in app/CMakeLists.txt).
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0)

# The desktop a call shares: screens and windows of the X display.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb x11)
target_link_libraries(pelk_platform PRIVATE $<LINK_ONLY:PkgConfig::XCB>)
