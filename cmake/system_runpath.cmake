# SPDX-License-Identifier: MIT
# system_runpath.cmake: run by `cmake --install` after the tool is installed.
# The tool carries the RUNPATH $ORIGIN/../LIBDIR so that it finds the library
# of its own prefix wherever that is.  Where the library goes into a folder
# the loader searches anyway (prefix /usr), that RUNPATH is only a custom
# search path, which distributions refuse, so it is taken out again.  This
# is decided for the prefix of the install itself, not of the configure, so
# that `cmake --install BUILD --prefix /usr` gets it right too.
#
# Set by the caller: VARDEL_TOOL (the tool's path under the prefix),
# VARDEL_LIBDIR (CMAKE_INSTALL_LIBDIR) and VARDEL_SYSTEM_LIBDIRS (the
# compiler's and the platform's implicit link folders).
set(libdir "${VARDEL_LIBDIR}")
if(NOT IS_ABSOLUTE "${libdir}")
  set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
endif()
get_filename_component(libdir "${libdir}" ABSOLUTE)
set(system NO)
foreach(dir IN LISTS VARDEL_SYSTEM_LIBDIRS)
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(dir STREQUAL libdir)
    set(system YES)
  endif()
endforeach()
if(system)
  set(tool "${VARDEL_TOOL}")
  if(NOT IS_ABSOLUTE "${tool}")
    set(tool "${CMAKE_INSTALL_PREFIX}/${tool}")
  endif()
  file(RPATH_REMOVE FILE "$ENV{DESTDIR}${tool}")
  message(STATUS "No RUNPATH in ${tool}: ${libdir} is a system library folder")
endif()
