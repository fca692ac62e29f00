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

LineReader::LineReader(const std::string& path) : _path(path) {
    do {
        _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (_fd < 0 && errno == EINTR);
    if (_fd < 0) {
        _error_message = "Could not open file " + path + ": " + g_strerror(errno);
        return;
    }
    _buffer.resize(initial_buffer_size);
}

LineReader::LineReader(const std::string& path, std::size_t begin, std::size_t end) : LineReader(path) {
    _offset = begin;
    _limit = end;
    _ranged = true;
}

LineReader::~LineReader() { close(); }

bool LineReader::close() {
    if (_fd < 0) return true;
    const int result = ::close(_fd);
    _fd = -1;
    if (result != 0 && errno != EINTR) {
        _error_message = "Could not close file " + _path + ": " + g_strerror(errno);
        return false;
    }
    return true;
}

// Moves the unread tail to the front, grows the buffer when a line fills it,
// and reads more. False at the end of the file or on an error.
bool LineReader::fill() {
    if (_eof || _failed || _fd < 0) return false;
    if (_begin > 0) {
        std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
    }
    if (_skipping) {
        // Nothing of an overlong line is kept.
        _end = 0;
    } else if (_end == _buffer.size()) {
        if (_buffer.size() >= max_line_length) {
            // An overlong line: drop what is held and skip to its end.
            _skipping = true;
            _end = 0;
        } else {
            _buffer.resize(std::min(_buffer.size() * 2, max_line_length));
        }
    }
    if (_offset >= _limit) {
        _eof = true;
        return false;
    }
    const std::size_t wanted = std::min(_buffer.size() - _end, _limit - _offset);
    ssize_t count;
    do {
        // A whole file is read with read(), which also serves pipes.
        count = _ranged ? ::pread(_fd, _buffer.data() + _end, wanted, static_cast<off_t>(_offset))
                        : ::read(_fd, _buffer.data() + _end, wanted);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        _failed = true;
        _error_message = "Could not read file " + _path + ": " + g_strerror(errno);
        return false;
    }
    if (count == 0) {
        _eof = true;
        return false;
    }
    _end += static_cast<std::size_t>(count);
    _offset += static_cast<std::size_t>(count);
    return true;
}

bool LineReader::next(std::string_view& line) {
    if (_fd < 0 || _failed) return false;
    std::size_t searched = _begin;
    while (true) {
        const char* start = _buffer.data() + searched;
        const void* found = std::memchr(start, '\n', _end - searched);
        if (found) {
            const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - _buffer.data());
            if (_skipping) {
                _skipping = false;
                _begin = newline + 1;
                searched = _begin;
                continue;
            }
            line = std::string_view(_buffer.data() + _begin, newline - _begin);
            _begin = newline + 1;
            return true;
        }
        const std::size_t held = _end - _begin;
        if (!fill()) {
            if (_failed) return false;
            if (_skipping || _end == _begin) {
                _skipping = false;
                _begin = _end;
                return false;
            }
            line = std::string_view(_buffer.data() + _begin, _end - _begin);
            _begin = _end;
            return true;
        }
        // After a refill the unread text starts at 0; the part already
        // searched holds no line feed.
        searched = _skipping ? 0 : _begin + held;
        if (_skipping) _begin = 0;
    }
}

}  // namespace vexo
