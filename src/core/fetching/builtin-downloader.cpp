/*
 * Fetches one or more links inside the process with libsoup, keeping a control file beside a
 * partial file so that a later start can resume it. start() blocks its caller while one Run drives
 * a private main context that carries requests, reads, stall checks and stops. A transfer goes
 * from begin() through on_sent() and take_response() into a loop of read_next() and received(),
 * and leaves through finish(). Written bytes also go to a hasher, whose digest then ends a
 * completed item. The figures and the pointer to the current run are guarded by mutex_; transfers
 * are touched on the run's thread alone.
 */
#include "core/fetching/builtin-downloader.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "core/fetching/stream-hasher.hpp"
#include "core/util/files.hpp"
#include "core/util/gio-modules.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// A response body is read in large pieces: on a fast link each read is one
// wake-up of the loop and one write, whatever the size of the file.
constexpr size_t read_size = 256 * 1024;
// How often the stall time is checked and the first item's figures reported.
constexpr guint tick_ms = 500;

std::string rate_text(long long bytes_per_second) {
    return SizeConverter::convert(std::to_string(bytes_per_second)) + "/s";
}

// What the extra arguments ask for. A set error makes make_session() give up, and every item then
// ends with that text.
struct Options {
    std::optional<std::string> ca_file;
    bool insecure = false;
    std::optional<std::string> error;
};

// Goes through all arguments even after a bad one, but keeps the error for the first unknown one.
// A repeated --ca-certificate= replaces the earlier path, and --insecure must match in full, so
// "--insecure=1" counts as unknown.
Options parse_options(const std::vector<std::string>& arguments) {
    Options options;
    for (const auto& argument : arguments) {
        if (starts_with(argument, "--ca-certificate=")) {
            options.ca_file = argument.substr(std::string_view("--ca-certificate=").size());
        } else if (argument == "--insecure") {
            options.insecure = true;
        } else if (!options.error) {
            options.error = "built-in: unknown option " + argument;
        }
    }
    return options;
}

// Gives -1 when the file cannot be examined, so the caller's "> 0" test turns down a missing file
// and an empty one alike.
long long size_of(const std::string& path) {
    GStatBuf info;
    return g_stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// The control file holds the link on its first line and the validator the
// server gave (a strong ETag or the Last-Modified date) on the second.
struct ResumePoint {
    std::string link;
    std::string validator;
};

// Gives nothing for a missing, unreadable or linkless control file, and the download then starts
// from the first byte. A file with a link but no second line gives an empty validator, for which
// begin() sends no If-Range.
std::optional<ResumePoint> read_control(const std::string& path) {
    if (!file_exists(path)) return std::nullopt;
    const auto text = read_file_contents(path);
    if (!text) return std::nullopt;
    const auto lines = split(*text, "\n");
    if (lines.empty() || lines[0].empty()) return std::nullopt;
    return ResumePoint{lines[0], lines.size() > 1 ? lines[1] : ""};
}

// write() may take fewer bytes than it is offered, so the loop advances by what was taken until
// nothing is left. An interrupted call is repeated; any other error ends it with errno still set
// for the caller's message.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

void write_control(const std::string& path, const std::string& link, const std::string& validator) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;  // without it the file is fetched whole next time
    const std::string text = link + "\n" + validator + "\n";
    write_all(fd, text.data(), text.size());
    ::close(fd);
}

// A weak ETag (prefix W/) does not promise identical bytes, and HTTP forbids it in If-Range, so
// the modification date takes its place. With neither header the result is empty.
std::string validator_of(SoupMessageHeaders* headers) {
    const char* etag = soup_message_headers_get_one(headers, "ETag");
    if (etag && !g_str_has_prefix(etag, "W/")) return etag;
    const char* modified = soup_message_headers_get_one(headers, "Last-Modified");
    return modified ? modified : "";
}

// A key for counting servers: scheme, host and port. libsoup fills in the scheme's default port,
// so two https links on one host both get 443 and count once. A link it cannot parse stands as its
// own key.
std::string host_of(const std::string& link) {
    SoupURI* uri = soup_uri_new(link.c_str());
    if (!uri) return link;
    std::string host = std::string(uri->scheme ? uri->scheme : "") + "://" + (uri->host ? uri->host : "") + ":" +
                       std::to_string(uri->port);
    soup_uri_free(uri);
    return host;
}

}  // namespace

