# The image tests compare decoded pixels with Pillow through image_oracle.py.
vnh_python_with(VNH_IMAGE_ORACLE_PYTHON PIL.Image)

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
