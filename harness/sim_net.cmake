# console-sim's network options (--ip, --play), beside the loader double's console-sim.
if(KRVN_CONSOLE AND TARGET console-sim)
    target_sources(console-sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sim_net.cpp)
endif()