// The state of one item's request and response. Its address is handed to libsoup and GIO as
// callback data, so it must not move or go away while an operation is pending; transfers_
// therefore holds pointers, cleared after the loop has ended.
struct BuiltinDownloader::Transfer {
    Run* run = nullptr;
    size_t item = 0;
    DownloadRequest request;
    std::string path;
    std::string control;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GInputStream> body;
    std::unique_ptr<char[]> buffer;
    int fd = -1;
    // Bytes the partial file held before this response, and bytes of it since.
    long long offset = 0;
    long long received = 0;
    // Stays -1 when the server names no length; received() then takes the end of the body as the
    // end of the file.
    long long total = -1;  // the whole file, once known
    // Set once the message sees its first activity. Until then tick() does not count stall time,
    // so a message queued behind the connection limit is not aborted for waiting.
    bool begun = false;
    bool ended = false;
    // True once hasher_.begin() was called for the item; finish() must then close the hashing with
    // either finish() or discard().
    bool hashing = false;
    // Both times are monotonic microseconds; a last_report of 0 means nothing was reported yet.
    gint64 last_activity = 0;
    gint64 last_report = 0;
    long long reported_bytes = 0;
    // Why this transfer's cancellable was cancelled, when not by a stop.
    std::optional<std::string> abort_reason;
};

// One start(): the context, the session and the transfers, all on the
// calling thread.
class BuiltinDownloader::Run {
public:
    // The hasher is given half the hardware threads, held between 1 and 4: 6 threads give 3, 16
    // give 4, and an unknown count, which the library reports as 0, gives 1.
    explicit Run(BuiltinDownloader& owner)
        : owner_(owner),
          context_(g_main_context_new()),
          hasher_(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)) {}
    // loop_ is released after this body has run; a GLib main loop holds its own reference to its
    // context, so the order does no harm.
    ~Run() { g_main_context_unref(context_); }
    // Transfers and the owner's running_ point at this object, so a copy would leave them pointing
    // at the wrong run.
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void execute();
    /// Ends every open transfer; on the run's thread.
    void stop_all();

private:
    std::optional<std::string> make_session();
    void begin(Transfer& transfer);
    void take_response(Transfer& transfer);
    void read_next(Transfer& transfer);
    void received(Transfer& transfer, gssize count);
    void finish(Transfer& transfer, bool downloaded, const std::optional<std::string>& reason);
    void abort(Transfer& transfer, const std::string& reason);
    void report(Transfer& transfer, bool force);
    void tick();
    std::string failure_of(Transfer& transfer, const GErrorHolder& error) const;

    static void on_sent(GObject* source, GAsyncResult* result, gpointer data);
    static void on_read(GObject* source, GAsyncResult* result, gpointer data);
    static void on_starting(SoupMessage*, gpointer data);
    static void on_network_event(SoupMessage*, GSocketClientEvent, GIOStream*, gpointer data);

    BuiltinDownloader& owner_;
    GMainContext* context_;
    GMainLoopPtr loop_;
    GObjectPtr<SoupSession> session_;
    std::vector<std::unique_ptr<Transfer>> transfers_;
    // Transfers that have not ended. finish() counts it down and quits the loop at 0.
    size_t open_ = 0;
    // Hashes each file while it is written, so its check on arrival reads nothing back.
    StreamHasher hasher_;
};

