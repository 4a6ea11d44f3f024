# Banner, language and song-origin labels.
list(APPEND KORVANE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/language.cpp
    ${CMAKE_CURRENT_LIST_DIR}/origins.cpp
    ${CMAKE_CURRENT_LIST_DIR}/song_labels.cpp)
