// LineReader: streams a text file one line at a time through one reusable
// buffer, for package indexes of tens of megabytes and for the small APT
// configuration files alike. Lines are handed out as views into the buffer,
// so reading a line allocates nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

class LineReader {
public:
    /// Lines longer than this are skipped whole: such input is not an APT
    /// file, and holding it would let one line take unbounded memory.
    static constexpr std::size_t max_line_length = 16u * 1024u * 1024u;

    explicit LineReader(const std::string& path);
    /// Reads only the bytes from `begin` up to `end` (exclusive) of the file,
    /// so that parts of one large file can be read side by side.
    LineReader(const std::string& path, std::size_t begin, std::size_t end);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool is_open() const { return fd_ >= 0; }
    /// Why opening or reading failed, as a one-line message.
    const std::string& get_error_message() const { return error_message_; }
    /// True once a read has failed; `next` then returns false.
    bool failed() const { return failed_; }

    /// The next line without its line feed; valid until the next call. A last
    /// line without a line feed is returned too. False at the end of the file
    /// or after a read error.
    bool next(std::string_view& line);

    /// Closes the file; false (with a message) when closing fails.
    bool close();

private:
    bool fill();

    int fd_ = -1;
    std::string path_;
    std::size_t offset_ = 0;                            // file position of the next read
    std::size_t limit_ = static_cast<std::size_t>(-1);  // end of the part read
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // first unread byte
    std::size_t end_ = 0;    // one past the last byte read
    bool ranged_ = false;
    bool eof_ = false;
    bool failed_ = false;
    bool skipping_ = false;  // inside an overlong line
    std::string error_message_;
};

}  // namespace vexo
