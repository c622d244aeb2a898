# The patcher updating its own program and library through the normal patch
# servers (the native build's), under Wine; also killed during the switch,
# with the test build of the library (PATCHW32-kill.dll).
if(Z3K_NATIVE_BUILD)
  z3k_scenario(self_update TIMEOUT 900 ARGS --client $<TARGET_FILE:z3k_patch_exe> --win-build ${CMAKE_BINARY_DIR}
                                --native-build ${Z3K_NATIVE_BUILD})
endif()
