# console-sim: the console double as a program, and build/bin/console-sim, which starts
# it under qemu-ppc.
if(KRVN_CONSOLE)
    krvn_program(console-sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_sim.cpp
        LIBS consoledouble)
    target_compile_definitions(console-sim PRIVATE
        KRVN_DEFAULT_MODULE_DIR="${KRVN_OUT}/modules")
    # console-sim refers to the config printer weakly, which alone pulls nothing out of a
    # library: when a piece provides `sim_config`, ask for its sim_print_config.
    target_link_options(console-sim PRIVATE
        $<$<TARGET_EXISTS:sim_config>:-Wl,--undefined=_Z16sim_print_configv>)

    # build/bin/console-sim: starts the PowerPC program under qemu-ppc.
    set(wrapper_tmp ${CMAKE_CURRENT_BINARY_DIR}/console-sim.sh)
    # With --dolphin the same boot runs inside Dolphin instead, through dolphin-run; the card
    # check needs the console double's host files, so it is refused there before the boot.
    file(WRITE ${wrapper_tmp}
        "#!/bin/sh\n# Starts the console double's console-sim under qemu-ppc, or with\n"
        "# --dolphin its bare-metal build inside the Dolphin emulator.\n"
        "dolphin= check=\n"
        "for a in \"$@\"; do\n"
        "    [ \"$a\" = --dolphin ] && dolphin=1\n"
        "    [ \"$a\" = --check-card ] && check=1\n"
        "done\n"
        "if [ -n \"$dolphin\" ] && [ -n \"$check\" ]; then\n"
        "    echo 'console-sim: --check-card: runs on the console double; drop --dolphin' >&2\n"
        "    exit 3\n"
        "fi\n"
        "[ -n \"$dolphin\" ] && exec \"${KRVN_OUT}/bin/dolphin-run\" --console-sim \"$@\"\n"
        "exec qemu-ppc \"${CMAKE_BINARY_DIR}/bin/console-sim\" \"$@\"\n")
    file(COPY ${wrapper_tmp} DESTINATION ${KRVN_OUT}/bin
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE)
    file(RENAME ${KRVN_OUT}/bin/console-sim.sh ${KRVN_OUT}/bin/console-sim)
endif()
