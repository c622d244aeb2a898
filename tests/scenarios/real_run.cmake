# The four dialogs in a real run of the patcher against the real servers of
# the native build, at 96 and at 144 DPI: screenshots, progress read back,
# labels measured in the dialogs' fonts.
if(Z3K_NATIVE_BUILD)
  z3k_scenario(real_run_dialogs ARGS --win-build ${CMAKE_BINARY_DIR} --native-build ${Z3K_NATIVE_BUILD})
endif()
