# Sockets of the console double: the console's SO functions over host UDP sockets.
list(APPEND CONSOLE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/so_sockets.cpp)
