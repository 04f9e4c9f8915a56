# The image tests compare decoded pixels with Pillow through image_oracle.py. They need
# a Python interpreter that imports PIL; when none is found they fail (they never skip).
if(NOT VNH_IMAGE_ORACLE_PYTHON)
  find_program(VNH_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(VNH_PATH_PYTHON3 python3)
  set(_vnh_oracle_python python3)
  foreach(_candidate IN ITEMS ${VNH_SYSTEM_PYTHON3} ${VNH_PATH_PYTHON3})
    execute_process(COMMAND ${_candidate} -c "import PIL" RESULT_VARIABLE _vnh_pil_rc OUTPUT_QUIET ERROR_QUIET)
    if(_vnh_pil_rc EQUAL 0)
      set(_vnh_oracle_python ${_candidate})
      break()
    endif()
  endforeach()
  set(VNH_IMAGE_ORACLE_PYTHON ${_vnh_oracle_python} CACHE STRING "Python interpreter with Pillow for the image tests")
endif()

# Fixtures are also written with libtiff and tinyexr directly (tiled and planar TIFFs, EXR).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VNH_IMAGE_TEST_LIBS REQUIRED IMPORTED_TARGET libtiff-4)
find_library(VNH_TINYEXR_LIBRARY tinyexr REQUIRED)

set(_vnh_image_read_tests
  image_codecs_test image_codecs_hostile_test image_loader_test image_loader_float_test
  image_thumbnail_test image_loader_hook_test)
foreach(_name IN LISTS _vnh_image_read_tests)
  set(_target test_core_image_io_${_name})
  if(NOT TARGET ${_target})
    continue()
  endif()
  target_compile_definitions(${_target} PRIVATE
    VNH_IMAGE_ORACLE_PYTHON="${VNH_IMAGE_ORACLE_PYTHON}"
    VNH_IMAGE_ORACLE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/image_oracle.py")
  target_link_libraries(${_target} PRIVATE PkgConfig::VNH_IMAGE_TEST_LIBS ${VNH_TINYEXR_LIBRARY})
endforeach()
