# Writes the pkg-config file of VelmorMdApi. Run as a script (cmake -P) at
# install time, when the real installation prefix is known.
#   PC_TEMPLATE  VelmorMdApi.pc.in
#   PC_OUT       the file to write
#   PC_PREFIX    the installation prefix
#   PC_LIBDIR    the library directory, relative to the prefix or absolute
#   PC_INCLUDEDIR the header directory, relative to the prefix or absolute
#   PC_VERSION   the version to state
# With a relative library directory the file finds the prefix relative to
# itself, so the installed tree can be moved; with an absolute one the
# prefix is written as it is.
foreach(_var PC_TEMPLATE PC_OUT PC_PREFIX PC_LIBDIR PC_INCLUDEDIR PC_VERSION)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "write_pc.cmake: ${_var} is not set")
  endif()
endforeach()

if(IS_ABSOLUTE "${PC_LIBDIR}")
  set(PC_PREFIX_LINE "${PC_PREFIX}")
  set(PC_LIBDIR_LINE "${PC_LIBDIR}")
else()
  # From <prefix>/<libdir>/pkgconfig back up to <prefix>.
  file(RELATIVE_PATH _up "/velmor_root/${PC_LIBDIR}/pkgconfig" "/velmor_root")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(PC_PREFIX_LINE "\${pcfiledir}/${_up}")
  set(PC_LIBDIR_LINE "\${prefix}/${PC_LIBDIR}")
endif()
if(IS_ABSOLUTE "${PC_INCLUDEDIR}")
  set(PC_INCLUDEDIR_LINE "${PC_INCLUDEDIR}")
else()
  set(PC_INCLUDEDIR_LINE "\${prefix}/${PC_INCLUDEDIR}")
endif()
configure_file("${PC_TEMPLATE}" "${PC_OUT}" @ONLY)
