/*
 * Passes filesystem calls on to a real filesystem, but lets a test make chosen calls fail with a
 * chosen errno. An operation first goes through check(), which counts it and asks the injected
 * rules for an error; on a hit the inner filesystem is normally not called at all. Handles carry
 * no path, so opened streams are remembered in a map that lets prefix rules apply to later reads,
 * writes and closes. Directory readers and directory handles are wrapped to report to the same
 * counters and rules, and one mutex guards rules, counters and map.
 */
#include "support/fault_filesystem.h"

#include "filesystem/beneath.h"

namespace velmora::testing {

using ostrum::filesystem::makeError;
using ostrum::filesystem::path;

namespace {

// The enumerator's value is the slot in both counter arrays, so the arrays need a slot for every
// FsOp value.
std::size_t indexOf(FsOp op) {
    return static_cast<std::size_t>(op);
}

// Compares whole components, not characters: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc".
// The test is purely lexical, so "/a/x/../b" counts as "/a/b" and symbolic links are not followed.
// Paths with different roots never match.
bool isAtOrBelow(const path& p, const path& prefix) {
    const path a = p.lexically_normal();
    const path b = prefix.lexically_normal();
    if (a.root != b.root || a.components.size() < b.components.size())
        return false;
    // The size test above keeps this index within both lists. A prefix without components covers
    // every path with the same root.
    for (std::size_t i = 0; i < b.components.size(); ++i) {
        if (a.components[i] != b.components[i])
            return false;
    }
    return true;
}

}  // namespace

// Wraps a reader so that its advance can fail as FsOp::read_directory.
class FaultDirectory : public ostrum::filesystem::base_directory {
  public:
    FaultDirectory(const FaultFilesystem& fs, std::unique_ptr<base_directory> inner, path dir)
        : fs_(fs), inner_(std::move(inner)), dir_(std::move(dir)) {}

    bool advance(std::error_code& ec, std::string& name) override {
        // The fault is checked against the directory being read, not the entry, because the next
        // name is not known yet. A prefix rule for a single file therefore does not stop the
        // listing that would reveal it.
        if (int e = fs_.check(FsOp::read_directory, &dir_)) {
            ec = makeError(e);
            name.clear();
            // Makes finished() true from here on, so a loop that runs until the reader is finished
            // ends after an injected error. The flag is not reset.
            failed_ = true;
            return false;
        }
        const bool more = inner_->advance(ec, name);
        // Remembered so that identify_entry can be checked against the entry's full path. At the
        // end of the listing, or on a real error, it becomes empty again.
        last_ = more ? dir_ / name : path();
        return more;
    }
    bool finished() const override { return failed_ || inner_->finished(); }
    ostrum::filesystem::file_type entry_type() const override { return inner_->entry_type(); }
    // Counts and fails as FsOp::identify of the entry's path.
    ostrum::filesystem::file_identity identify_entry(std::error_code& ec) const override {
        if (int e = fs_.check(FsOp::identify, &last_)) {
            ec = makeError(e);
            return {};
        }
        return inner_->identify_entry(ec);
    }

  private:
    // Only a reference, so the filesystem must outlive its readers.
    const FaultFilesystem& fs_;
    std::unique_ptr<base_directory> inner_;
    path dir_;
    path last_;  // the entry advance returned last
    bool failed_ = false;
};

void FaultFilesystem::inject(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A rule sees only calls made after its injection, so first_call counts from this moment and
    // not from the start of the test.
    rules_.push_back({fault});
}

void FaultFilesystem::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the rules together with their progress, but leaves the totals behind calls() and
    // failures() as they are.
    rules_.clear();
}

std::uint64_t FaultFilesystem::calls(FsOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[indexOf(op)];
}

std::uint64_t FaultFilesystem::failures(FsOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_[indexOf(op)];
}

