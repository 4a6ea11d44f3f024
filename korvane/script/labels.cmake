# Speed, venue and part selection; banner, language and song-origin labels.
list(APPEND KORVANE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/speed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/venue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/selection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/language.cpp
    ${CMAKE_CURRENT_LIST_DIR}/origins.cpp
    ${CMAKE_CURRENT_LIST_DIR}/song_labels.cpp)
