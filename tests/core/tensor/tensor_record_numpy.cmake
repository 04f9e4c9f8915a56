# The record-format test checks our tensor files against numpy through tensor_record_numpy.py.
if(TARGET test_core_tensor_tensor_record_numpy_test)
  vnh_python_with(vnh_numpy_python numpy)
  target_compile_definitions(test_core_tensor_tensor_record_numpy_test PRIVATE
    VNH_TEST_PYTHON3="${vnh_numpy_python}"
    VNH_TEST_NUMPY_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tensor_record_numpy.py")
endif()
