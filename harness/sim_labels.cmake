# console-sim's --label and the venue line of --play, beside the loader double's
# console-sim.
if(KRVN_CONSOLE AND TARGET console-sim)
    target_sources(console-sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sim_labels.cpp)
endif()
