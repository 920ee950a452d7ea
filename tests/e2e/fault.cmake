# Faults end to end with both clients: a client killed or a server stopped in
# a transfer, no server, refused logins and host keys, a full staging
# directory, hostile names and options, a slow server on a busy machine.
add_executable(fault_e2e e2e/fault_e2e_test.cpp)
target_link_libraries(fault_e2e PRIVATE qavx_script GTest::gtest GTest::gtest_main)
target_compile_definitions(fault_e2e PRIVATE
  QAVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QAVX_MODULE_PATH="$<TARGET_FILE:qavxbams>")
add_dependencies(fault_e2e qavxbams)
# FaultsAlone moves hundreds of MiB or loads the machine on purpose: alone.
gtest_discover_tests(fault_e2e TEST_FILTER "*FaultsAlone*"
  PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 600 DISCOVERY_TIMEOUT 60)
gtest_discover_tests(fault_e2e TEST_FILTER "-*FaultsAlone*"
  PROPERTIES LABELS e2e TIMEOUT 300 DISCOVERY_TIMEOUT 60)
