# The game disc of the console double: the disc functions over a host folder.
list(APPEND CONSOLE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/disc.cpp)
