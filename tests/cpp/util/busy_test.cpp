/*
 * Tests the UseCount guard. Several SharedUse marks may be held at once. While any mark is held,
 * ExclusiveUse and require_unused throw a runtime_error whose text is built from the operation,
 * object and advice strings. Marks end with their scope, and a copied or assigned UseCount starts
 * with no marks.
 */
#include "zerkol/util/busy.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "../test_support.h"

namespace {

using zerkol::test_support::message_of;
using namespace zerkol::util;

// The message is built from the three strings passed below: the operation, what is in use, and the
// suggested alternative.
constexpr const char* kInUse = "Op: this thing is in use by a running simulation; do something else";

TEST(UseCount, SharedMarksNestAndExclusiveRefusesWhileAnyIsHeld) {
  UseCount use;
  EXPECT_FALSE(use.in_use());
  {
    const SharedUse a(use);
    const SharedUse b(use);
    EXPECT_TRUE(use.in_use());
    EXPECT_EQ(message_of<std::runtime_error>([&] { ExclusiveUse e(use, "Op", "thing", "do something else"); }),
              kInUse);
    EXPECT_EQ(message_of<std::runtime_error>([&] { require_unused(use, "Op", "thing", "do something else"); }),
              kInUse);
  }
  EXPECT_FALSE(use.in_use());
  {
    const ExclusiveUse e(use, "Op", "thing", "do something else");
    EXPECT_EQ(message_of<std::runtime_error>([&] { ExclusiveUse f(use, "Op", "thing", "do something else"); }),
              kInUse);
  }
  EXPECT_FALSE(use.in_use());
  EXPECT_NO_THROW(require_unused(use, "Op", "thing", "do something else"));
}

TEST(UseCount, CopiesStartUnused) {
  UseCount use;
  const SharedUse held(use);
  // The copy is made while held is still alive, yet it reports not in use.
  const UseCount copy = use;
  EXPECT_TRUE(use.in_use());
  EXPECT_FALSE(copy.in_use());
  UseCount assigned;
  assigned = use;
  EXPECT_FALSE(assigned.in_use());
}

}  // namespace
