# console-sim's --modifier and --dta: the game double's script engine driven from the
# command line.
if(KRVN_CONSOLE AND TARGET console-sim)
    target_sources(console-sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sim_script.cpp)
endif()
