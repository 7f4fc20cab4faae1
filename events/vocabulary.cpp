/*
 * Maps a numeric authorization status to a fixed word.
 */
#include "events/vocabulary.h"

namespace voice_input {

// The result views a string literal, so it never dangles.
std::string_view authorizationWord(AuthorizationStatus status) {
  switch (status) {
    case 0:
      return "not-determined";
    case 1:
      return "denied";
    case 2:
      return "restricted";
    case 3:
      return "authorized";
    default:
      return "unknown";
  }
}

}  // namespace voice_input
