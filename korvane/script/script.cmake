# Script functions, defines, argument guards, interned names and the custom modifiers.
list(APPEND KORVANE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/symbols.cpp
    ${CMAKE_CURRENT_LIST_DIR}/functions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guards.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modifiers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/services.cpp)