void FaultFilesystem::resetCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rules keep their own match counts: a rule waiting for its third call that has seen two
    // still fires on the next one.
    calls_.fill(0);
    failures_.fill(0);
}

std::size_t FaultFilesystem::openFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts streams opened through this object or its directory handles and not yet closed, so a
    // test can detect a leaked handle. Readers from open_for_reading are not included.
    return open_files_.size();
}

// Returns the errno to inject, or 0 to let the call through. With first_call 2, last_call 3 and
// max_failures 1, the first matching call passes, the second fails and uses up the budget, and the
// third passes although it is still in range. Either path may be null.
int FaultFilesystem::check(FsOp op, const path* first, const path* second) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[indexOf(op)];
    int errnum = 0;
    // Every matching rule counts the call, so call numbers do not depend on
    // which other rules exist.
    for (Rule& rule : rules_) {
        const Fault& f = rule.fault;
        if (f.op != op)
            continue;
        // A rule with a prefix needs one of the two paths to lie inside it, so it never matches a
        // call that has no path, such as getcwd. A rule without a prefix matches every call of its
        // operation.
        if (f.prefix) {
            bool inside = (first != nullptr && isAtOrBelow(*first, *f.prefix)) ||
                          (second != nullptr && isAtOrBelow(*second, *f.prefix));
            if (!inside)
                continue;
        }
        ++rule.matched;
        // The earliest injected rule that applies decides the errno. Later rules still count the
        // call as matched, but errnum is already set, so their failure budget is not spent.
        if (errnum == 0 && rule.matched >= f.first_call && rule.matched <= f.last_call &&
            rule.failed < f.max_failures) {
            ++rule.failed;
            errnum = f.errnum;
        }
    }
    // Outside the loop, so a call counts as one failure however many rules matched it.
    if (errnum != 0)
        ++failures_[indexOf(op)];
    return errnum;
}

// Looks up the path the stream was opened by and checks the operation against it. A stream that is
// not in the map is checked without a path, so only rules without a prefix can hit it.
int FaultFilesystem::checkHandle(FsOp op, const file_handle& f) const {
    std::optional<path> opened;
    {
        // The path is copied out and the lock released before check(), which takes the same
        // non-recursive mutex. The copy also stays valid if another thread closes the stream
        // meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = open_files_.find(f.stream);
        if (it != open_files_.end())
            opened = it->second;
    }
    return check(op, opened ? &*opened : nullptr);
}

namespace {

// A faulted call: the chosen errno and the neutral value of base_filesystem's
// own default for the operation.
template <typename T>
T failed(std::error_code& ec, int errnum, T value) {
    ec = makeError(errnum);
    return value;
}

}  // namespace

bool FaultFilesystem::exists(const path& p, std::error_code& ec) const {
    // The check comes before the inner call here and in the path operations below, so an injected
    // failure leaves the disk untouched.
    if (int e = check(FsOp::exists, &p))
        return failed(ec, e, false);
    return inner_.exists(p, ec);
}

FaultFilesystem::file_status FaultFilesystem::status(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::status, &p))
        return failed(ec, e, file_status{});
    return inner_.status(p, ec);
}

FaultFilesystem::file_status FaultFilesystem::symlink_status(const path& p,
                                                             std::error_code& ec) const {
    if (int e = check(FsOp::symlink_status, &p))
        return failed(ec, e, file_status{});
    return inner_.symlink_status(p, ec);
}

std::uint64_t FaultFilesystem::file_size(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::file_size, &p))
        return failed(ec, e, ostrum::filesystem::unknown_size);
    return inner_.file_size(p, ec);
}

path FaultFilesystem::read_symlink(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::read_symlink, &p))
        return failed(ec, e, path{});
    return inner_.read_symlink(p, ec);
}

bool FaultFilesystem::is_writable(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::is_writable, &p))
        return failed(ec, e, false);
    return inner_.is_writable(p, ec);
}

