#pragma once
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "test_app.hpp"

namespace qv {

// A command invoked with bad arguments and the exact error text it must answer with.
struct ArgumentErrorCase {
  const char* cmd;
  const char* args;  // JSON text
  const char* expected;
};

inline void expect_argument_errors(std::span<const ArgumentErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    Answer a = call(c.cmd, Json::parse(c.args));
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(c.expected));
  }
}

}  // namespace qv
