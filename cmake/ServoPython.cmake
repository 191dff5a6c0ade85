# Finds what the Python module needs: pybind11's headers, and Python's
# headers for the target. Sets SERVO_PYTHON_FOUND and, when found,
# SERVO_PYTHON_INCLUDE_DIRS, SERVO_PYTHON_SUFFIX, SERVO_PYTHON_VERSION and
# SERVO_PYTHON_DEBIAN (the Debian release whose Python it is, from
# os-release; empty on other systems), and SERVO_PYTHON_OTHER_RELEASE when
# that is not this machine's.
#
# The interpreter is Debian's python3, not the first on PATH: a pyenv or
# virtualenv there must not decide what a Debian package installs. A cross
# build takes the target's pyconfig.h from SERVO_PYTHON_ROOT (libpython3.X-dev
# of the target, installed or unpacked). A root other than /, native or cross,
# decides the rest too, so that a module for another Debian release's Python
# (scripts/trixie.sh) is that Python's: the version is that of its headers,
# pybind11 its own where it has one, the release its os-release's (else this
# machine's); no interpreter runs here.
set(SERVO_PYTHON AUTO CACHE STRING
    "Build the Python module: AUTO (when pybind11 and Python's headers are found), ON or OFF")
set_property(CACHE SERVO_PYTHON PROPERTY STRINGS AUTO ON OFF)
if(EXISTS /usr/bin/python3)
  set(_servo_py_default /usr/bin/python3)
else()
  find_program(_servo_py_default python3)
endif()
set(SERVO_PYTHON_EXECUTABLE "${_servo_py_default}" CACHE FILEPATH
    "The python3 the module is built for (Debian's, whatever is first on PATH)")
set(SERVO_PYTHON_ROOT / CACHE PATH
    "Cross builds, or another Debian release: the root under which the target's Python headers are (usr/include/TRIPLET/python3.X)")

set(SERVO_PYTHON_FOUND OFF)
set(SERVO_PYTHON_OTHER_RELEASE OFF)
function(_servo_python_missing why)
  if(SERVO_PYTHON STREQUAL "ON")
    message(FATAL_ERROR "SERVO_PYTHON=ON: ${why}")
  endif()
  message(STATUS "Python module: not built (${why})")
endfunction()

# VERSION_ID of the first os-release found, if it is Debian's.
function(_servo_debian_release out)
  set(_release "")
  foreach(_f ${ARGN})
    if(EXISTS ${_f})
      file(STRINGS ${_f} _os REGEX "^(ID|VERSION_ID)=")
      if("ID=debian" IN_LIST _os AND _os MATCHES "VERSION_ID=\"([0-9]+)\"")
        set(_release ${CMAKE_MATCH_1})
      endif()
      break()
    endif()
  endforeach()
  set(${out} "${_release}" PARENT_SCOPE)
endfunction()

