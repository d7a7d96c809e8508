#include "filesystem/file_contents.h"

namespace ostrum::filesystem {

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
