# Soak end to end: many cycles in-process against a real sshd with both
# clients, each checked for what it leaves behind.
add_executable(soak_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/soak_e2e_test.cpp)
target_link_libraries(soak_e2e PRIVATE qavx_script GTest::gtest GTest::gtest_main)
target_compile_definitions(soak_e2e PRIVATE
  QAVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QAVX_MODULE_PATH="$<TARGET_FILE:qavxbams>")
add_dependencies(soak_e2e qavxbams)
gtest_discover_tests(soak_e2e PROPERTIES TIMEOUT 600 DISCOVERY_TIMEOUT 60)
# gtest_discover_tests splits a list-valued property into words, so both
# labels go on in a CTest include read after the discovered tests.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/soak_e2e_labels.cmake
  "if(soak_e2e_TESTS)\n  set_tests_properties(\${soak_e2e_TESTS} PROPERTIES LABELS \"e2e;soak\")\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/soak_e2e_labels.cmake)
