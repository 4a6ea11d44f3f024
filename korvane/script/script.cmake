# Script functions, defines, argument guards, interned names and the custom modifiers.
list(APPEND KORVANE_SOURCES
    script/symbols.cpp
    script/functions.cpp
    script/guards.cpp
    script/modifiers.cpp
    script/services.cpp)
