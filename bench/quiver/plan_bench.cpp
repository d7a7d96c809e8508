// Speed of planning: computeUpdateSolution for a large release against an
// empty folder and against an identical one, best of several runs.
//
//     plan_bench [--files N] [--runs N]
//
// The target release (100,000 files by default, in 1,000 folders, with a raw
// and an LZMA download per content and one content in ten shared) is built
// from a generated release manifest text, so the manifest reading is timed
// too, for reference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "logging/log.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"

namespace {

std::string hex40(std::mt19937_64& rng) {
    static const char digits[] = "0123456789abcdef";
    std::string out(40, '0');
    for (char& c : out)
        c = digits[rng() % 16];
    return out;
}

std::string manifest(std::size_t files) {
    std::mt19937_64 rng(7);
    std::string text = R"({"files": {)";
    std::string shared = hex40(rng);
    for (std::size_t i = 0; i < files; ++i) {
        const std::string content = i % 10 == 0 ? shared : hex40(rng);
        const std::uint64_t size = 1024 + rng() % (4u << 20);
        if (i != 0)
            text += ",\n";
        text += "\"assets/d" + std::to_string(i % 1000) + "/sub/file" + std::to_string(i) +
                ".dat\": {\"type\": \"file\", \"executable\": " + (i % 7 == 0 ? "true" : "false") +
                ", \"downloads\": {\"raw\": {\"sha1\": \"" + content +
                "\", \"size\": " + std::to_string(size) + ", \"url\": \"https://cdn.test/" +
                content + "\"}, \"lzma\": {\"sha1\": \"" + hex40(rng) +
                "\", \"size\": " + std::to_string(size / 3) + ", \"url\": \"https://cdn.test/" +
                content + ".lzma\"}}}";
    }
    return text + "}}";
}

double bestSeconds(int runs, const std::function<void()>& body) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0 || seconds < best)
            best = seconds;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 100000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--files")
            files = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        else if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    logging::setLogHandler([](std::string_view) {});

    const std::string text = manifest(files);
    quiver::release target;
    const double readSeconds =
        bestSeconds(1, [&] { target = quiver::release::fromQuiverManifestContents(text); });
    if (!target.valid || target.files.size() != files) {
        std::fprintf(stderr, "the generated manifest did not read\n");
        return 1;
    }
    quiver::release empty;
    empty.valid = true;
    empty.directories.insert(ostrum::filesystem::path());
    const auto staging = ostrum::filesystem::path::fromUnixyPath("/var/tmp/staging");

    // Results are kept until all runs are done, so that the times are those of
    // the computation, not of freeing the previous plan.
    std::vector<quiver::update_solution> plans;
    plans.reserve(static_cast<std::size_t>(runs) * 2);
    const double fromEmpty = bestSeconds(
        runs, [&] { plans.push_back(quiver::computeUpdateSolution(staging, empty, target)); });
    const std::size_t operations = plans.back().operations.size();
    const std::size_t downloads = plans.back().downloads.size();
    const double identical = bestSeconds(
        runs, [&] { plans.push_back(quiver::computeUpdateSolution(staging, target, target)); });
    const std::size_t identicalOperations = plans.back().operations.size();
    const auto freeStart = std::chrono::steady_clock::now();
    plans.clear();
    const double freeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - freeStart).count() / runs;
    if (identicalOperations != 0) {
        std::fprintf(stderr, "an identical release needed operations\n");
        return 1;
    }

    std::printf("%zu files (%.1f MB of manifest), best of %d runs\n", files,
                static_cast<double>(text.size()) / 1e6, runs);
    std::printf("%-42s %8.3f s  (one run)\n", "read manifest (fromQuiverManifestContents)",
                readSeconds);
    std::printf("%-42s %8.3f s  (%zu operations, %zu downloads)\n", "plan against an empty folder",
                fromEmpty, operations, downloads);
    std::printf("%-42s %8.3f s\n", "plan against an identical folder", identical);
    std::printf("%-42s %8.3f s  (mean, outside the times above)\n", "freeing one plan from empty",
                freeSeconds);
    std::printf("target: each plan under 1 s: %s\n",
                fromEmpty < 1.0 && identical < 1.0 ? "met" : "NOT met");
    return 0;
}
