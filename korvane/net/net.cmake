# Network services of the Korvane module: socket glue, events, port mapping, redirection.
set(KORVANE_NET_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/glue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emulator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/events.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_hooks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portmap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redirect.cpp)
list(APPEND KORVANE_SOURCES ${KORVANE_NET_SOURCES})
# The same code as a library, for tests that link it directly with the console double.
krvn_library(korvane_net SOURCES ${KORVANE_NET_SOURCES})
