# The patch phase of the real patcher against the servers of the native
# build: roll-back, version-only and executable downloads and the errors that
# end a run; runs as players and launchers meet them (a patch that cannot be
# applied, the launcher's token, a proxy); servers under an attacker's control.
if(Z3K_NATIVE_BUILD)
  foreach(scenario patch_steps client_runs hostile_servers)
    z3k_scenario(${scenario} TIMEOUT 900
                 ARGS --client $<TARGET_FILE:z3k_patch_exe> --win-build ${CMAKE_BINARY_DIR}
                      --native-build ${Z3K_NATIVE_BUILD})
  endforeach()
endif()
