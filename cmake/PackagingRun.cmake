# Read by cpack at the start of each run (CPACK_PROJECT_CONFIG_FILE).
# python3-servo's version names the Debian release of its Python, and all
# packages of a run have one version: it is made in a run of its own.
list(FIND CPACK_COMPONENTS_ALL python _servo_python) # cpack knows no IN_LIST
if(_servo_python GREATER -1)
  if(NOT CPACK_COMPONENTS_ALL STREQUAL "python")
    message(FATAL_ERROR "python3-servo has a version of its own: make it alone, "
                        "cpack -G DEB -D CPACK_COMPONENTS_ALL=python")
  endif()
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${CPACK_SERVO_PYTHON_RELEASE})
endif()
