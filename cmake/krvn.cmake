# Build helpers shared by every folder.

set(KRVN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports overlapping copies inside libstdc++'s std::string operator+ wherever it
# inlines one at -O2 and above, a false positive of that compiler (GCC bug 105651). Only
# test code adds strings that way, so tests and GoogleTest leave that one check out.
set(KRVN_TEST_WARNINGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(KRVN_TEST_WARNINGS -Wno-restrict)
endif()
if(KRVN_CONSOLE)
    # Console executables live high in the console's main memory so that every branch
    # between module, game and platform code is within a 24-bit displacement.
    set(KRVN_CONSOLE_LINK -static -Wl,-Ttext-segment=0x81000000)
endif()
set(KRVN_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)

# Flags for code that goes into a module file: freestanding, no PIC, no small data,
# no exceptions, no RTTI, and no calls the compiler invents beyond what the module
# may import.
set(KRVN_MODULE_FLAGS
    -O2 -mcpu=750 -mhard-float -fno-pic -fno-PIC -msdata=none -G 0 -ffreestanding
    -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-stack-protector
    -fno-tree-loop-distribute-patterns -fno-common -g0)

# krvn_library(NAME SOURCES... [LIBS...]): portable code as a static library, built for
# whichever target this build is for (host tests and tools, console tests and the double).
function(krvn_library name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    if(KRVN_WINDOWS)
        # Only what the Windows tools link is built there.
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KRVN_WARNINGS})
    if(KRVN_SANITIZE)
        target_compile_options(${name} PUBLIC ${KRVN_SAN_FLAGS})
        target_link_options(${name} PUBLIC -fsanitize=address,undefined)
    endif()
    if(A_LIBS)
        target_link_libraries(${name} PUBLIC ${A_LIBS})
    endif()
endfunction()

# krvn_program(NAME SOURCES... [LIBS...]): an executable (a host tool, or a static
# PowerPC program of the console double). Its copy lands in build/bin.
function(krvn_program name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KRVN_WARNINGS})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    if(KRVN_CONSOLE)
        target_link_options(${name} PRIVATE ${KRVN_CONSOLE_LINK})
    endif()
    if(KRVN_WINDOWS)
        target_link_libraries(${name} PRIVATE compat ws2_32)
    endif()
    if(KRVN_SANITIZE)
        target_compile_options(${name} PRIVATE ${KRVN_SAN_FLAGS})
        target_link_options(${name} PRIVATE -fsanitize=address,undefined)
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# krvn_test(NAME SOURCES... [LIBS...] [ARGS...] [TIMEOUT S] [ONE_PROCESS_PER_TEST]
# [PARTS PART FILTER...]): a GoogleTest program registered with ctest; console tests run
# under qemu-ppc through CMAKE_CROSSCOMPILING_EMULATOR. The program runs whole as one
# ctest entry, or, with ONE_PROCESS_PER_TEST (code that keeps its state for the life of
# the process), as one entry per test it lists when ctest starts: no test of the program
# can be left out. With PARTS, a long program runs as several entries that ctest starts
# side by side: NAME.PART runs the tests of the gtest FILTER, NAME all the others.
include(GoogleTest)
# krvn_test_entries(PROGRAM PREFIX SUFFIX VAR ARGS...): the ctest entries of a program
# made by krvn_test, PREFIX[.PART]SUFFIX, running it with ARGS; their names in VAR.
function(krvn_test_entries program prefix suffix var)
    get_property(parts TARGET ${program} PROPERTY KRVN_TEST_PARTS)
    set(names "")
    set(others "")
    while(parts)
        list(POP_FRONT parts part filter)
        add_test(NAME ${prefix}.${part}${suffix} COMMAND ${program} ${ARGN}
                 --gtest_filter=${filter})
        list(APPEND names ${prefix}.${part}${suffix})
        string(APPEND others ":${filter}")
    endwhile()
    if(others)
        string(SUBSTRING "${others}" 1 -1 others)
        add_test(NAME ${prefix}${suffix} COMMAND ${program} ${ARGN} --gtest_filter=-${others})
    else()
        add_test(NAME ${prefix}${suffix} COMMAND ${program} ${ARGN})
    endif()
    list(APPEND names ${prefix}${suffix})
    set(${var} ${names} PARENT_SCOPE)
