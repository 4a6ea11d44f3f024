# The console double's loader and boot as libraries (console build only: they place and
# run PowerPC module code in the console's main memory).
if(KRVN_CONSOLE)
    krvn_library(consoledouble
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader.cpp ${CMAKE_CURRENT_LIST_DIR}/boot.cpp
        LIBS game machine elfread)
endif()
