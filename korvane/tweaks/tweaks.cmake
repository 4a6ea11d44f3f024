# Gameplay tweaks: speed, venue and part selection.
list(APPEND KORVANE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/speed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/venue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/selection.cpp)
