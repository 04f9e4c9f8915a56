# Oracle tests run Python scripts that check our files with numpy, Pillow or PyNaCl. They use
# the first python3 that can import the module they need, Debian's own first (scripts/setup
# installs the modules for it; a python3 earlier on PATH may lack them). Without one the tests
# still build, and fail when they run: they never skip.
find_program(VNH_DEBIAN_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VNH_PATH_PYTHON3 NAMES python3)

# Sets `out_var` to an interpreter that imports `module` (cached per module).
function(vnh_python_with out_var module)
  string(MAKE_C_IDENTIFIER "VNH_PYTHON_WITH_${module}" cache_var)
  if(NOT ${cache_var})
    set(found "")
    foreach(candidate IN ITEMS ${VNH_DEBIAN_PYTHON3} ${VNH_PATH_PYTHON3})
      if(candidate AND NOT found)
        execute_process(COMMAND ${candidate} -I -c "import ${module}"
                        RESULT_VARIABLE import_status OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
        if(import_status EQUAL 0)
          set(found ${candidate})
        endif()
      endif()
    endforeach()
    if(NOT found)
      message(WARNING "No python3 that imports ${module} found; its oracle tests will fail. Run scripts/setup.")
      set(${out_var} python3 PARENT_SCOPE)
      return()
    endif()
    set(${cache_var} ${found} CACHE FILEPATH "python3 that imports ${module}")
  endif()
  set(${out_var} ${${cache_var}} PARENT_SCOPE)
endfunction()
