# Raw files from the SD card: mounting, raw-file paths, NewFile, the disc replacements.
list(APPEND KORVANE_SOURCES
    rawfiles/mount.cpp
    rawfiles/lookup.cpp
    rawfiles/files.cpp
    rawfiles/disc.cpp)
