# The warnings of our own code, written once: the top CMakeLists.txt gives
# them to voice_input_warnings, and platform/macos/syntax_check.cmake, a
# script run apart from the build, to the check of the .mm files.
set(VOICE_INPUT_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough)
