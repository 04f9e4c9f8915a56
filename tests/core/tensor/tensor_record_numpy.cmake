# The record-format test checks our tensor files against numpy through
# tensor_record_numpy.py. The interpreter is fixed here: the first python3 that can import
# numpy, Debian's own first (scripts/setup installs python3-numpy for it; a python3 earlier
# on PATH may lack numpy). Without one the test still builds, and fails when it runs.
if(TARGET test_core_tensor_tensor_record_numpy_test)
  set(vnh_numpy_python "")
  set(vnh_python_candidates "")
  find_program(vnh_debian_python3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
  find_program(vnh_path_python3 NAMES python3 NO_CACHE)
  foreach(candidate IN ITEMS ${vnh_debian_python3} ${vnh_path_python3})
    if(candidate AND NOT vnh_numpy_python)
      list(APPEND vnh_python_candidates ${candidate})
      execute_process(COMMAND ${candidate} -I -c "import numpy"
                      RESULT_VARIABLE vnh_numpy_import OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
      if(vnh_numpy_import EQUAL 0)
        set(vnh_numpy_python ${candidate})
      endif()
    endif()
  endforeach()
  if(NOT vnh_numpy_python)
    message(WARNING "No python3 with numpy found (tried: ${vnh_python_candidates}); "
                    "test_core_tensor_tensor_record_numpy_test will fail. Run scripts/setup.")
    set(vnh_numpy_python python3)
  endif()
  target_compile_definitions(test_core_tensor_tensor_record_numpy_test PRIVATE
    VNH_TEST_PYTHON3="${vnh_numpy_python}"
    VNH_TEST_NUMPY_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tensor_record_numpy.py")
endif()
