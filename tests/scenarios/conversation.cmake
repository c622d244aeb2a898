# The patcher's start-up through the patch-server conversation and the
# dispatch, under Wine, against the real z3k-patchd (with-patchd starts it).
if(Z3K_NATIVE_BUILD AND TARGET z3k_ui_driver)
  add_executable(conversation_wine_test ${CMAKE_CURRENT_LIST_DIR}/Conversation_wine_test.cpp)
  target_include_directories(conversation_wine_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(conversation_wine_test PRIVATE ${Z3K_WARNINGS})
  target_link_libraries(conversation_wine_test PRIVATE z3k_ui_driver ws2_32 advapi32 GTest::gtest GTest::gtest_main)
  target_compile_definitions(conversation_wine_test PRIVATE Z3K_PATCH_EXE="$<TARGET_FILE:z3k_patch_exe>")
  add_dependencies(conversation_wine_test z3k_patch_exe)
  add_test(NAME conversation_wine_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-patchd ${Z3K_NATIVE_BUILD}/server/patchd/z3k-patchd
                   --version 57 --download "127.0.0.1:{dlport}"
                   -- ${PROJECT_SOURCE_DIR}/tests/harness/wine-run $<TARGET_FILE:conversation_wine_test>)
  # One patcher at a time (a second one would see the first one's window)
  # and one user of the settings key.
  set_tests_properties(conversation_wine_test PROPERTIES TIMEOUT 300 LABELS "wine;scenario"
                       RESOURCE_LOCK "wine_desktop;z3k_settings_key")
endif()
