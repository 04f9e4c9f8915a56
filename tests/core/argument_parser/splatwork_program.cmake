# The program test runs the built splatwork.
if(TARGET test_core_argument_parser_splatwork_program_test AND TARGET splatwork)
  target_compile_definitions(test_core_argument_parser_splatwork_program_test PRIVATE
    SPLATWORK_PATH="$<TARGET_FILE:splatwork>")
  add_dependencies(test_core_argument_parser_splatwork_program_test splatwork)
endif()
