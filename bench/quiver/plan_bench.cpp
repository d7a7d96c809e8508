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
#include <string>
#include <vector>

#include "generated_manifest.h"
#include "logging/log.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"

namespace {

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

    const std::string text = bench::generatedReleaseManifest(files);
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
