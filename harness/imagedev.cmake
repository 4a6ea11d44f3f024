# The file-backed block device: tests and tools on both builds put image files behind a
# BlockDevice with it.
krvn_library(imagedev SOURCES ${CMAKE_CURRENT_LIST_DIR}/imagedev.cpp)
