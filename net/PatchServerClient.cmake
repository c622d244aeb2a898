# The version request/reply codec and the patch-server client with the
# conversation's request loop (portable; the codec is shared with z3k-patchd).
z3k_library(z3k_version_messages SOURCES VersionMessages.cpp DEPS z3k_net)
z3k_library(z3k_patch_client SOURCES PatchServerClient.cpp DEPS z3k_version_messages z3k_net z3k_state z3k_platform)
z3k_test(net_version_messages_test SOURCES VersionMessages_test.cpp DEPS z3k_version_messages)
z3k_test(net_patch_client_test SOURCES PatchServerClient_test.cpp DEPS z3k_patch_client z3k_relay
  LABELS threads TIMEOUT 240)
