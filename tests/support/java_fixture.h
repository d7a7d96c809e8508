// A real jar launcher for tests of the Java start: a main class
// "net.velmora.launcher.Main" that writes its working directory and then
// each argument, one per line, to "java-arguments.txt" in its working
// directory. Built with the installed JDK's javac and jar.
#pragma once

#include <string>

namespace velmora::testing {

// The installed Java executable with links resolved, or "" without a JDK
// (javac and jar are needed too).
std::string installedJava();

// Compiles the main class in `scratch` and writes the jar to `jar` (its
// folder must exist). Returns "" on success, else what went wrong.
std::string buildArgumentEchoJar(const std::string& scratch, const std::string& jar);

// Makes `javaDir`/bin/java a small script (mode 0755) that runs the installed
// Java executable, as an installed runtime would hold a program of its own.
// False when that is not possible.
bool installJavaRuntime(const std::string& javaDir);

// The text of that script.
std::string javaRuntimeScript();

}  // namespace velmora::testing
