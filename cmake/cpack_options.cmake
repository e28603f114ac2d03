# Read by cpack for each generator: an archive (.tar.gz, .zip) is for people
# who want the program, so it holds the program's component alone, in a
# folder named as the archive is.
if(CPACK_GENERATOR MATCHES "TGZ|ZIP")
  set(CPACK_COMPONENTS_ALL runtime)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
