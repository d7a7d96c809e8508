/*
 * Creates and removes scratch folders, fills and reads them, and runs code without root's rights.
 * Set-up steps that fail in TempDir or writeFile abort the whole test binary, while the reading
 * helpers readFile and entriesOf return something empty instead. openToEveryone prepares a folder
 * for code that runUnprivileged then executes as another user.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace velmora::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
    std::string pattern = base + "/velmora-test-XXXXXX";
    // mkdtemp replaces the six X in place, so afterwards `pattern` holds the name of the folder
    // that was made.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot create a temporary directory under " << base << "\n";
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make everything removable.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory() follows links, so links are ruled out first; otherwise a folder outside
        // the tree could have its mode changed. The iterator enters a folder only at the next
        // increment, by which time its owner can read and search it.
        if (!it->is_symlink() && it->is_directory()) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails this late still shows in the check below.
    out.close();
    if (!out) {
        std::cerr << "cannot write test file " << file << "\n";
        std::abort();
    }
}

void writeFileCreatingFolders(const std::string& file, const std::string& content) {
    std::error_code ec;
    // The error code is not looked at here: if a folder is missing after this, writeFile fails to
    // open the file and aborts.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    writeFile(file, content);
}

std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> contentsOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    // This overload throws when `dir` cannot be opened, unlike entriesOf.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = std::filesystem::relative(entry.path(), dir).string();
        // Links come first because is_directory() would answer for the link's target.
        if (entry.is_symlink())
            out[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            out[name] = "dir";
        else
            out[name] = readFile(entry.path());
    }
    return out;
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out;
    out.reserve(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps modulo 2^32. The top byte is taken because the low bits of
        // such a generator repeat after short periods. Seed 0 starts with x = 1, which becomes
        // 1103527590, whose top byte is 65.
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

int runUnprivileged(const std::function<int()>& body) {
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::cout.flush();
    std::cerr.flush();
    pid_t pid = fork();
    if (pid < 0)
        return 125;
    if (pid == 0) {
        constexpr uid_t kNobody = 65534;
        if (getuid() == 0) {
            // The user id goes last: once it is dropped, the process may no longer change its
            // groups.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(125);
            }
        }
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by signal 11 gives 139, as in a shell. A normal exit keeps the low eight bits
    // of body's result, so 256 would read as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void openToEveryone(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto open = [&](const fs::path& p) {
        auto extra = fs::perms::others_read | fs::perms::group_read;
        if (fs::is_directory(fs::symlink_status(p, ec))) {
            extra |= fs::perms::others_exec | fs::perms::group_exec;
        }
        fs::permissions(p, extra, fs::perm_options::add, ec);
    };
    open(dir);
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows links, so a link is skipped to leave its target's mode
        // alone.
        if (!it->is_symlink())
            open(it->path());
    }
}

}  // namespace velmora::testing