void BuiltinDownloader::Run::execute() {
    // Asynchronous libsoup and GIO operations complete on the context that is the thread's default
    // when they start, so this must come before the session and its first request.
    g_main_context_push_thread_default(context_);
    {
        std::lock_guard lock(owner_.mutex_);
        // From here stop() can reach the run. A stop that came earlier found no context, but it
        // had set stop_requested_, which begin() checks.
        owner_.running_ = this;
        owner_.running_context_ = context_;
    }
    // Made before any transfer begins, because finish() may quit the loop as early as the calls
    // below.
    loop_.reset(g_main_loop_new(context_, FALSE));
    const auto session_error = make_session();
    for (size_t i = 0; i < owner_.requests_.size(); ++i) {
        auto transfer = std::make_unique<Transfer>();
        transfer->run = this;
        transfer->item = i;
        transfer->request = owner_.requests_[i];
        transfer->path = transfer->request.filepath();
        transfer->control = transfer->path + control_suffix;
        transfers_.push_back(std::move(transfer));
    }
    // Set to the full count before the first begin(). Transfers can end inside begin(), and
    // counting as they start would bring the number to 0 while others are still to come.
    open_ = transfers_.size();
    for (auto& transfer : transfers_) {
        if (session_error) {
            // Ending the items through finish() brings open_ to 0, so the loop below is skipped.
            finish(*transfer, false, session_error);
        } else {
            begin(*transfer);
        }
    }
    GSourcePtr timer(g_timeout_source_new(tick_ms));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
            static_cast<Run*>(data)->tick();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    // The timer goes to the run's own context; g_timeout_add() would put it on the global default
    // one, which this loop does not serve.
    g_source_attach(timer.get(), context_);
    // A quit that comes before the loop runs is forgotten by GLib. If all transfers ended while
    // beginning, running the loop now would never return.
    if (open_ > 0) g_main_loop_run(loop_.get());
    // The files that arrived end once their digest is known.
    hasher_.drain();
    {
        // A stop from now on has nothing left to end; one already on its way
        // is served below and finds nothing open.
        std::lock_guard lock(owner_.mutex_);
        owner_.running_ = nullptr;
        owner_.running_context_ = nullptr;
    }
    timer.reset();
    if (session_) soup_session_abort(session_.get());
    session_.reset();
    transfers_.clear();
    // Lets libsoup finish closing its connections before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

// Returns the reason when no usable session can be made, or nothing on success. Options are
// checked first, so an unknown one fails the run before any connection is opened.
std::optional<std::string> BuiltinDownloader::Run::make_session() {
    const Options options = parse_options(owner_.settings_.extra_arguments);
    if (options.error) return options.error;
    std::set<std::string> hosts;
    for (const auto& request : owner_.requests_) hosts.insert(host_of(request.link));
    // The parallel setting limits connections to one server, and the total leaves room for all
    // servers at that limit: 4 with three different hosts gives 12 in total and at most 4 to each.
    // A setting of 0 or less counts as 1.
    const int per_host = std::max(1, owner_.settings_.parallel);
    const int total = per_host * static_cast<int>(std::max<size_t>(1, hosts.size()));
    // Before the session can ask GIO for its TLS backend, which GIO keeps from
    // the first asking on; every session needs it, as an http address may
    // redirect to an https one.
    ensure_tls_backend();
    // The trailing space makes libsoup add its own name and version.
    session_.reset(soup_session_new_with_options(SOUP_SESSION_MAX_CONNS, total, SOUP_SESSION_MAX_CONNS_PER_HOST,
                                                 per_host, SOUP_SESSION_USER_AGENT, "vexo-get ", nullptr));
    // A file is stored as the server sends it: a .gz served with a gzip
    // Content-Encoding must stay compressed to match its record.
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
    if (options.ca_file) {
        GErrorHolder error;
        GObjectPtr<GTlsDatabase> database(g_tls_file_database_new(options.ca_file->c_str(), error.out()));
        if (!database) return "built-in: " + error.message("cannot read " + *options.ca_file);
        // The session takes its own reference to the database, so the local holder may let go at
        // the end of the block.
        g_object_set(session_.get(), SOUP_SESSION_TLS_DATABASE, database.get(), nullptr);
    }
    // With strict checking off, libsoup goes on with a certificate that fails validation instead
    // of failing the message. This holds for the whole session, redirects included.
    if (options.insecure) g_object_set(session_.get(), SOUP_SESSION_SSL_STRICT, FALSE, nullptr);
    return std::nullopt;
}

// Sends the item's request, or ends the item at once when a stop came first or the link cannot be
// parsed. The answer comes later through on_sent().
void BuiltinDownloader::Run::begin(Transfer& transfer) {
    const DownloadRequest& request = transfer.request;
    if (owner_.stop_requested_) return finish(transfer, false, "Stopped");
    transfer.message.reset(soup_message_new(SOUP_METHOD_GET, request.link.c_str()));
    if (!transfer.message) return finish(transfer, false, "Invalid link: " + request.link);
    // The result is not checked here: if the directory is missing, opening the file in
    // take_response() fails and gives the reason.
    g_mkdir_with_parents(request.directory.c_str(), 0755);
    // A partial file is resumed only beside its own control file for the same link.
    const auto resume = read_control(transfer.control);
    const long long present = size_of(transfer.path);
    if (resume && resume->link == request.link && present > 0) {
        transfer.offset = present;
        SoupMessageHeaders* headers = transfer.message->request_headers;
        // Asks for the rest of the file: with 1000 bytes present the header reads "bytes=1000-".
        // If-Range makes the server send that part only if its file still matches the validator,
        // and otherwise the whole file with status 200, which take_response() writes from the
        // start.
        soup_message_headers_set_range(headers, present, -1);
        if (!resume->validator.empty()) soup_message_headers_replace(headers, "If-Range", resume->validator.c_str());
    }
    g_signal_connect(transfer.message.get(), "starting", G_CALLBACK(&Run::on_starting), &transfer);
    g_signal_connect(transfer.message.get(), "network-event", G_CALLBACK(&Run::on_network_event), &transfer);
    // Each transfer has its own cancellable, so a stalled one can be aborted while the others go
    // on.
    transfer.cancellable.reset(g_cancellable_new());
    soup_session_send_async(session_.get(), transfer.message.get(), transfer.cancellable.get(), &Run::on_sent,
                            &transfer);
}

// Starts or renews the stall clock. libsoup emits "starting" just before it sends the request.
void BuiltinDownloader::Run::on_starting(SoupMessage*, gpointer data) {
    auto& transfer = *static_cast<Transfer*>(data);
    transfer.begun = true;
    transfer.last_activity = g_get_monotonic_time();
}

// Resolving and connecting come before "starting"; counting their events lets the stall time cover
// a connection that never completes.
void BuiltinDownloader::Run::on_network_event(SoupMessage* message, GSocketClientEvent, GIOStream*, gpointer data) {
    on_starting(message, data);
}

// A stall and a stop both surface as the same cancelled error; abort_reason tells them apart.
std::string BuiltinDownloader::Run::failure_of(Transfer& transfer, const GErrorHolder& error) const {
    if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return transfer.abort_reason.value_or("Stopped");
    return error.message("Download failed");
}

// Runs when the response headers are in or the request failed. The returned stream is owned by the
// caller and passes to the transfer.
void BuiltinDownloader::Run::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto& transfer = *static_cast<Transfer*>(data);
    auto& run = *transfer.run;
    GErrorHolder error;
    GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, error.out());
    if (!body) return run.finish(transfer, false, run.failure_of(transfer, error));
    transfer.body.reset(body);
    run.take_response(transfer);
}

