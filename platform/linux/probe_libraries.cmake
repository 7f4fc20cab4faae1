# Run by CTest (LinuxExecutable.ProbeLoadsOnlyTheCLibrary): `BINARY --status`
# under the loader's trace, which names every library it initialises. Only the
# C library and the loader may be among them: each library more costs every
# start, the probe's included, about a tenth of a minimal C program's whole
# run, whether it was named at link time or opened later.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LD_DEBUG=libs ${BINARY} --status
  OUTPUT_VARIABLE out ERROR_VARIABLE trace RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --status exited with ${status}:\n${out}${trace}")
endif()
string(REGEX MATCHALL "calling init: [^\n]+" inits "${trace}")
if(NOT inits)
  message(FATAL_ERROR "the loader's trace names no library:\n${trace}")
endif()
set(others "")
foreach(init IN LISTS inits)
  string(REGEX REPLACE "^calling init: " "" path "${init}")
  get_filename_component(name "${path}" NAME)
  if(NOT name MATCHES "^(libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+)$")
    string(APPEND others "  ${path}\n")
  endif()
endforeach()
if(others)
  message(FATAL_ERROR "--status loads libraries besides the C library:\n${others}")
endif()