std::unique_ptr<FaultFilesystem::base_directory> FaultFilesystem::open_directory(
    const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::open_directory, &p))
        return failed(ec, e, std::unique_ptr<base_directory>{});
    auto inner = inner_.open_directory(p, ec);
    // A real failure: the inner call has already set ec, and there is no reader to wrap.
    if (inner == nullptr)
        return inner;
    return std::make_unique<FaultDirectory>(*this, std::move(inner), p);
}

FaultFilesystem::space_info FaultFilesystem::space(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::space, &p))
        return failed(ec, e, space_info{});
    return inner_.space(p, ec);
}

bool FaultFilesystem::resize(const path& p, std::uint64_t size, std::error_code& ec) const {
    if (int e = check(FsOp::resize, &p))
        return failed(ec, e, false);
    return inner_.resize(p, size, ec);
}

path FaultFilesystem::temp_directory_path(std::error_code& ec) const {
    // There is no path to compare, so only rules without a prefix can make this fail.
    if (int e = check(FsOp::temp_directory_path, nullptr))
        return failed(ec, e, path{});
    return inner_.temp_directory_path(ec);
}

path FaultFilesystem::getcwd(std::error_code& ec) const {
    if (int e = check(FsOp::getcwd, nullptr))
        return failed(ec, e, path{});
    return inner_.getcwd(ec);
}

bool FaultFilesystem::chdir(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::chdir, &p))
        return failed(ec, e, false);
    return inner_.chdir(p, ec);
}

path FaultFilesystem::absolute_path(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::absolute_path, &p))
        return failed(ec, e, path{});
    return inner_.absolute_path(p, ec);
}

bool FaultFilesystem::mkdir(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::mkdir, &p))
        return failed(ec, e, false);
    return inner_.mkdir(p, ec);
}

bool FaultFilesystem::rmdir(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::rmdir, &p))
        return failed(ec, e, false);
    return inner_.rmdir(p, ec);
}

bool FaultFilesystem::rename(const path& from, const path& to, std::error_code& ec) const {
    // One call with two paths: a prefix around either the source or the destination is enough to
    // fail it, and it still counts once.
    if (int e = check(FsOp::rename, &from, &to))
        return failed(ec, e, false);
    return inner_.rename(from, to, ec);
}

bool FaultFilesystem::symlink(const path& link, const path& target, std::error_code& ec) const {
    // The target is compared as it was given. A relative one is not resolved against the link's
    // folder, so it does not match an absolute prefix by itself.
    if (int e = check(FsOp::symlink, &link, &target))
        return failed(ec, e, false);
    return inner_.symlink(link, target, ec);
}

bool FaultFilesystem::copy_file(const path& from, const path& to, bool executable,
                                std::error_code& ec) const {
    // This fails the copy as a whole. Past it, the primitives that the shared implementation calls
    // on this object are checked and counted on their own, so a fault can also strike in the
    // middle of a copy.
    if (int e = check(FsOp::copy_file, &from, &to))
        return failed(ec, e, false);
    // The shared implementation, on this filesystem's primitives.
    return base_filesystem::copy_file(from, to, executable, ec);
}

bool FaultFilesystem::set_executable(const path& p, bool executable, std::error_code& ec) const {
    if (int e = check(FsOp::set_executable, &p))
        return failed(ec, e, false);
    return inner_.set_executable(p, executable, ec);
}

FaultFilesystem::file_time FaultFilesystem::last_write_time(const path& p,
                                                            std::error_code& ec) const {
    if (int e = check(FsOp::last_write_time, &p))
        return failed(ec, e, file_time{});
    return inner_.last_write_time(p, ec);
}

FaultFilesystem::file_handle FaultFilesystem::open_file(const path& p, const char* mode,
                                                        std::error_code& ec) const {
    if (int e = check(FsOp::open_file, &p))
        return failed(ec, e, file_handle{});
    file_handle f = inner_.open_file(p, mode, ec);
    if (f.stream != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Assignment rather than insertion, because the C library may reuse the address of a
        // closed stream and the entry must then name the new file.
        open_files_[f.stream] = p;
    }
    return f;
}