// Decides from the status where the body goes. The file is opened only after an accepted status,
// so an answer such as 503 leaves an earlier partial file and its control file untouched for the
// next try.
void BuiltinDownloader::Run::take_response(Transfer& transfer) {
    SoupMessage* message = transfer.message.get();
    const unsigned status = message->status_code;
    SoupMessageHeaders* headers = message->response_headers;
    transfer.last_activity = g_get_monotonic_time();
    if (status == SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE && transfer.offset > 0) {
        // The partial file holds the whole file already; its check on arrival says whether it is right.
        return finish(transfer, true, std::nullopt);
    }
    if (status == SOUP_STATUS_PARTIAL_CONTENT) {
        goffset start = 0, end = 0, total = 0;
        // The bytes will be written from offset on, so a part starting elsewhere would leave a gap
        // or overwrite good data. libsoup gives a total of -1 when the server does not state one.
        if (!soup_message_headers_get_content_range(headers, &start, &end, &total) || start != transfer.offset) {
            // Neither the part nor its control file can be trusted to resume from.
            g_unlink(transfer.control.c_str());
            g_unlink(transfer.path.c_str());
            return finish(transfer, false, "The server answered with another range than asked for");
        }
        transfer.total = total;
    } else if (status == SOUP_STATUS_OK) {
        // Status 200 carries the whole file even if a part was asked for, so the offset goes back
        // to 0 and the old bytes are truncated below.
        transfer.offset = 0;
        const goffset length = soup_message_headers_get_content_length(headers);
        // A length counts only when the body is framed by Content-Length; for a chunked body total
        // stays -1.
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) transfer.total = length;
    } else {
        const char* phrase =
            message->reason_phrase && *message->reason_phrase ? message->reason_phrase : soup_status_get_phrase(status);
        return finish(transfer, false, format("HTTP %u %s", status, phrase ? phrase : ""));
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (transfer.offset == 0 ? O_TRUNC : 0);
    transfer.fd = ::open(transfer.path.c_str(), flags, 0644);
    if (transfer.fd < 0 || (transfer.offset > 0 && ::lseek(transfer.fd, transfer.offset, SEEK_SET) < 0)) {
        return finish(transfer, false, format("Cannot write %s: %s", transfer.path.c_str(), g_strerror(errno)));
    }
    // Written before the first body byte is stored, so a partial file left by a crash already has
    // its link and validator beside it.
    write_control(transfer.control, transfer.request.link, validator_of(headers));
    // The hasher needs the offset because the pieces passed to add() begin after the bytes already
    // on disk.
    hasher_.begin(transfer.item, transfer.path, transfer.offset);
    transfer.hashing = true;
    transfer.buffer = std::make_unique<char[]>(read_size);
    if (transfer.item == 0) owner_.started.emit();
    // Forced, so that the size and the resumed position show before any data arrives.
    report(transfer, true);
    read_next(transfer);
}

