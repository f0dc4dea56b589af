#pragma once
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/json.hpp"
#include "test_app.hpp"

namespace qv {

// A command invoked with bad arguments and the exact error text it must answer with.
struct ArgumentErrorCase {
  const char* cmd;
  const char* args;  // JSON text
  const char* expected;
};

// Each case runs twice: with its arguments as a plain JSON tree, and as the invocation reader gives
// them (byte arrays read straight into bytes).
inline void expect_argument_errors(std::span<const ArgumentErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    Json read = parse_invocation(std::string(R"({"args":)") + c.args + "}");
    ASSERT_FALSE(read.is_discarded());
    for (Json args : {Json::parse(c.args), read["args"]}) {
      Answer a = call(c.cmd, std::move(args));
      ASSERT_TRUE(a.answered);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, Json(c.expected));
    }
  }
}

}  // namespace qv
