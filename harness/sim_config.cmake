# console-sim's --print-config: reads Korvane's record through the module's symbol
# `config` with the configuration's own key table.
if(KRVN_CONSOLE AND TARGET console-sim)
    krvn_library(sim_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_config.cpp
                 LIBS consoledouble korvane_config_keys)
    target_link_libraries(console-sim PRIVATE sim_config)
endif()