// Keeps one read pending per transfer. The buffer belongs to GIO until on_read() runs and must not
// be moved or freed before that.
void BuiltinDownloader::Run::read_next(Transfer& transfer) {
    g_input_stream_read_async(transfer.body.get(), transfer.buffer.get(), read_size, G_PRIORITY_DEFAULT,
                              transfer.cancellable.get(), &Run::on_read, &transfer);
}

void BuiltinDownloader::Run::on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto& transfer = *static_cast<Transfer*>(data);
    auto& run = *transfer.run;
    GErrorHolder error;
    const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, error.out());
    // A negative count is an error or a cancellation; 0 is the end of the body and is judged in
    // received().
    if (count < 0) return run.finish(transfer, false, run.failure_of(transfer, error));
    run.received(transfer, count);
}

// Stores one piece and asks for the next, or closes the file's account at the end of the body.
// With offset 1000, 500 bytes received and a total of 2000, the item fails as 1500 of 2000 bytes;
// the partial file and its control file stay for a resume.
void BuiltinDownloader::Run::received(Transfer& transfer, gssize count) {
    if (count == 0) {
        const long long arrived = transfer.offset + transfer.received;
        if (transfer.total >= 0 && arrived != transfer.total) {
            return finish(transfer, false,
                          format("The connection closed after %lld of %lld bytes", arrived, transfer.total));
        }
        return finish(transfer, true, std::nullopt);
    }
    if (!write_all(transfer.fd, transfer.buffer.get(), static_cast<size_t>(count))) {
        return finish(transfer, false, format("Cannot write %s: %s", transfer.path.c_str(), g_strerror(errno)));
    }
    transfer.received += count;
    transfer.last_activity = g_get_monotonic_time();
    // The written piece goes to its hasher; the next read gets a buffer of its own.
    hasher_.add(transfer.item, std::move(transfer.buffer), static_cast<size_t>(count));
    transfer.buffer = std::make_unique<char[]>(read_size);
    report(transfer, false);
    read_next(transfer);
}

