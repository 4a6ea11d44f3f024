# console-sim's --read: the game's file code over NewFile and the disc functions.
if(KRVN_CONSOLE AND TARGET console-sim)
    target_sources(console-sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sim_read.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp)
endif()
