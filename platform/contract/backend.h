// A backend a contract suite runs against: a name for the test listings and
// a factory of its driver. Each backend's test file instantiates a suite
// with its backends and `BackendName`, so each test is named after its
// backend and prints that name, not the factory's bytes, as its parameter.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace voice_input::contract {

template <typename Driver>
struct Backend {
  const char* name;
  std::function<std::unique_ptr<Driver>()> make;
};

template <typename Driver>
void PrintTo(const Backend<Driver>& backend, std::ostream* out) {
  *out << backend.name;
}

// INSTANTIATE_TEST_SUITE_P's name generator.
struct BackendName {
  template <typename Driver>
  std::string operator()(const ::testing::TestParamInfo<Backend<Driver>>& info) const {
    return info.param.name;
  }
};

}  // namespace voice_input::contract