// The single way out of a transfer, for success and failure alike. The ended flag is set before
// anything else, so a second call cannot lower open_ twice or report the item again.
void BuiltinDownloader::Run::finish(Transfer& transfer, bool downloaded, const std::optional<std::string>& reason) {
    if (transfer.ended) return;
    transfer.ended = true;
    if (transfer.body && !downloaded && session_) {
        // The rest of the body is not wanted: the connection is closed, not read to its end.
        soup_session_cancel_message(session_.get(), transfer.message.get(), SOUP_STATUS_CANCELLED);
    }
    transfer.body.reset();
    transfer.buffer.reset();
    bool closed = true;
    // close() can be the first call to report a failed write, so its result may still turn a
    // finished download into a failure.
    if (transfer.fd >= 0) closed = ::close(transfer.fd) == 0;
    transfer.fd = -1;
    std::optional<std::string> failure = reason;
    if (downloaded && !closed) {
        downloaded = false;
        failure = format("Cannot write %s: %s", transfer.path.c_str(), g_strerror(errno));
    }
    // Removed on success alone: after a failure the control file is what lets the next start
    // resume.
    if (downloaded) g_unlink(transfer.control.c_str());
    // The message may outlive the transfer inside libsoup, and its handlers carry the transfer's
    // address.
    if (transfer.message) g_signal_handlers_disconnect_by_data(transfer.message.get(), &transfer);
    if (downloaded) report(transfer, true);
    if (downloaded && transfer.hashing) {
        // The callback captures the owner and the item number, not the transfer, which has no part
        // in what follows. The owner outlives the run, as the run lives inside its start().
        BuiltinDownloader& owner = owner_;
        const size_t item = transfer.item;
        hasher_.finish(item, [&owner, item](const std::optional<std::string>& sha256) {
            owner.end_item(item, true, std::nullopt, sha256);
        });
    } else {
        if (transfer.hashing) hasher_.discard(transfer.item);
        owner_.end_item(transfer.item, downloaded, failure);
    }
    // A digest may still be outstanding here; execute() drains the hasher after the loop has quit.
    if (--open_ == 0) g_main_loop_quit(loop_.get());
}

// Cancels without ending anything itself: the pending operation of each transfer completes with a
// cancelled error, and its callback calls finish(). Transfers not yet begun have no cancellable
// and are caught by the flag check in begin().
void BuiltinDownloader::Run::stop_all() {
    for (auto& transfer : transfers_) {
        if (!transfer->ended && transfer->cancellable) g_cancellable_cancel(transfer->cancellable.get());
    }
}

void BuiltinDownloader::Run::abort(Transfer& transfer, const std::string& reason) {
    // Stored before the cancel, so that failure_of() finds it and does not report "Stopped".
    transfer.abort_reason = reason;
    g_cancellable_cancel(transfer.cancellable.get());
}

// The Downloader figures follow the first item, as with the programs.
void BuiltinDownloader::Run::report(Transfer& transfer, bool force) {
    if (transfer.item != 0) return;
    const gint64 now = g_get_monotonic_time();
    // tick_ms is in milliseconds and the clock in microseconds: unforced reports come at least
    // 500,000 microseconds apart.
    if (!force && now - transfer.last_report < static_cast<gint64>(tick_ms) * 1000) return;
    const long long done = transfer.offset + transfer.received;
    const double seconds = static_cast<double>(now - transfer.last_report) / G_USEC_PER_SEC;
    // The average since the last report: 1,500,000 more bytes in 0.5 s give 3,000,000 per second.
    // The first report has no earlier point and gives 0, so resumed bytes do not pass for speed.
    const long long rate = transfer.last_report > 0 && seconds > 0
                               ? static_cast<long long>(static_cast<double>(done - transfer.reported_bytes) / seconds)
                               : 0;
    transfer.last_report = now;
    transfer.reported_bytes = done;
    owner_.report_first(done, transfer.total, std::max(0LL, rate));
}

void BuiltinDownloader::Run::tick() {
    const gint64 now = g_get_monotonic_time();
    const int stall = owner_.settings_.stall_seconds;
    for (auto& transfer : transfers_) {
        if (transfer->ended) continue;
        // Reporting from the timer lets the rate fall to 0 while no data arrives.
        if (transfer->body) report(*transfer, false);
        // Tested once per tick, so a limit of 30 seconds takes effect on the first tick after it
        // has passed. A set abort_reason means the cancel is already under way.
        if (stall > 0 && transfer->begun && !transfer->abort_reason &&
            now - transfer->last_activity > static_cast<gint64>(stall) * G_USEC_PER_SEC) {
            abort(*transfer, format("No data for %d seconds", stall));
        }
    }
}

