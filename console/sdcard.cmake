# The SD slot of the console double: IOS device, host controller and card model.
list(APPEND CONSOLE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sdcard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sdhost.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sdio.cpp)
list(APPEND CONSOLE_LIBS pthread)
