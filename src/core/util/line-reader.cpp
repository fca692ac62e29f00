#include "core/util/line-reader.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexo {

namespace {
constexpr std::size_t initial_buffer_size = 256u * 1024u;
}

LineReader::LineReader(const std::string& path) : path_(path) {
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        error_message_ = "Could not open file " + path + ": " + g_strerror(errno);
        return;
    }
    buffer_.resize(initial_buffer_size);
}

LineReader::LineReader(const std::string& path, std::size_t begin, std::size_t end) : LineReader(path) {
    offset_ = begin;
    limit_ = end;
    ranged_ = true;
}

LineReader::~LineReader() {
    close();
}

bool LineReader::close() {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    fd_ = -1;
    if (result != 0 && errno != EINTR) {
        error_message_ = "Could not close file " + path_ + ": " + g_strerror(errno);
        return false;
    }
    return true;
}

// Moves the unread tail to the front, grows the buffer when a line fills it,
// and reads more. False at the end of the file or on an error.
bool LineReader::fill() {
    if (eof_ || failed_ || fd_ < 0) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (skipping_) {
        // Nothing of an overlong line is kept.
        end_ = 0;
    } else if (end_ == buffer_.size()) {
        if (buffer_.size() >= max_line_length) {
            // An overlong line: drop what is held and skip to its end.
            skipping_ = true;
            end_ = 0;
        } else {
            buffer_.resize(std::min(buffer_.size() * 2, max_line_length));
        }
    }
    if (offset_ >= limit_) {
        eof_ = true;
        return false;
    }
    const std::size_t wanted = std::min(buffer_.size() - end_, limit_ - offset_);
    ssize_t count;
    do {
        // A whole file is read with read(), which also serves pipes.
        count = ranged_ ? ::pread(fd_, buffer_.data() + end_, wanted, static_cast<off_t>(offset_))
                        : ::read(fd_, buffer_.data() + end_, wanted);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        failed_ = true;
        error_message_ = "Could not read file " + path_ + ": " + g_strerror(errno);
        return false;
    }
    if (count == 0) {
        eof_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(count);
    offset_ += static_cast<std::size_t>(count);
    return true;
}

bool LineReader::next(std::string_view& line) {
    if (fd_ < 0 || failed_) return false;
    std::size_t searched = begin_;
    while (true) {
        const char* start = buffer_.data() + searched;
        const void* found = std::memchr(start, '\n', end_ - searched);
        if (found) {
            const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
            if (skipping_) {
                skipping_ = false;
                begin_ = newline + 1;
                searched = begin_;
                continue;
            }
            line = std::string_view(buffer_.data() + begin_, newline - begin_);
            begin_ = newline + 1;
            return true;
        }
        const std::size_t held = end_ - begin_;
        if (!fill()) {
            if (failed_) return false;
            if (skipping_ || end_ == begin_) {
                skipping_ = false;
                begin_ = end_;
                return false;
            }
            line = std::string_view(buffer_.data() + begin_, end_ - begin_);
            begin_ = end_;
            return true;
        }
        // After a refill the unread text starts at 0; the part already
        // searched holds no line feed.
        searched = skipping_ ? 0 : begin_ + held;
        if (skipping_) begin_ = 0;
    }
}

}  // namespace vexo
