# console-sim --check-card: the card, its configuration and its raw files judged by the
# loaded modules.
if(KRVN_CONSOLE AND TARGET console-sim)
    target_sources(console-sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sim_check.cpp
        ${CMAKE_CURRENT_LIST_DIR}/check_card.cpp ${CMAKE_CURRENT_LIST_DIR}/check_config.cpp
        ${CMAKE_CURRENT_LIST_DIR}/check_files.cpp ${CMAKE_CURRENT_LIST_DIR}/check_report.cpp)
    target_link_libraries(console-sim PRIVATE korvane_config_keys)
endif()
