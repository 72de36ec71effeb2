// The temporary directory of a GoogleTest test, named after it
// (torvex-Suite.Case-XXXXXX): a member of the fixture, so it is made
// before SetUp and removed after TearDown, whatever failed in between.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tempdir.h"

namespace torvex::testdata {

// "Suite.Case" of the test running now ("test" outside one).
inline std::string ThisTestName() {
  const ::testing::TestInfo* t =
      ::testing::UnitTest::GetInstance()->current_test_info();
  if (t == nullptr) return "test";
  return std::string(t->test_suite_name()) + "." + t->name();
}

class TestTempDir : public TempDir {
 public:
  explicit TestTempDir(Mode mode = kStay) : TempDir(ThisTestName(), mode) {}
};

}  // namespace torvex::testdata
