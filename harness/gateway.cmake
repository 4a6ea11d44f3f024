# The gateway double (PCP and NAT-PMP responder on loopback), a test instrument on both builds.
krvn_library(gateway_double SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway.cpp)
