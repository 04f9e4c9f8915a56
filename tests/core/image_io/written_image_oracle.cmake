# Written images are checked by reading them back with Pillow through written_image_oracle.py.
set(vnh_written_image_tests
  test_core_image_io_image_writers_test
  test_core_image_io_image_saving_test
  test_core_image_io_image_saver_test
  test_core_image_io_image_saver_process_test)
vnh_python_with(vnh_pil_python PIL.Image)
foreach(vnh_test IN LISTS vnh_written_image_tests)
  if(TARGET ${vnh_test})
    target_compile_definitions(${vnh_test} PRIVATE
      VNH_TEST_PIL_PYTHON3="${vnh_pil_python}"
      VNH_TEST_WRITTEN_IMAGE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/written_image_oracle.py")
  endif()
endforeach()
