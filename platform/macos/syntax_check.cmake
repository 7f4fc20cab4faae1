# Compiles every Objective-C++ file of the macOS backend against the
# declarations in sdk_declarations/, so that a wrong selector, type,
# nullability or block signature fails on a system without the SDK. Run by
# CTest (platform/macos/CMakeLists.txt):
#
#   cmake -DCLANGXX=clang++ -DSOURCE_DIR=<repository> [-DINCLUDE_DIRS=a|b]
#         -P syntax_check.cmake
#
# The warnings are those of voice_input_warnings (cmake/warnings.cmake), as
# errors, as in the default preset.
file(GLOB sources ${SOURCE_DIR}/platform/macos/*.mm)
if(NOT sources)
  message(FATAL_ERROR "no .mm files under ${SOURCE_DIR}/platform/macos")
endif()

include(${SOURCE_DIR}/cmake/warnings.cmake)
set(flags
  -x objective-c++ -std=c++20 -fobjc-runtime=macosx-13.0 -fobjc-arc -fblocks -fsyntax-only
  ${VOICE_INPUT_WARNING_FLAGS} -Werror
  -isystem ${SOURCE_DIR}/platform/macos/sdk_declarations
  -I ${SOURCE_DIR})
# clang's thread-safety analysis, for the annotated types the .mm files use
# (platform/mutex.h, through posix_output.h).
list(APPEND flags -Wthread-safety -Werror=thread-safety)
# The test framework's headers, for the contract test; the compiler's own
# directories stay where they are, or #include_next breaks.
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
list(REMOVE_ITEM include_dirs /usr/include /usr/local/include)
foreach(dir IN LISTS include_dirs)
  list(APPEND flags -isystem ${dir})
endforeach()

set(failed "")
foreach(source IN LISTS sources)
  get_filename_component(name ${source} NAME)
  execute_process(COMMAND ${CLANGXX} ${flags} ${source}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(STATUS "compiles: ${name}")
  else()
    message("${output}")
    list(APPEND failed ${name})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "do not compile against the SDK declarations: ${failed}")
endif()
