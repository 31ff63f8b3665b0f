#pragma once

#include <functional>

namespace tamby::test {

// Runs `body` inside a wxBase application with an active event loop, as the
// benchmarks on the whole stack need; returns its exit code, or 2 when wx
// does not start.
int RunOnEventLoop(int argc, char** argv, const std::function<int()>& body);

}  // namespace tamby::test
