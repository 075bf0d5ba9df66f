# Writes pulsefold-node.service with the paths of this installation. The prefix is known only
# when installing: the Debian build installs to /usr, `cmake --install` to its own --prefix.
foreach(var PULSEFOLD_UNIT_TEMPLATE PULSEFOLD_UNIT_WORK PULSEFOLD_UNIT_DIR PULSEFOLD_BINDIR
            PULSEFOLD_SERVICE_CONFIG_DIR PULSEFOLD_EXAMPLES_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_unit.cmake: ${var} is not set")
  endif()
endforeach()

function(pulsefold_full_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

pulsefold_full_path(unit_dir "${PULSEFOLD_UNIT_DIR}")
pulsefold_full_path(bin_dir "${PULSEFOLD_BINDIR}")
set(PULSEFOLD_NODE_PATH "${bin_dir}/pulsefold-node")
pulsefold_full_path(PULSEFOLD_EXAMPLES_DIR "${PULSEFOLD_EXAMPLES_DIR}")
configure_file("${PULSEFOLD_UNIT_TEMPLATE}" "${PULSEFOLD_UNIT_WORK}/pulsefold-node.service" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES
     "${PULSEFOLD_UNIT_WORK}/pulsefold-node.service")
