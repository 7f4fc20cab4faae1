# Run by CTest (LinuxExecutable.OnlyCodeIsExecutable): no data of BINARY in a
# segment mapped executable. The probe's layout (probe_layout.ld) moves
# sections about, and a section put on the wrong side of the page boundary
# between code and data would be mapped executable with the code.
execute_process(
  COMMAND ${READELF} -lW ${BINARY}
  OUTPUT_VARIABLE headers ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -lW ${BINARY} failed:\n${errors}")
endif()
# The program headers, in order, then each one's sections in that order.
string(REGEX MATCHALL "\n  [A-Z_]+ +0x[^\n]+" programs "${headers}")
string(REGEX MATCH "Section to Segment mapping:.*" mapping "${headers}")
string(REGEX MATCHALL "\n   [0-9]+ [^\n]*" segments "${mapping}")
list(LENGTH programs count)
list(LENGTH segments mapped)
if(count EQUAL 0 OR NOT count EQUAL mapped)
  message(FATAL_ERROR "cannot read the segments of ${BINARY}:\n${headers}")
endif()
set(misplaced "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET programs ${i} program)
  list(GET segments ${i} sections)
  # The flags stand before the alignment, the header's last field.
  if(program MATCHES "^\n  LOAD .* R?W? ?E 0x[0-9a-f]+$")
    string(REGEX REPLACE "^\n   [0-9]+ " "" sections "${sections}")
    separate_arguments(sections UNIX_COMMAND "${sections}")
    foreach(section IN LISTS sections)
      if(NOT section MATCHES "^\\.(init|plt|plt\\.got|plt\\.sec|text(\\..*)?|fini)$")
        string(APPEND misplaced "  ${section}\n")
      endif()
    endforeach()
  endif()
endforeach()
if(misplaced)
  message(FATAL_ERROR "${BINARY} maps these sections executable:\n${misplaced}")
endif()
