# The checkpoint tests build their stream keys with libsodium (stream_key_fixture.hpp).
foreach(vnh_checkpoint_test IN ITEMS test_core_checkpoint_format_checkpoint_format_test
                                     test_core_checkpoint_format_checkpoint_input_test
                                     test_core_checkpoint_format_checkpoint_loading_test)
  if(TARGET ${vnh_checkpoint_test})
    target_link_libraries(${vnh_checkpoint_test} PRIVATE PkgConfig::VNH_SODIUM)
  endif()
endforeach()

# The encrypted checkpoint is opened by PyNaCl's SecretBox and we open what it encrypts.
if(TARGET test_core_checkpoint_format_checkpoint_oracle_test)
  vnh_python_with(vnh_checkpoint_nacl_python nacl.secret)
  target_compile_definitions(test_core_checkpoint_format_checkpoint_oracle_test PRIVATE
    VNH_TEST_NACL_PYTHON3="${vnh_checkpoint_nacl_python}"
    VNH_TEST_SECRETBOX_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/secretbox_oracle.py")
  target_link_libraries(test_core_checkpoint_format_checkpoint_oracle_test PRIVATE PkgConfig::VNH_SODIUM)
endif()