std::uint64_t FaultFilesystem::file_size(file_handle& f, std::error_code& ec) const {
    // The overload for handles has its own operation, so a fault on FsOp::file_size hits only
    // lookups by path.
    if (int e = checkHandle(FsOp::handle_size, f))
        return failed(ec, e, ostrum::filesystem::unknown_size);
    return inner_.file_size(f, ec);
}

bool FaultFilesystem::close_file(file_handle& f, std::error_code& ec) const {
    // Must come before the erase below, or the path would be gone and prefix rules could no longer
    // match the close.
    const int e = checkHandle(FsOp::close_file, f);
    // The entry goes before the stream is really closed. Afterwards another thread could open a
    // file, get the same address and have its new entry erased instead.
    if (f.stream != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_files_.erase(f.stream);
    }
    if (e != 0) {
        // A failing fclose still releases the stream.
        std::error_code ignored;
        // The result of the real close is dropped so that the caller sees the injected error.
        inner_.close_file(f, ignored);
        ec = makeError(e);
        return false;
    }
    return inner_.close_file(f, ec);
}

bool FaultFilesystem::read_file(file_handle& f, std::string& buffer, std::size_t max,
                                std::error_code& ec) const {
    if (int e = checkHandle(FsOp::read_file, f)) {
        // Cleared so that bytes from an earlier read cannot be taken for the result of the failed
        // one.
        buffer.clear();
        ec = makeError(e);
        return false;
    }
    return inner_.read_file(f, buffer, max, ec);
}

bool FaultFilesystem::write_file(file_handle& f, const char* data, std::size_t count,
                                 std::error_code& ec) const {
    // An injected failure writes nothing at all; it does not imitate a partial write.
    if (int e = checkHandle(FsOp::write_file, f))
        return failed(ec, e, false);
    return inner_.write_file(f, data, count, ec);
}

bool FaultFilesystem::set_file_pointer(file_handle& f, std::uint64_t offset,
                                       std::error_code& ec) const {
    if (int e = checkHandle(FsOp::set_file_pointer, f))
        return failed(ec, e, false);
    return inner_.set_file_pointer(f, offset, ec);
}

bool FaultFilesystem::remove_impl(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::remove_impl, &p))
        return failed(ec, e, false);
    return inner_.remove_impl(p, ec);
}

FaultFilesystem::file_status FaultFilesystem::status(file_handle& f, std::error_code& ec) const {
    if (int e = checkHandle(FsOp::handle_status, f))
        return failed(ec, e, file_status{});
    return inner_.status(f, ec);
}

ostrum::filesystem::temp_file FaultFilesystem::create_temp_file(const path& target,
                                                                std::error_code& ec) const {
    // Checked against the target, since the temporary file has no name yet.
    if (int e = check(FsOp::create_temp_file, &target))
        return failed(ec, e, ostrum::filesystem::temp_file{});
    ostrum::filesystem::temp_file created = inner_.create_temp_file(target, ec);
    if (created.handle.stream != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Later operations on the handle are matched by the temporary file's own path. A rule
        // whose prefix is exactly the target can fail the creation, but not the writes that follow
        // if the two names differ.
        open_files_[created.handle.stream] = created.path;
    }
    return created;
}

ostrum::filesystem::file_identity FaultFilesystem::identify(const path& p,
                                                            std::error_code& ec) const {
    if (int e = check(FsOp::identify, &p))
        return failed(ec, e, ostrum::filesystem::file_identity{});
    return inner_.identify(p, ec);
}

std::unique_ptr<ostrum::filesystem::base_content_reader> FaultFilesystem::open_for_reading(
    const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::open_for_reading, &p))
        return failed(ec, e, std::unique_ptr<ostrum::filesystem::base_content_reader>());
    // The reader is returned unwrapped, so only the opening can fail by a rule; reads through it
    // are neither checked nor counted.
    return inner_.open_for_reading(p, ec);
}

