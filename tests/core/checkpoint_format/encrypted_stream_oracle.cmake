# The encrypted stream is checked against PyNaCl through secretbox_oracle.py, run by the
# first python3 that can import nacl, Debian's own first (scripts/setup installs
# python3-nacl for it). Without one the test still builds, and fails when it runs.
if(TARGET test_core_checkpoint_format_encrypted_stream_oracle_test)
  set(vnh_nacl_python "")
  find_program(vnh_debian_python3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
  find_program(vnh_path_python3 NAMES python3 NO_CACHE)
  foreach(candidate IN ITEMS ${vnh_debian_python3} ${vnh_path_python3})
    if(candidate AND NOT vnh_nacl_python)
      execute_process(COMMAND ${candidate} -I -c "import nacl.secret"
                      RESULT_VARIABLE vnh_nacl_import OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
      if(vnh_nacl_import EQUAL 0)
        set(vnh_nacl_python ${candidate})
      endif()
    endif()
  endforeach()
  if(NOT vnh_nacl_python)
    message(WARNING "No python3 with nacl found; test_core_checkpoint_format_encrypted_stream_oracle_test "
                    "will fail. Run scripts/setup.")
    set(vnh_nacl_python python3)
  endif()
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