endfunction()
function(krvn_test name)
    cmake_parse_arguments(A "ONE_PROCESS_PER_TEST" "TIMEOUT" "SOURCES;LIBS;ARGS;PARTS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KRVN_WARNINGS} ${KRVN_TEST_WARNINGS})
    target_compile_definitions(${name} PRIVATE
        KRVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        KRVN_MODULE_DIR="${KRVN_OUT}/modules"
        KRVN_HOST_BIN="${KRVN_OUT}/bin"
        KRVN_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    target_link_libraries(${name} PRIVATE ${A_LIBS} testsupport gtest gtest_main)
    if(KRVN_CONSOLE)
        target_link_options(${name} PRIVATE ${KRVN_CONSOLE_LINK})
    endif()
    if(KRVN_SANITIZE)
        target_compile_options(${name} PRIVATE ${KRVN_SAN_FLAGS})
        target_link_options(${name} PRIVATE -fsanitize=address,undefined)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 600)
    endif()
    foreach(source ${A_SOURCES})
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        set_property(GLOBAL APPEND PROPERTY KRVN_TEST_SOURCES ${source})
    endforeach()
    if(A_ONE_PROCESS_PER_TEST)
        gtest_discover_tests(${name} TEST_PREFIX ${KRVN_TARGET}.${name}. EXTRA_ARGS ${A_ARGS}
                             DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                             PROPERTIES TIMEOUT ${A_TIMEOUT})
    else()
        set_property(TARGET ${name} PROPERTY KRVN_TEST_PARTS ${A_PARTS})
        krvn_test_entries(${name} ${KRVN_TARGET}.${name} "" entries ${A_ARGS})
        set_tests_properties(${entries} PROPERTIES TIMEOUT ${A_TIMEOUT})
    endif()
endfunction()

# krvn_module(NAME SOURCES... [OUTPUT_DIR DIR] [NOCHECK]): console build only. Compiles
# the sources with the module flags, links them with `ld -r` and loader/module.ld
# (compiler helpers such as 64-bit division come from libgcc into the module itself),
# sets the header flag, checks the result with the host modinfo when one is known (not
# with NOCHECK: test modules that are broken on purpose), and collects NAME.mod in
# build/modules (or OUTPUT_DIR: modules built by tests).
function(krvn_module name)
    cmake_parse_arguments(A "NOCHECK" "OUTPUT_DIR" "SOURCES" ${ARGN})
    if(NOT A_OUTPUT_DIR)
        set(A_OUTPUT_DIR ${KRVN_OUT}/modules)
    endif()
    add_library(${name}_objs OBJECT ${A_SOURCES})
    target_include_directories(${name}_objs PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name}_objs PRIVATE ${KRVN_WARNINGS} ${KRVN_MODULE_FLAGS})
    target_compile_definitions(${name}_objs PRIVATE KRVN_MODULE=1)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -mcpu=750 -print-libgcc-file-name
                    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.mod)
    set(check "")
    set(check_dep "")
    if(KRVN_MODINFO AND NOT A_NOCHECK)
        set(check COMMAND ${KRVN_MODINFO} --check ${out})
        set(check_dep ${KRVN_MODINFO})
    endif()
    add_custom_command(
        OUTPUT ${out}
        COMMAND powerpc-linux-gnu-ld -r --force-group-allocation
                -T ${CMAKE_SOURCE_DIR}/loader/module.ld
                $<TARGET_OBJECTS:${name}_objs> ${libgcc} -o ${out}
        COMMAND sh ${CMAKE_SOURCE_DIR}/loader/finish-module.sh ${out}
        ${check}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${A_OUTPUT_DIR}
        COMMAND ${CMAKE_COMMAND} -E copy ${out} ${A_OUTPUT_DIR}/${name}.mod
        DEPENDS ${name}_objs $<TARGET_OBJECTS:${name}_objs>
                ${CMAKE_SOURCE_DIR}/loader/module.ld ${CMAKE_SOURCE_DIR}/loader/finish-module.sh
                ${check_dep}
        COMMAND_EXPAND_LISTS
        COMMENT "Linking module ${name}.mod")
    add_custom_target(${name}_mod ALL DEPENDS ${out})
endfunction()

# Adds a folder to the build once it has a CMakeLists.txt of its own.
macro(krvn_subdir dir)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
    endif()
endmacro()
