#pragma once
// Small helpers shared by the C++ tests.
#include <exception>
#include <string>

namespace zerkol::test_support {

// The message of the E that f throws; a recognisable text otherwise, so a
// comparison against the expected message fails with a clear diff.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

}  // namespace zerkol::test_support
