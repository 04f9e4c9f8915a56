# The encrypted stream is checked against PyNaCl through secretbox_oracle.py.
if(TARGET test_core_checkpoint_format_encrypted_stream_oracle_test)
  vnh_python_with(vnh_nacl_python nacl.secret)
  target_compile_definitions(test_core_checkpoint_format_encrypted_stream_oracle_test PRIVATE
    VNH_TEST_NACL_PYTHON3="${vnh_nacl_python}"
    VNH_TEST_SECRETBOX_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/secretbox_oracle.py")
endif()

# Tests that compare our files with libsodium's own secretbox call it directly.
foreach(vnh_sodium_test IN ITEMS test_core_checkpoint_format_encrypted_stream_test
                                  test_core_checkpoint_format_encrypted_stream_oracle_test
                                  test_core_checkpoint_format_stream_key_test)
  if(TARGET ${vnh_sodium_test})
    target_link_libraries(${vnh_sodium_test} PRIVATE PkgConfig::VNH_SODIUM)
  endif()
endforeach()
