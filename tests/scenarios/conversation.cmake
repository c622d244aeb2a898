# The patcher's start-up through the server selection dialog, the
# patch-server conversation and the dispatch, under Wine, against the real
# z3k-patchd (with-patchd starts it: version 57, one download server on a
# port the test holds).
if(Z3K_NATIVE_BUILD AND TARGET z3k_ui_driver)
  add_library(z3k_patcher_scenario STATIC ${CMAKE_CURRENT_LIST_DIR}/PatcherScenario.cpp)
  target_include_directories(z3k_patcher_scenario PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(z3k_patcher_scenario PRIVATE ${Z3K_WARNINGS})
  target_compile_definitions(z3k_patcher_scenario PRIVATE Z3K_PATCH_EXE="$<TARGET_FILE:z3k_patch_exe>")
  target_link_libraries(z3k_patcher_scenario PUBLIC z3k_ui_driver advapi32 GTest::gtest)

  function(z3k_patcher_scenario_test name source)
    # One patcher at a time (a second one would see the first one's window)
    # and one user of the settings key.
    z3k_wine_test(${name}_wine_test SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source}
                  DEPS z3k_patcher_scenario ws2_32 LABELS scenario LOCKS wine_desktop z3k_settings_key
                  BEFORE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/with-patchd ${Z3K_NATIVE_BUILD}/server/patchd/z3k-patchd
                         --version 57 --download "127.0.0.1:{dlport}")
    add_dependencies(${name}_wine_test z3k_patch_exe)
  endfunction()

  z3k_patcher_scenario_test(conversation Conversation_wine_test.cpp)
  z3k_patcher_scenario_test(server_dialog ServerDialog_wine_test.cpp)
endif()