function(_servo_find_python)
  if(SERVO_PYTHON STREQUAL "OFF")
    return()
  endif()
  if((SERVO_SANITIZE OR SERVO_FUZZ) AND SERVO_PYTHON STREQUAL "AUTO")
    message(STATUS "Python module: not built in a sanitizer build")
    return()
  endif()
  set(_root ${SERVO_PYTHON_ROOT})
  set(_arch ${CMAKE_LIBRARY_ARCHITECTURE})
  if(NOT _root STREQUAL "/")
    # The root's own Python: the one version whose headers it holds.
    file(GLOB _pyconfigs ${_root}/usr/include/${_arch}/python3.*/pyconfig.h)
    list(LENGTH _pyconfigs _n)
    if(NOT _arch OR NOT _n EQUAL 1)
      _servo_python_missing("not one Python's headers for ${_arch} under ${_root} but ${_n} "
                            "(libpython3.X-dev:ARCH; scripts/python-target.sh or scripts/trixie.sh unpacks them)")
      return()
    endif()
    string(REGEX REPLACE ".*/python(3\\.[0-9]+)/pyconfig.h$" "\\1" _version ${_pyconfigs})
  else()
    if(NOT SERVO_PYTHON_EXECUTABLE OR NOT EXISTS "${SERVO_PYTHON_EXECUTABLE}")
      _servo_python_missing("no python3 (install python3-dev)")
      return()
    endif()
    execute_process(COMMAND ${SERVO_PYTHON_EXECUTABLE} -c
      "import sys, sysconfig; print('%d.%d' % sys.version_info[:2]); print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX'))"
      OUTPUT_VARIABLE _out RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0)
      _servo_python_missing("${SERVO_PYTHON_EXECUTABLE} does not run")
      return()
    endif()
    string(REPLACE "\n" ";" _out "${_out}")
    list(GET _out 0 _version)
    list(GET _out 1 _include)
    list(GET _out 2 _suffix)
  endif()

  # pybind11 as the target's Debian builds its own modules with, where the
  # root has it; else this machine's.
  if(NOT _root STREQUAL "/")
    find_path(SERVO_PYBIND11_INCLUDE_DIR pybind11/pybind11.h PATHS ${_root}/usr/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  find_path(SERVO_PYBIND11_INCLUDE_DIR pybind11/pybind11.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT SERVO_PYBIND11_INCLUDE_DIR)
    _servo_python_missing("no pybind11 headers (install pybind11-dev)")
    return()
  endif()
  file(STRINGS ${SERVO_PYBIND11_INCLUDE_DIR}/pybind11/detail/common.h _pb_lines
       REGEX "^#define PYBIND11_VERSION_(MAJOR|MINOR|PATCH) ")
  string(REGEX REPLACE "[^;]*_(MAJOR|MINOR|PATCH) +([0-9a-z.]+)" "\\2" _pb_version "${_pb_lines}")
  string(REPLACE ";" "." _pb_version "${_pb_version}")

  # Symlinks only, so that a cross build never sees the host's /usr/include.
  set(_shim ${PROJECT_BINARY_DIR}/python-include)
  file(REMOVE_RECURSE ${_shim})
  file(MAKE_DIRECTORY ${_shim})
  file(CREATE_LINK ${SERVO_PYBIND11_INCLUDE_DIR}/pybind11 ${_shim}/pybind11 SYMBOLIC)
  if(CMAKE_CROSSCOMPILING OR NOT _root STREQUAL "/")
    set(_include ${_root}/usr/include/python${_version})
    set(_pyconfig ${_root}/usr/include/${_arch}/python${_version})
    if(NOT _arch OR NOT EXISTS ${_include}/Python.h OR NOT EXISTS ${_pyconfig}/pyconfig.h)
      _servo_python_missing("no Python ${_version} headers for ${_arch} under ${_root} "
                            "(libpython${_version}-dev:ARCH; scripts/python-target.sh unpacks them)")
      return()
    endif()
    # Debian's pyconfig.h includes <TRIPLET/python3.X/pyconfig.h>.
    file(MAKE_DIRECTORY ${_shim}/${_arch})
    file(CREATE_LINK ${_pyconfig} ${_shim}/${_arch}/python${_version} SYMBOLIC)
    string(REPLACE "." "" _nodot ${_version})
    set(_suffix .cpython-${_nodot}-${_arch}.so)
  elseif(NOT EXISTS ${_include}/Python.h)
    _servo_python_missing("no Python.h in ${_include} (install python3-dev)")
    return()
  endif()

  # The Debian release whose python3 the module is for: the root's, else
  # this machine's; none elsewhere.
  _servo_debian_release(_debian ${_root}/usr/lib/os-release ${_root}/etc/os-release
                        /usr/lib/os-release /etc/os-release)
  _servo_debian_release(_here /usr/lib/os-release /etc/os-release)

  set(SERVO_PYTHON_FOUND ON PARENT_SCOPE)
  set(SERVO_PYTHON_VERSION ${_version} PARENT_SCOPE)
  set(SERVO_PYTHON_SUFFIX ${_suffix} PARENT_SCOPE)
  set(SERVO_PYTHON_INCLUDE_DIRS ${_include} ${_shim} PARENT_SCOPE)
  set(SERVO_PYTHON_DEBIAN ${_debian} PARENT_SCOPE)
  if(NOT _debian STREQUAL _here)
    set(SERVO_PYTHON_OTHER_RELEASE ON PARENT_SCOPE)
  endif()
  if(_root STREQUAL "/" AND NOT CMAKE_CROSSCOMPILING)
    set(_from ${SERVO_PYTHON_EXECUTABLE})
  else()
    set(_from "headers under ${_root}")
  endif()
  if(_debian)
    string(APPEND _from ", Debian ${_debian}")
  endif()
  message(STATUS "Python module: for Python ${_version} (${_from}), "
                 "as _servo${_suffix}, with pybind11 ${_pb_version} (${SERVO_PYBIND11_INCLUDE_DIR})")
endfunction()
_servo_find_python()
