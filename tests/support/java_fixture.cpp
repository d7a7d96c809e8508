/*
 * Builds a jar from an embedded Java source by running javac and jar as child processes, and
 * writes a shell script that hands over to the installed Java. installedJava() is the probe that
 * both the script text and installJavaRuntime() depend on.
 */
#include "support/java_fixture.h"

#include <filesystem>
#include <system_error>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {

std::string installedJava() {
    std::error_code ec;
    if (!std::filesystem::exists("/usr/bin/javac", ec) ||
        !std::filesystem::exists("/usr/bin/jar", ec))
        return "";
    // canonical() sets the error code when java itself is missing, so that case gives an empty
    // string too.
    std::filesystem::path java = std::filesystem::canonical("/usr/bin/java", ec);
    return ec ? std::string() : java.string();
}

std::string buildArgumentEchoJar(const std::string& scratch, const std::string& jar) {
    const std::string source_dir = scratch + "/src/net/velmora/launcher";
    std::filesystem::create_directories(source_dir);
    writeFile(source_dir + "/Main.java",
              "package net.velmora.launcher;\n"
              "import java.nio.file.*;\n"
              "public class Main {\n"
              "  public static void main(String[] args) throws Exception {\n"
              "    StringBuilder out = new StringBuilder(System.getProperty(\"user.dir\"));\n"
              "    for (String a : args) out.append('\\n').append(a);\n"
              "    Files.writeString(Paths.get(\"java-arguments.txt\"), out.toString());\n"
              "  }\n"
              "}\n");
    const ProcessOutcome javac =
        runProcess({"javac", "-d", scratch + "/classes", source_dir + "/Main.java"});
    if (javac.status != 0)
        return "javac: " + javac.err;
    // With -C the entries start at net/ instead of the scratch path, as class lookup by package
    // needs. No main class is named in the manifest, so the caller must name it when starting
    // Java.
    const ProcessOutcome archive = runProcess({"jar", "cf", jar, "-C", scratch + "/classes", "."});
    if (archive.status != 0)
        return "jar: " + archive.err;
    return "";
}

std::string javaRuntimeScript() {
    // exec keeps the script's process id for Java, and the quoted "$@" passes arguments with
    // spaces unsplit.
    return "#!/bin/sh\nexec '" + installedJava() + "' \"$@\"\n";
}

bool installJavaRuntime(const std::string& javaDir) {
    // Checked first, since the script would otherwise exec an empty name.
    if (installedJava().empty())
        return false;
    std::error_code ec;
    std::filesystem::create_directories(javaDir + "/bin", ec);
    if (ec)
        return false;
    writeFile(javaDir + "/bin/java", javaRuntimeScript());
    std::filesystem::permissions(javaDir + "/bin/java", std::filesystem::perms(0755), ec);
    return !ec;
}

}  // namespace velmora::testing
