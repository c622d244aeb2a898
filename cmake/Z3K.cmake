# Build helpers shared by every folder: warnings, sanitizers, the platform
# suffix, and one function per kind of target so that no folder keeps a second
# list of sources.

set(Z3K_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(Z3K_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(Z3K_TSAN AND NOT WIN32)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # No MinGW DLL beside the programs: everything static.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 NOMINMAX)
endif()

# z3k_platform_sources(VAR base...) -> VAR holds base_<posix|win32>.cpp for
# each base, the file of the platform this build is for.
function(z3k_platform_sources out)
  set(result)
  foreach(base ${ARGN})
    list(APPEND result ${base}_${Z3K_PLATFORM}.cpp)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# z3k_library(NAME SOURCES... [DEPS libs...])
function(z3k_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${Z3K_WARNINGS})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# z3k_test(NAME SOURCES... [DEPS libs...] [LABELS labels...] [TIMEOUT s])
# One GoogleTest program, run by CTest natively or under Wine (the build's
# CMAKE_CROSSCOMPILING_EMULATOR).
function(z3k_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${Z3K_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(labels ${A_LABELS})
  if(WIN32)
    list(APPEND labels wine)
  else()
    list(APPEND labels native)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}")
endfunction()

# z3k_wine_test(NAME SOURCES... [DEPS libs...] [BEFORE words...] [LABELS labels...]
#               [LOCKS locks...] [TIMEOUT s])
# A GoogleTest program of the Windows build that needs more than the plain
# emulator: it runs under Wine through tests/harness/wine-run after the words
# of BEFORE (a helper that starts servers on loopback and then runs what
# follows "--"), labelled wine, holding the CTest resource locks given.
function(z3k_wine_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;BEFORE;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${Z3K_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  set(before ${A_BEFORE})
  if(before)
    list(APPEND before --)
  endif()
  add_test(NAME ${name} COMMAND ${before} ${PROJECT_SOURCE_DIR}/tests/harness/wine-run $<TARGET_FILE:${name}>)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "wine;${A_LABELS}")
  if(A_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_LOCKS}")
  endif()
endfunction()

# z3k_program(NAME SOURCES... [DEPS libs...]): a tool, server or helper program.
function(z3k_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${Z3K_WARNINGS})
  if(A_DEPS)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
endfunction()
