# Written images are checked by reading them back with Pillow through
# written_image_oracle.py, run by the first python3 that can import PIL, Debian's own first
# (scripts/setup installs python3-pil for it). Without one the tests still build, and fail
# when they run.
set(vnh_written_image_tests
  test_core_image_io_image_writers_test
  test_core_image_io_image_saving_test
  test_core_image_io_image_saver_test
  test_core_image_io_image_saver_process_test)
set(vnh_pil_python "")
find_program(vnh_debian_python3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
find_program(vnh_path_python3 NAMES python3 NO_CACHE)
foreach(candidate IN ITEMS ${vnh_debian_python3} ${vnh_path_python3})
  if(candidate AND NOT vnh_pil_python)
    execute_process(COMMAND ${candidate} -I -c "import PIL.Image"
                    RESULT_VARIABLE vnh_pil_import OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    if(vnh_pil_import EQUAL 0)
      set(vnh_pil_python ${candidate})
    endif()
  endif()
endforeach()
if(NOT vnh_pil_python)
  message(WARNING "No python3 with PIL found; the written-image tests will fail. Run scripts/setup.")
  set(vnh_pil_python python3)
endif()
foreach(vnh_test IN LISTS vnh_written_image_tests)
  if(TARGET ${vnh_test})
    target_compile_definitions(${vnh_test} PRIVATE
      VNH_TEST_PIL_PYTHON3="${vnh_pil_python}"
      VNH_TEST_WRITTEN_IMAGE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/written_image_oracle.py")
  endif()
endforeach()