bool FaultFilesystem::sync_filesystem(const path& p, std::error_code& ec) const {
    if (int e = check(FsOp::sync_filesystem, &p))
        return failed(ec, e, false);
    return inner_.sync_filesystem(p, ec);
}

bool FaultFilesystem::make_private_directory(const path& dir, std::error_code& ec) const {
    if (int e = check(FsOp::make_private_directory, &dir))
        return failed(ec, e, false);
    return inner_.make_private_directory(dir, ec);
}

FaultFilesystem::file_handle FaultFilesystem::create_exclusive(const path& p,
                                                               std::error_code& ec) const {
    if (int e = check(FsOp::create_exclusive, &p))
        return failed(ec, e, file_handle{});
    file_handle f = inner_.create_exclusive(p, ec);
    // From here on, writes and the close are checked against this path, and openFiles() includes
    // the stream.
    remember(f, p);
    return f;
}

ostrum::filesystem::file_identity FaultFilesystem::identify_open_file(file_handle& f,
                                                                      std::error_code& ec) const {
    if (int e = checkHandle(FsOp::identify_open_file, f))
        return failed(ec, e, ostrum::filesystem::file_identity{});
    return inner_.identify_open_file(f, ec);
}

// --- Operations beneath a root. ---

void FaultFilesystem::remember(const file_handle& f, const path& p) const {
    // A failed open yields no stream, and storing the null key would make openFiles() report a
    // file that was never opened.
    if (f.stream == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    open_files_[f.stream] = p;
}

// Wraps a handle so that each of its operations can fail as the plain
// operation it stands for, with the entry's full path.
class FaultDirectoryHandle : public ostrum::filesystem::base_directory_handle {
  public:
    using base_directory_handle = ostrum::filesystem::base_directory_handle;

    // The base class is initialised before the members, so where() is read while `inner` still
    // owns the handle. `inner` must not be null.
    FaultDirectoryHandle(const FaultFilesystem& fs, std::unique_ptr<base_directory_handle> inner)
        : base_directory_handle(inner->where()), fs_(fs), inner_(std::move(inner)) {}

    ostrum::filesystem::file_status status(const std::string& name,
                                           std::error_code& ec) const override {
        // Counted as symlink_status, so a rule for FsOp::status does not reach lookups made
        // through a handle.
        if (int e = check(FsOp::symlink_status, name))
            return failed(ec, e, ostrum::filesystem::file_status{});
        return inner_->status(name, ec);
    }
    std::unique_ptr<base_directory_handle> open_folder(const path& rel,
                                                       std::error_code& ec) const override {
        const path full = where() / rel;
        if (int e = fs_.check(FsOp::open_directory, &full))
            return failed(ec, e, std::unique_ptr<base_directory_handle>());
        // The result is wrapped again, otherwise faults would stop working one level further down.
        return wrap(fs_, inner_->open_folder(rel, ec));
    }
    std::unique_ptr<ostrum::filesystem::base_directory> list(std::error_code& ec) const override {
        // Starting the list is not checked itself; its faults come from the reader, as
        // read_directory with this folder's path.
        auto reader = inner_->list(ec);
        if (reader == nullptr)
            return reader;
        return std::make_unique<FaultDirectory>(fs_, std::move(reader), where());
    }
    bool remove(const std::string& name, std::error_code& ec) const override {
        if (int e = check(FsOp::remove_impl, name))
            return failed(ec, e, false);
        return inner_->remove(name, ec);
    }
    bool remove_folder(const std::string& name, std::error_code& ec) const override {
        if (int e = check(FsOp::rmdir, name))
            return failed(ec, e, false);
        return inner_->remove_folder(name, ec);
    }
    bool make_folder(const std::string& name, std::error_code& ec) const override {
        if (int e = check(FsOp::mkdir, name))
            return failed(ec, e, false);
        return inner_->make_folder(name, ec);
    }
    bool make_link(const std::string& name, const path& target,
                   std::error_code& ec) const override {
        const path full = entry(name);
        if (int e = fs_.check(FsOp::symlink, &full, &target))
            return failed(ec, e, false);
        return inner_->make_link(name, target, ec);
    }
    bool set_executable(const std::string& name, bool executable,
                        std::error_code& ec) const override {
        if (int e = check(FsOp::set_executable, name))
            return failed(ec, e, false);
        return inner_->set_executable(name, executable, ec);
    }
    ostrum::filesystem::file_handle open_file(const std::string& name, const char* mode,
                                              std::error_code& ec) const override {
        if (int e = check(FsOp::open_file, name))
            return failed(ec, e, ostrum::filesystem::file_handle{});
        ostrum::filesystem::file_handle f = inner_->open_file(name, mode, ec);
        // Stored under the full path, because the handle's later operations go through the
        // filesystem's checkHandle(), which knows nothing of this folder.
        fs_.remember(f, entry(name));
        return f;
    }
    ostrum::filesystem::temp_file create_temp_file(const std::string& name,
                                                   std::error_code& ec) const override {
        if (int e = check(FsOp::create_temp_file, name))
            return failed(ec, e, ostrum::filesystem::temp_file{});
        ostrum::filesystem::temp_file created = inner_->create_temp_file(name, ec);
        fs_.remember(created.handle, created.path);
        return created;
    }
    bool rename(const std::string& name, const base_directory_handle& to,
                const std::string& to_name, std::error_code& ec) const override {
        const path from = entry(name);
        // Built from the other handle's folder, since entry() would place the new name in this
        // one. Moving "x" from "/r/a" to "y" in "/r/b" is checked as "/r/a/x" and "/r/b/y".
        path destination = to.where();
        destination.components.push_back(to_name);
        if (int e = fs_.check(FsOp::rename, &from, &destination))
            return failed(ec, e, false);
        // The wrapped handles meet: the inner one knows only its own kind.
        const auto* other = dynamic_cast<const FaultDirectoryHandle*>(&to);
        // A destination that is not a wrapper is passed on unchanged.
        return inner_->rename(name, other != nullptr ? *other->inner_ : to, to_name, ec);
    }

    // The handle `inner` wrapped; null stays null.
    static std::unique_ptr<base_directory_handle> wrap(
        const FaultFilesystem& fs, std::unique_ptr<base_directory_handle> inner) {
        // Has to come first, as the constructor asks the inner handle for its path.
        if (inner == nullptr)
            return inner;
        return std::make_unique<FaultDirectoryHandle>(fs, std::move(inner));
    }

  private:
    path entry(const std::string& name) const {
        path p = where();
        // Added as a single component, without splitting the name at separators.
        p.components.push_back(name);
        return p;
    }
    int check(FsOp op, const std::string& name) const {
        const path full = entry(name);
        return fs_.check(op, &full);
    }

    const FaultFilesystem& fs_;
    std::unique_ptr<base_directory_handle> inner_;
};

std::unique_ptr<ostrum::filesystem::base_directory_handle> FaultFilesystem::open_beneath(
    const path& root, const path& rel, std::error_code& ec) const {
    // The joined path is what prefixes are compared with: root "/r" and rel "a/b" give "/r/a/b",
    // which a rule for "/r/a" covers. The whole descent counts as one open_directory call, however
    // deep it goes.
    const path full = root / rel;
    if (int e = check(FsOp::open_directory, &full))
        return failed(ec, e, std::unique_ptr<ostrum::filesystem::base_directory_handle>());
    return FaultDirectoryHandle::wrap(*this, inner_.open_beneath(root, rel, ec));
}

}  // namespace velmora::testing
