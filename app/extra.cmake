# gzip pieces of direct transfers
find_package(ZLIB REQUIRED)
target_link_libraries(pelk_media PUBLIC ZLIB::ZLIB)

# Video probe and compression on the native channel layer, microphone and camera (app/platform).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libswscale libswresample libavutil)
target_link_libraries(pelk_platform PUBLIC PkgConfig::FFMPEG Qt6::Gui Qt6::Multimedia)

# Voice playback: libmpv plays from memory.
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
target_link_libraries(pelk_media PUBLIC PkgConfig::MPV)

# Timed large-file run of the media service (not a test).
if(TARGET pelk_test_server AND TARGET pelk_testing)
  pelk_add_bench(pelk_media_service_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media/bench/media_service_bench.cpp
                 LIBS pelk_media pelk_test_server pelk_testing)
endif()

# QR codes read from the camera or a picture (zxing-cpp, QR only).
find_package(ZXing REQUIRED)
target_link_libraries(pelk_media PUBLIC ZXing::ZXing Qt6::Concurrent)

# GStreamer for calls and direct data channels. Only the files that include its headers get
# its flags, so the other libraries' command lines stay as they were.
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0)
set_property(SOURCE platform/gst_runtime.cpp platform/gst_webrtc.cpp APPEND PROPERTY INCLUDE_DIRECTORIES ${GST_INCLUDE_DIRS})
target_link_libraries(pelk_platform PRIVATE $<LINK_ONLY:PkgConfig::GST>)
set_property(SOURCE calls/rtc/gst_stack.cpp APPEND PROPERTY INCLUDE_DIRECTORIES ${GST_INCLUDE_DIRS})
target_link_libraries(pelk_calls PRIVATE $<LINK_ONLY:PkgConfig::GST>)

# Calls over the GStreamer stack: accept-to-active time and the CPU of a call.
if(TARGET pelk_test_server AND TARGET pelk_testing)
  pelk_add_bench(pelk_calls_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/calls/bench/calls_bench.cpp
                 LIBS pelk_calls pelk_test_server pelk_testing)
  target_include_directories(pelk_calls_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/state/tests ${CMAKE_CURRENT_SOURCE_DIR}/calls/tests)
endif()

# The desktop a call shares: screens and windows of the X display.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb x11)
target_link_libraries(pelk_platform PRIVATE $<LINK_ONLY:PkgConfig::XCB>)
