/*
 * Builds the larger file operations (copying, path resolution, folder creation, tree walks) out of
 * primitives that a concrete file system overrides. Errors travel through the std::error_code
 * argument, and a step that fails without setting one is turned into EIO where the copy and the
 * walk depend on it. Comparisons between paths first pass through weakly_canonical_checked, which
 * resolves the existing part with canonical and appends the rest. recursive_directory_iterator
 * keeps a stack of open directories and writes its errors into the code given to its constructor.
 */
#include "filesystem/base_filesystem.h"

#include <cerrno>
#include <deque>

namespace ostrum::filesystem {
namespace {

// A code of its own lets a caller tell a lacking feature from a failed operation: the iterator's
// identify falls back to another method on exactly this error.
void setNotSupported(std::error_code& ec) {
    ec = makeError(ENOTSUP);
}

bool isMissing(file_type type) {
    return type == file_type::none || type == file_type::not_found;
}

bool isNoSuchFile(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory;
}

// The size copy_contents asks for per read, so that a large file is not requested in one piece.
constexpr std::size_t kCopyChunk = 32768;

}  // namespace

// --- Primitives: the defaults fail with ENOTSUP. ---

bool base_filesystem::exists(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

file_status base_filesystem::status(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

file_status base_filesystem::symlink_status(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

// Fails with unknown_size and not 0, so that a failure cannot be taken for an empty file.
std::uint64_t base_filesystem::file_size(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return unknown_size;
}

path base_filesystem::read_symlink(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

bool base_filesystem::is_writable(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

std::unique_ptr<base_directory> base_filesystem::open_directory(const path&,
                                                                std::error_code& ec) const {
    setNotSupported(ec);
    return nullptr;
}

space_info base_filesystem::space(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

bool base_filesystem::resize(const path&, std::uint64_t, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

path base_filesystem::temp_directory_path(std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

path base_filesystem::getcwd(std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

bool base_filesystem::chdir(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

path base_filesystem::absolute_path(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

bool base_filesystem::mkdir(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::rmdir(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::rename(const path&, const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::symlink(const path&, const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::set_executable(const path&, bool, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

file_time base_filesystem::last_write_time(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return file_time{};
}

file_handle base_filesystem::open_file(const path&, const char*, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

std::uint64_t base_filesystem::file_size(file_handle&, std::error_code& ec) const {
    setNotSupported(ec);
    return unknown_size;
}

bool base_filesystem::close_file(file_handle&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::read_file(file_handle&, std::string&, std::size_t,
                                std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::write_file(file_handle&, const char*, std::size_t,
                                 std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::set_file_pointer(file_handle&, std::uint64_t, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

bool base_filesystem::remove_impl(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

file_status base_filesystem::status(file_handle&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

temp_file base_filesystem::create_temp_file(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

file_identity base_filesystem::identify(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

std::unique_ptr<base_content_reader> base_filesystem::open_for_reading(const path&,
                                                                       std::error_code& ec) const {
    setNotSupported(ec);
    return nullptr;
}

bool base_filesystem::sync_filesystem(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

// Private folders and exclusive files.

bool base_filesystem::make_private_directory(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return false;
}

file_handle base_filesystem::create_exclusive(const path&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

file_identity base_filesystem::identify_open_file(file_handle&, std::error_code& ec) const {
    setNotSupported(ec);
    return {};
}

// --- scoped_file. ---

scoped_file& scoped_file::operator=(scoped_file&& other) noexcept {
    // Without this test a self-assignment would close the very handle it is meant to keep.
    if (this != &other) {
        std::error_code ignored;
        // An error of this close is lost, as it is in the destructor. Code that writes must call
        // close itself to learn whether its last bytes arrived, as copy_to_temporary does.
        close(ignored);
        fs_ = other.fs_;
        handle_ = other.release();
    }
    return *this;
}

scoped_file::~scoped_file() {
    std::error_code ignored;
    close(ignored);
}

bool scoped_file::close(std::error_code& ec) {
    // Nothing held counts as closed, which makes a second close harmless and lets the destructor
    // run after an explicit close or a release.
    if (handle_.stream == nullptr || fs_ == nullptr) {
        clearError(ec);
        return true;
    }
    const bool closed = fs_->close_file(handle_, ec);
    // A failed fclose has released the stream too: it is never closed twice.
    handle_.stream = nullptr;
    return closed;
}

// Hands the handle to the caller, who must close it from now on; this object's close then does
// nothing.
file_handle scoped_file::release() noexcept {
    file_handle out = handle_;
    handle_ = {};
    return out;
}

// --- Composite operations. ---

bool base_filesystem::copy_file(const path& from, const path& to, bool executable,
                                std::error_code& ec) const {
    // The source is opened before the temporary file is made, so a missing source leaves nothing
    // to clean up.
    scoped_file source(*this, open_file(from, "rb", ec));
    if (ec)
        return false;

    // A new file of its own beside the target: the target appears only
    // through the final rename, so it never holds a partial copy, and no file
    // that happens to exist there (another file of a release, a planted link)
    // is written through.
    temp_file created = create_temp_file(to, ec);
    if (ec)
        return false;
    const path temporary = created.path;
    scoped_file target(*this, created.handle);

    copy_to_temporary(source, target, ec);
    // The order matters: the content is complete and closed, then the executable flag is set, and
    // only then does the file take the target's name. Nobody can find the target with the new
    // content but the old flag.
    if (!ec && set_executable(temporary, executable, ec) && rename(temporary, to, ec))
        return true;

    // The cleanup has its own error code, so the caller still sees why the copy failed and not how
    // the removal went.
    std::error_code cleanup;
    file_status st = symlink_status(temporary, cleanup);
    if (!cleanup && !isMissing(st.type))
        remove_impl(temporary, cleanup);
    return false;
}

void base_filesystem::copy_to_temporary(scoped_file& source, scoped_file& target,
                                        std::error_code& ec) const {
    // Both files are closed on either outcome. After a failed copy the close errors are ignored,
    // which keeps the first error in ec.
    copy_contents(source.get(), target.get(), ec);
    std::error_code ignored;
    source.close(ignored);
    // Closing flushes the last buffered bytes, so its failure counts.
    if (!ec) {
        if (!target.close(ec) && !ec)
            ec = makeError(EIO);
    } else {
        target.close(ignored);
    }
}

// Copies chunk by chunk until a successful read returns an empty buffer, which is the only sign of
// the end of the file. Any return with ec clear therefore means that everything was read and
// written.
void base_filesystem::copy_contents(file_handle& source, file_handle& target,
                                    std::error_code& ec) const {
    std::string buffer;
    while (true) {
        if (!read_file(source, buffer, kCopyChunk, ec)) {
            // A read that fails must never pass for the end of the file.
            if (!ec)
                ec = makeError(EIO);
            return;
        }
        if (buffer.empty())
            return;
        if (!write_file(target, buffer.data(), buffer.size(), ec) && !ec)
            ec = makeError(EIO);
        if (ec)
            return;
    }
}

// Climbs from the path to its nearest existing ancestor and answers for that one, so it can be
// asked about a folder that is still to be created. For /a/b/c with only /a present, the answer is
// is_writable of /a.
bool base_filesystem::recursive_is_writable(const path& p, std::error_code& ec) const {
    path current = p;
    while (true) {
        bool found = exists(current, ec);
        if (ec)
            return false;
        if (found)
            return is_writable(current, ec);
        if (current.components.empty())
            return false;
        current = current.parent_path();
    }
}

// Leaves the caller's error code untouched: the only sign of a failure is an empty result, which
// callers must test for.
path base_filesystem::weakly_canonical(const path& p, std::error_code&) const {
    std::error_code unused;
    return weakly_canonical_checked(p, unused);
}

// Resolves the longest existing front part of the path and appends the missing tail as written.
// With only /a present, /a/new/x gives rest = x, new and the result is canonical(/a) followed by
// new/x. If not even the first component exists, the result is just the normalised text of p.
path base_filesystem::weakly_canonical_checked(const path& p, std::error_code& ec) const {
    if (p.components.empty())
        return p.lexically_normal();
    path head = p;
    std::vector<std::string> rest;  // the tail of p's components not in head, last first
    while (true) {
        std::error_code local;
        file_status st = status(head, local);
        if (st.type == file_type::not_found) {
            rest.push_back(head.components.back());
            head.components.pop_back();
            if (head.components.empty())
                return p.lexically_normal();
            continue;
        }
        // An unknown status is an error, not a missing file. Treating it as missing would return
        // an unresolved path, and is_in_subtree could then give a wrong answer.
        if (st.type == file_type::unknown) {
            ec = local ? local : makeError(EIO);
            return {};
        }
        path c = canonical(head, local);
        if (local) {
            ec = local;
            return {};
        }
        if (rest.empty())
            return c;
        // The missing tail cannot contain links, so its dots may be folded as text: with /a
        // present and new missing, /a/new/../x becomes /a/x.
        bool dots = false;
        for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
            dots = dots || *it == "." || *it == "..";
            c /= *it;
        }
        return dots ? c.lexically_normal() : c;
    }
}

// Resolves every link and dot of a path that must exist; a missing one gives ENOENT. The walk
// rebuilds the path component by component in cur, which holds only resolved components, and
// starts over whenever it meets a link.
path base_filesystem::canonical(const path& p, std::error_code& ec) const {
    getcwd(ec);
    if (ec)
        return {};
    path work = p.has_root() ? p : absolute_path(p, ec);
    if (ec)
        return {};

    std::error_code local;
    file_status st = status(work, local);
    if (st.type == file_type::not_found) {
        ec = makeError(ENOENT);
        return {};
    }
    if (local) {
        ec = local;
        return {};
    }

    int followed = 0;
    while (true) {
        // One walk over `work`; a symbolic link restarts it on the resolved path.
        path cur(work.components.begin(), work.components.begin(), work.root);
        bool restarted = false;
        for (std::size_t i = 0; i < work.components.size(); ++i) {
            const std::string& name = work.components[i];
            if (name == ".")
                continue;
            if (name == "..") {
                // cur is free of links here, so dropping its last component gives the real parent
                // folder. At the root there is nothing to drop, and ".." stays there.
                if (!cur.components.empty())
                    cur.components.pop_back();
                continue;
            }
            cur /= name;
            file_status link = symlink_status(cur, local);
            if (local) {
                ec = local;
                return {};
            }
            if (link.type != file_type::symlink)
                continue;

            // A cycle of links would restart the walk for ever.
            if (++followed > max_followed_links) {
                ec = makeError(ELOOP);
                return {};
            }
            path target = read_symlink(cur, ec);
            if (ec)
                return {};
            // A relative target counts from the folder that holds the link, so the link's own name
            // goes first. For /a/link/b with link pointing to ../c, cur becomes /a, next becomes
            // /a/../c/b, and the restarted walk ends at /c/b.
            cur.components.pop_back();
            path next = target.has_root() ? target : cur / target;
            next.components.insert(next.components.end(),
                                   work.components.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   work.components.end());
            work = std::move(next);
            restarted = true;
            break;
        }
        if (!restarted) {
            clearError(ec);
            return cur;
        }
    }
}

// Resolves p against base instead of the current directory. With base resolving to /a, b/c becomes
// /a/b/c; dots in p are kept, since the join does not normalise.
path base_filesystem::absolute_path(const path& p, const path& base, std::error_code& ec) const {
    if (p.has_root())
        return p;
    path resolved = absolute_path(base, ec);
    if (ec)
        return {};
    return resolved / p;
}

// Both paths are resolved first, so links and dots cannot hide where they lead. A path is in its
// own subtree, and false also stands for an error, so callers need ec to tell the two apart.
bool base_filesystem::is_in_subtree(const path& ancestor, const path& p,
                                    std::error_code& ec) const {
    clearError(ec);
    path a = weakly_canonical_checked(ancestor, ec);
    if (ec)
        return false;
    path b = weakly_canonical_checked(p, ec);
    if (ec)
        return false;
    if (a.root != b.root)
        return false;
    if (b.components.size() < a.components.size())
        return false;
    // Compares whole components, not text: /ab is not below /a.
    for (std::size_t i = 0; i < a.components.size(); ++i) {
        if (a.components[i] != b.components[i])
            return false;
    }
    return true;
}

bool base_filesystem::recursive_mkdir(const path& p, std::error_code& ec) const {
    path target;
    if (p.has_root()) {
        // Normalising first removes "..", so the recursion creates no folder that the path only
        // passes through.
        target = p.lexically_normal();
    } else {
        path cwd = getcwd(ec);
        if (ec)
            return false;
        target = (cwd / p).lexically_normal();
    }
    return recursive_mkdir_internal(target, ec);
}

// Goes up to the nearest existing folder and creates the missing ones on the way back. For /a/b/c
// with only /a present, the call for /a returns true, then /a/b is made, then /a/b/c. status
// follows links, so a link to a directory is accepted as a parent.
bool base_filesystem::recursive_mkdir_internal(const path& target, std::error_code& ec) const {
    file_status st = status(target, ec);
    if (ec && !isNoSuchFile(ec))
        return false;
    if (st.type == file_type::directory) {
        clearError(ec);
        return true;
    }
    if (isMissing(st.type)) {
        // Ends the recursion when there is no parent left to try.
        if (target.components.empty()) {
            ec = makeError(ENOENT);
            return false;
        }
        if (!recursive_mkdir_internal(target.parent_path(), ec))
            return false;
        return mkdir(target, ec);
    }
    ec = makeError(ENOTDIR);
    return false;
}

bool base_filesystem::remove(const path& p, std::error_code& ec) const {
    // Looks at the path itself, so a link whose target is gone still counts as present and reaches
    // remove_impl.
    file_status st = symlink_status(p, ec);
    if (ec)
        return false;
    if (isMissing(st.type)) {
        clearError(ec);
        return true;
    }
    return remove_impl(p, ec);
}

// Gives the way from base to p by cutting their common front: /a/b/c relative to /a/d shares one
// component, so one "../" is followed by b/c, giving ../b/c. On any error the result is p
// unchanged, with ec set.
path base_filesystem::relative(const path& p, const path& base, std::error_code& ec) const {
    clearError(ec);
    path a = weakly_canonical_checked(p, ec);
    if (ec)
        return p;
    path b = weakly_canonical_checked(base, ec);
    if (ec)
        return p;
    if (a.root != b.root) {
        ec = makeError(ENOENT);
        return p;
    }
    std::size_t common = 0;
    while (common < a.components.size() && common < b.components.size() &&
           a.components[common] == b.components[common]) {
        ++common;
    }
    std::string ups;
    for (std::size_t i = common; i < b.components.size(); ++i)
        ups += "../";
    path result = path::fromUnixyPath(ups);
    for (std::size_t i = common; i < a.components.size(); ++i)
        result /= a.components[i];
    return result;
}

// --- recursive_directory_iterator ---

// The stack of open directories of a walk, top at the back. Each frame holds
// the reader and the entry last read from it.
struct rdi_todo {
    struct frame {
        std::unique_ptr<base_directory> dir;
        directory_entry entry;
    };
    std::deque<frame> frames;
};

recursive_directory_iterator::recursive_directory_iterator(const base_filesystem& fs,
                                                           const path& root, std::error_code& ec)
    : fs_(&fs), ec_(&ec), entered_(root) {
    enter(root);
}

recursive_directory_iterator::~recursive_directory_iterator() = default;

const directory_entry& recursive_directory_iterator::operator*() const {
    return todo_->frames.back().entry;
}

// Asks the open directory first and goes through the path only when the reader does not support
// it. Other errors of the reader are passed on without a second try.
file_identity recursive_directory_iterator::identify(std::error_code& ec) const {
    const rdi_todo::frame& top = todo_->frames.back();
    file_identity id = top.dir->identify_entry(ec);
    if (ec == std::errc::not_supported)
        id = fs_->identify(top.entry.path(), ec);
    return id;
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
    if (todo_ != nullptr)
        advance();
    return *this;
}

// Opens dir as the new top frame and moves to its first entry. On failure the stack stays as it
// was, so the walk still stands on the directory that could not be opened, with the error in *ec_.
void recursive_directory_iterator::enter(const path& dir) {
    std::unique_ptr<base_directory> reader = fs_->open_directory(dir, *ec_);
    if (*ec_ || reader == nullptr) {
        if (!*ec_)
            *ec_ = makeError(EIO);
        return;
    }
    entered_ = dir;
    if (todo_ == nullptr)
        todo_ = std::make_shared<rdi_todo>();
    // "NULL" is a placeholder that the first name read replaces.
    todo_->frames.push_back({std::move(reader), directory_entry(fs_, dir / "NULL")});
    advance();
}

// Visits a directory before its content. For a root that lists a (holding x) and then b, the first
// entry is a, the next step enters it and gives x, and the step after that pops the frame of a and
// gives b.
void recursive_directory_iterator::advance() {
    if (descend_pending_) {
        // Must be cleared before enter, which calls advance again: left set, that call would try
        // to open the placeholder entry of the new frame.
        descend_pending_ = false;
        path dir = todo_->frames.back().entry.path();
        enter(dir);
        return;
    }
    advanceWithinDirectory();
    if (todo_ == nullptr || *ec_)
        return;
    // Pop the frames whose directories are done, resuming in each parent.
    while (todo_->frames.back().dir->finished()) {
        todo_->frames.pop_back();
        if (todo_->frames.empty()) {
            todo_.reset();
            return;
        }
        advanceWithinDirectory();
        // An error released the stack: no frame may be touched any more.
        if (todo_ == nullptr)
            return;
    }
}

// Reads the next name into the top frame. At the end of the directory the old entry stays and
// advance pops the frame; an error drops the whole stack, so ec is what tells a broken walk from a
// completed one.
void recursive_directory_iterator::advanceWithinDirectory() {
    auto& top = todo_->frames.back();
    std::string name;
    if (!top.dir->advance(*ec_, name)) {
        if (*ec_)
            todo_.reset();
        return;
    }
    top.entry.replace_last_component(name);
    // The directory usually tells the kind of each entry, which saves a
    // status call per entry on large trees.
    file_type type = top.dir->entry_type();
    if (type == file_type::unknown) {
        // symlink_status does not follow links, so a link to a directory keeps its own type and is
        // not entered, which also keeps link cycles out of the walk.
        type = fs_->symlink_status(top.entry.path(), *ec_).type;
        if (*ec_) {
            todo_.reset();
            return;
        }
    }
    top.entry.set_type(type);
    // Only noted here: the directory is opened on the next step, after the caller has seen its
    // entry.
    if (type == file_type::directory)
        descend_pending_ = true;
}

}  // namespace ostrum::filesystem