// --- BuiltinDownloader ----------------------------------------------------------

BuiltinDownloader::BuiltinDownloader(DownloadRequest request, DownloaderSettings settings)
    : BuiltinDownloader(std::vector<DownloadRequest>{std::move(request)}, std::move(settings)) {}

BuiltinDownloader::BuiltinDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings)
    : RecordingDownloader(std::move(requests), std::move(settings)) {}

BuiltinDownloader::~BuiltinDownloader() = default;

void BuiltinDownloader::start() {
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (const auto removed = remove_previous_download(requests_[i], control_suffix); !removed) {
            const std::optional<std::string> reason(removed.message());
            end_item(i, false, reason);
        }
    }
    {
        // The block destroys the run, its session and its hasher before the sweep below gives
        // items without a result their failure.
        Run run(*this);
        run.execute();
    }
    // Nothing stays open once the run is over.
    for (size_t i = 0; i < requests_.size(); ++i) end_item(i, false, "Download failed");
}

// libsoup's session and messages belong to the run's thread, so the stop is
// handed to it; its loop serves the stop before any other work.
void BuiltinDownloader::stop() {
    // Set before the lock is taken, so that a run which has not yet published its context still
    // sees the stop in begin().
    stop_requested_ = true;
    std::lock_guard lock(mutex_);
    line_ = "Stopped";
    error_message_ = "Stopped";
    if (!running_context_) return;
    // mutex_ is held during this call. execute() clears running_context_ under the same lock
    // before it lets the context go, so the pointer stays valid here.
    g_main_context_invoke_full(
        running_context_, G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto& self = *static_cast<BuiltinDownloader*>(data);
            Run* run = nullptr;
            {
                std::lock_guard lock(self.mutex_);
                // Read again when the callback is served, since the run may have finished its
                // transfers in the meantime. The callback runs on the run's thread, so the run
                // cannot disappear between this read and stop_all().
                run = self.running_;
            }
            if (run) run->stop_all();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// No program is launched, so the list holds the name and the configured options but no link or
// path.
std::vector<std::string> BuiltinDownloader::get_arguments() const {
    std::vector<std::string> arguments{name};
    arguments.insert(arguments.end(), settings_.extra_arguments.begin(), settings_.extra_arguments.end());
    return arguments;
}

// Mirrors the first item's failure into the overall message before passing the result on. The test
// of ended_[0] keeps the first reason: the closing sweep in start() must not replace it with
// "Download failed".
void BuiltinDownloader::end_item(size_t item, bool downloaded, const std::optional<std::string>& error_message,
                                 const std::optional<std::string>& sha256) {
    if (!downloaded && item == 0) {
        std::lock_guard lock(mutex_);
        if (!ended_.empty() && !ended_[0]) {
            line_ = error_message;
            error_message_ = error_message;
        }
    }
    RecordingDownloader::end_item(item, downloaded, error_message, sha256);
}

void BuiltinDownloader::report_first(long long done, long long total, long long bytes_per_second) {
    int percent = 0;
    const std::optional<std::string> rate = rate_text(bytes_per_second);
    bool size_learnt = false;
    {
        std::lock_guard lock(mutex_);
        // With an unknown or zero total the percentage and size stay as they were, which also
        // avoids dividing by zero. 750 of 1000 bytes give 75, and the cap holds the figure at 100.
        if (total > 0) {
            percent_ = static_cast<int>(std::min<long long>(100, done * 100 / total));
            // True only for the report that first sets the size, so status_changed goes out once
            // for it and not with each report.
            size_learnt = !size_;
            size_ = std::to_string(total);
        }
        percent = percent_;
        rate_ = rate;
        line_ = format("%lld of %lld bytes", done, total);
    }
    // Both signals go out after the lock is released, so a handler may call methods that take
    // mutex_.
    if (size_learnt) status_changed.emit();
    progress_changed.emit(percent, rate);
}

}  // namespace vexo
