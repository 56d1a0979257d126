#pragma once
#include "fakes/test_support.hpp"
// Stub programs for the local-runtime tests: written into a temporary folder by the test
// binary's main.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tovrani::runtime::local::testing {

using tovrani::testing::Eventually;
using tovrani::testing::WriteExecutable;


// The folder with the stubs (llama-server, ollama); set by main.
std::string& StubDir();


using tovrani::testing::TempDir;

}  // namespace tovrani::runtime::local::testing
