# The console double's loader and boot as libraries (console build only: they place and
# run PowerPC module code in the console's main memory).
if(KRVN_CONSOLE)
    set(doublecore_sources memory.cpp veneers.cpp)
    list(TRANSFORM doublecore_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
    krvn_library(doublecore SOURCES ${doublecore_sources} LIBS console)

    krvn_library(consoledouble
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader.cpp ${CMAKE_CURRENT_LIST_DIR}/boot.cpp
        LIBS game doublecore elfread)
endif()
