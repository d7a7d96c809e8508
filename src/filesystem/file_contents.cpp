#include "filesystem/file_contents.h"

#include <algorithm>
#include <memory>

namespace ostrum::filesystem {

namespace {

// Chunk of a read after the first: a pipe's contents arrive in pieces of
// unknown count, and a regular file may have grown since its status.
constexpr std::size_t read_chunk = 64 * 1024;

// The opened file, as read_whole_file reads it: through a handle of
// open_file, or through a reader of open_for_reading. Closed when destroyed.
class opened_file {
  public:
    opened_file(const base_filesystem& fs, const path& file, bool follow_link, std::error_code& ec)
        : fs_(fs) {
        if (follow_link)
            handle_ = scoped_file(fs, fs.open_file(file, "rb", ec));
        else
            reader_ = fs.open_for_reading(file, ec);
        if (!handle_.is_open() && reader_ == nullptr && !ec)
            ec = makeError(EIO);
    }

    bool is_open() const { return handle_.is_open() || reader_ != nullptr; }

    file_identity identify(std::error_code& ec) {
        return reader_ ? reader_->identify(ec) : fs_.identify_open_file(handle_.get(), ec);
    }

    // Up to `count` bytes into `buffer`, resized to what was read; the end of
    // the file gives none.
    bool read(std::string& buffer, std::size_t count, std::error_code& ec) {
        if (!reader_) {
            if (fs_.read_file(handle_.get(), buffer, count, ec) && !ec)
                return true;
        } else {
            buffer.resize(count);
            const std::size_t n = reader_->read(buffer.data(), count, ec);
            buffer.resize(ec ? 0 : n);
            if (!ec)
                return true;
        }
        if (!ec)
            ec = makeError(EIO);  // a read that failed without saying why
        return false;
    }

    // Closes the file; a reader reports no failure.
    void close(std::error_code& ec) {
        reader_.reset();
        handle_.close(ec);
    }

  private:
    const base_filesystem& fs_;
    scoped_file handle_;
    std::unique_ptr<base_content_reader> reader_;
};

// The steps after the open: the kind and size of the opened file, then its
// bytes, at most `options.max` + 1 of them.
std::optional<std::string> read_opened(opened_file& opened, const read_options& options,
                                       std::error_code& ec, read_report& report) {
    const file_identity identity = opened.identify(ec);
    if (ec) {
        report.failed = read_step::status;
        return std::nullopt;
    }
    const bool pipe = identity.type == file_type::fifo && options.pipes;
    if (identity.type != file_type::regular && !pipe) {
        report.failed = read_step::kind;
        ec = makeError(identity.type == file_type::directory ? EISDIR : EINVAL);
        return std::nullopt;
    }
    report.size = pipe ? 0 : identity.size;
    if (!pipe && identity.size > options.max && !options.cut) {
        report.failed = read_step::size;
        ec = makeError(EFBIG);
        return std::nullopt;
    }
    // One byte more than allowed tells a file that is too long, even one
    // that grows while it is read.
    const std::size_t limit = options.cut ? options.max : std::max(options.max, options.max + 1);
    std::string text;
    std::string chunk;
    // A regular file is read at its size (and one byte more) in one go.
    std::size_t next = pipe ? read_chunk : std::min<std::uint64_t>(identity.size + 1, limit);
    while (text.size() < limit) {
        std::string& into = text.empty() ? text : chunk;
        if (!opened.read(into, std::min(next, limit - text.size()), ec)) {
            report.failed = read_step::read;
            return std::nullopt;
        }
        if (into.empty())
            break;
        if (&into == &chunk)
            text += chunk;
        next = read_chunk;
    }
    if (text.size() > options.max) {
        report.failed = read_step::size;
        ec = makeError(EFBIG);
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> read_whole_file(const base_filesystem& fs, const path& file,
                                           std::error_code& ec, const read_options& options,
                                           read_report* report) {
    read_report local;
    read_report& told = report != nullptr ? *report : local;
    told = {};
    opened_file opened(fs, file, options.follow_link, ec);
    if (!opened.is_open()) {
        told.failed = read_step::open;
        return std::nullopt;
    }
    std::optional<std::string> text = read_opened(opened, options, ec, told);
    if (!text) {
        std::error_code ignored;
        opened.close(ignored);
        return std::nullopt;
    }
    opened.close(told.close_error);
    clearError(ec);
    return text;
}

bool replace_contents(const base_filesystem& fs, const path& file, std::string_view content,
                      std::error_code& ec, replace_step* failed) {
    replace_step step = replace_step::create;
    temp_file temp = fs.create_temp_file(file, ec);
    if (temp.handle.stream != nullptr && !ec) {
        scoped_file handle(fs, temp.handle);
        step = replace_step::write;
        if (fs.write_file(handle.get(), content.data(), content.size(), ec) && !ec) {
            step = replace_step::close;
            // Closing flushes the bytes: a failure here means they may not
            // all be there.
            if (handle.close(ec) && !ec) {
                step = replace_step::rename;
                if (fs.rename(temp.path, file, ec) && !ec)
                    return true;
            }
        }
        std::error_code ignored;
        handle.close(ignored);
        fs.remove(temp.path, ignored);
    }
    if (!ec)
        ec = makeError(EIO);  // a step that failed without saying why
    if (failed != nullptr)
        *failed = step;
    return false;
}

}  // namespace ostrum::filesystem
