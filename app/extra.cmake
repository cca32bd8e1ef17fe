# gzip pieces of direct transfers
find_package(ZLIB REQUIRED)
target_link_libraries(pelk_media PUBLIC ZLIB::ZLIB)
