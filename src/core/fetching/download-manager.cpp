/*
 * Runs a queue of package files or source lists through one of three downloaders and checks what
 * arrives. start() makes a first pass over the items with the configured downloader and a second,
 * over those that failed, with the one retry_downloader() names. In a pass the calling thread
 * drives the transfers, a sampler thread measures the partial files and raises progress, and
 * checker threads put finished transfers through end_attempt(), which settles success, retry or
 * failure. The items are shared by all these threads under mutex_, which is released before events
 * are raised or downloaders stopped. fetch_file() is a separate path for a single request that
 * touches no item.
 */
#include "core/fetching/download-manager.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/fetching/aria2c-downloader.hpp"
#include "core/fetching/axel-downloader.hpp"
#include "core/fetching/builtin-downloader.hpp"
#include "core/fetching/download-pass.hpp"
#include "core/projects/base-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/mutex.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Parameter strings are cut at single spaces; empty pieces (an empty value,
// doubled or trailing blanks) would reach the program as empty arguments.
std::vector<std::string> split_parameters(const std::string& parameters) {
    std::vector<std::string> arguments;
    for (auto& piece : split(parameters, " ")) {
        // Quotes have no meaning here: a value with a blank inside it ends up as two arguments.
        if (!piece.empty()) arguments.push_back(std::move(piece));
    }
    return arguments;
}

std::string host_of(const std::string& link) {
    const auto scheme_end = link.find("://");
    const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto end = link.find('/', start);
    return link.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

constexpr const char* builtin_kind = BuiltinDownloader::name;
// prepare_item() and end_attempt() walk this list to clear control files. A kind left out of it
// would leave its control file lying beside a file that is gone.
const char* const all_kinds[] = {"axel", "aria2c", builtin_kind};

// Whatever is neither of the two named kinds gets axel's suffix, matching run_pass(), where axel
// is also the fallback.
std::string control_suffix_of(const std::string& kind) {
    if (kind == builtin_kind) return BuiltinDownloader::control_suffix;
    return kind == "aria2c" ? ".aria2" : ".st";
}

void remove_if_present(const std::string& path) {
    if (file_exists(path)) g_unlink(path.c_str());
}

// What has arrived of a file being written: the blocks it holds, since a
// program that writes several parts at once leaves holes in between.
long long arrived_bytes(const std::string& path) {
    // A failed stat gives -1, which sample() takes as "not begun" for an item that is not yet
    // running.
    GStatBuf info;
    if (g_stat(path.c_str(), &info) != 0) return -1;
    const auto size = static_cast<long long>(info.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size. A file stretched
    // to 1000000 bytes with 200 blocks written counts as 102400; a complete one of 1000 bytes in 8
    // blocks counts as 1000, since the smaller figure wins. Where no blocks are reported, the
    // plain size has to do.
    const auto allocated = static_cast<long long>(info.st_blocks) * 512;
    return allocated > 0 ? std::min(size, allocated) : size;
}

// The plain length, for a file that is complete, where holes are no concern; -1 when it cannot be
// read.
long long file_size_of(const std::string& path) {
    GStatBuf info;
    return g_stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string rate_text(long long bytes_per_second) {
    return SizeConverter::convert(std::to_string(bytes_per_second)) + "/s";
}

// An unknown total gives 0 instead of a division by zero. Multiplying before dividing keeps the
// integer result useful: 150 of 200 gives 75. The cap matters when more arrives than the record
// announced.
int percent_of(long long done, long long total) {
    if (total <= 0) return 0;
    return static_cast<int>(std::min<long long>(100, done * 100 / total));
}

}  // namespace

DownloadManager::DownloadManager(std::string download_directory, std::shared_ptr<BaseManager> base_mgr)
    : download_directory_(std::move(download_directory)), base_mgr_(std::move(base_mgr)) {}

// Items and packages share their positions: a null package still gets an item, since skipping it
// would shift the ones behind it. start() relies on this when it compares an item's index with the
// number of packages.
std::shared_ptr<DownloadManager> DownloadManager::new_from_packages(std::vector<std::shared_ptr<Package>> packages,
                                                                    const std::string& download_directory,
                                                                    std::shared_ptr<BaseManager> base_mgr) {
    std::shared_ptr<DownloadManager> manager(new DownloadManager(download_directory, std::move(base_mgr)));
    manager->packages_ = std::move(packages);
    for (const auto& package : manager->packages_) {
        Item item;
        item.request.directory = download_directory;
        if (package) {
            item.request.filename = package->get_apt_filename();
            item.request.link = package->get_filename().value_or("");
            item.expected = expected_file_of(*package);
        }
        // With the size known from the record, percentages and totals are right before the first
        // byte arrives.
        if (item.expected.size) {
            item.status.bytes_total = *item.expected.size;
            item.status.size = std::to_string(*item.expected.size);
        }
        std::lock_guard lock(manager->mutex_);
        manager->items_.push_back(std::move(item));
    }
    return manager;
}

// Sources without a link get no item, so an item's index can be lower than its source's. No
// expected digest or size is filled in, and packages_ stays empty, which exempts these items from
// the digest that start() demands of packages.
std::shared_ptr<DownloadManager> DownloadManager::new_from_sources(std::vector<std::shared_ptr<Source>> sources,
                                                                   const std::string& download_directory,
                                                                   std::shared_ptr<BaseManager> base_mgr,
                                                                   const std::vector<DownloadRequest>& requests) {
    std::shared_ptr<DownloadManager> manager(new DownloadManager(download_directory, std::move(base_mgr)));
    manager->sources_ = std::move(sources);
    for (size_t i = 0; i < manager->sources_.size(); ++i) {
        const auto& source = manager->sources_[i];
        if (!source || !source->get_link()) continue;
        Item item;
        // The given requests go by the source's position, not the item's: with the second of three
        // sources null, the third request becomes item 1.
        if (i < requests.size()) {
            item.request = requests[i];
        } else {
            item.request.filename = source->get_filename().value_or("") + ".gz";
            item.request.link = *source->get_link();
            item.request.directory = download_directory;
        }
        // An old partial list is always fetched anew.
        item.request.replace = true;
        std::lock_guard lock(manager->mutex_);
        manager->items_.push_back(std::move(item));
    }
    return manager;
}

std::vector<DownloadRequest> DownloadManager::get_requests() const {
    std::lock_guard lock(mutex_);
    std::vector<DownloadRequest> requests;
    requests.reserve(items_.size());
    for (const auto& item : items_) requests.push_back(item.request);
    return requests;
}

// An index past the end gives a default status instead of an error.
DownloadItemStatus DownloadManager::get_item_status(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < items_.size() ? items_[index].status : DownloadItemStatus{};
}

// Lists the files whose content was compared with a digest. A source list that merely arrived is
// finished but not listed, as its item has no digest.
std::set<std::string> DownloadManager::get_verified_paths() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> paths;
    for (const auto& item : items_) {
        if (item.succeeded && (!item.expected.sha256.empty() || !item.expected.md5.empty())) {
            paths.insert(item.status.filepath);
        }
    }
    return paths;
}

DownloadTotals DownloadManager::get_totals() const {
    std::lock_guard lock(mutex_);
    DownloadTotals totals;
    for (const auto& item : items_) {
        totals.bytes_total += item.status.bytes_total;
        // A finished item counts with its total, which end_attempt() has set to the real file
        // size.
        totals.bytes_done += item.succeeded ? item.status.bytes_total : item.status.bytes_done;
        if (item.status.running) {
            ++totals.running;
            totals.bytes_per_second += item.status.bytes_per_second;
        }
        // An item that failed once and waits for its retry has not ended, so it counts as neither
        // finished nor failed.
        if (item.ended) ++(item.succeeded ? totals.finished : totals.failed);
    }
    return totals;
}

// No manager, no configuration file and no such key all look the same to the callers, which then
// use their defaults.
std::optional<std::string> DownloadManager::configuration_value(const std::string& key) const {
    if (!base_mgr_) return std::nullopt;
    const auto configuration = base_mgr_->get_main_configuration_file();
    if (!configuration) return std::nullopt;
    return configuration->get_value(key);
}

// The comparison is exact; a missing or misspelt value means axel.
std::string DownloadManager::configured_downloader() const {
    const auto configured = configuration_value("default-downloader").value_or("");
    return configured == "aria2c" || configured == builtin_kind ? configured : "axel";
}

// The result lies between 1 and 32: a setting of 100 gives 32, while a missing, zero or negative
// one gives 8.
int DownloadManager::parallel_per_host() const {
    const auto value = configuration_value("parallel-downloads");
    const long long parsed = value ? parse_leading_integer(*value) : 0;
    // Polite to a public mirror; one is the old one-after-the-other queue.
    return parsed > 0 ? static_cast<int>(std::min<long long>(parsed, 32)) : 8;
}

// The result lies between 1 and 3600 seconds. Zero does not switch the limit off; like a missing
// value it means 60.
int DownloadManager::stall_seconds() const {
    const auto value = configuration_value("download-stall-timeout");
    const long long parsed = value ? parse_leading_integer(*value) : 0;
    return parsed > 0 ? static_cast<int>(std::min<long long>(parsed, 3600)) : 60;
}

// The parameters are looked up under the kind's own name, as in "aria2c-downloader-parameters", so
// a retry with another program does not inherit the options of the first. When the program is not
// found, its bare name is passed on.
DownloaderSettings DownloadManager::settings_for(const std::string& kind) const {
    DownloaderSettings settings;
    settings.program = Which::which(kind, bin_directory_of(base_mgr_)).value_or(kind);
    if (const auto parameters = configuration_value(kind + "-downloader-parameters")) {
        settings.extra_arguments = split_parameters(*parameters);
    }
    settings.parallel = parallel_per_host();
    settings.stall_seconds = stall_seconds();
    return settings;
}

// Checkers, the sampler and the thread in start() all raise events here. Holding events_mutex_
// from the copy to the end of the emission keeps a newer status from being overtaken by an older
// one. The lock order is events_mutex_, then mutex_; callers must therefore not hold mutex_, or
// two threads could block each other.
void DownloadManager::emit_item(size_t index, DownloadStatusType status_type) {
    std::lock_guard order(events_mutex_);
    DownloadItemStatus status;
    {
        std::lock_guard lock(mutex_);
        if (index >= items_.size()) return;
        // Nothing about an item follows its end.
        if (items_[index].ended && status_type != DownloadStatusType::FINISHED &&
            status_type != DownloadStatusType::FAILED) {
            return;
        }
        // The status is the one at the time of emission, so a STARTED event may already carry
        // later figures.
        status = items_[index].status;
    }
    item_status_changed.emit(static_cast<int>(index), status_type, status);
}

void DownloadManager::add_running(const std::shared_ptr<Downloader>& downloader) {
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        running_.push_back(downloader);
        // The flag is read under the same lock as the registration, and stop() sets it and copies
        // the list under that lock too. A downloader is thus either in the copy or sees the flag
        // here.
        stopped = stop_flag_;
    }
    // A stop between the check and the registration still reaches it.
    if (stopped) downloader->stop();
}

void DownloadManager::remove_running(const std::shared_ptr<Downloader>& downloader) {
    std::lock_guard lock(mutex_);
    std::erase(running_, downloader);
}

// Before an attempt: a partial file that this program cannot resume (no
// control file of its own beside it) is removed, so it is fetched again.
void DownloadManager::prepare_item(size_t index, const std::string& kind, int attempt) {
    DownloadRequest request;
    {
        std::lock_guard lock(mutex_);
        auto& item = items_[index];
        item.status.attempt = attempt;
        item.status.downloader = kind;
        item.status.running = false;
        item.status.bytes_done = 0;
        item.status.bytes_per_second = 0;
        item.status.transfer_rate.reset();
        // Leftovers of the first attempt would mislead the second: sample() passes over an item
        // with a failure, and an old stall mark would make end_attempt() blame a new failure on
        // missing data.
        item.stalled = false;
        item.failure.reset();
        item.sampled_bytes = 0;
        request = item.request;
    }
    const std::string partial = build_path(request.directory, partial_name(request.filename));
    const std::string own_control = partial + control_suffix_of(kind);
    // When aria2c takes over from axel, the ".st" file goes here. As there is then no ".aria2"
    // file either, the partial file goes below and the transfer begins from nothing.
    for (const char* other : all_kinds) {
        if (other != kind) remove_if_present(partial + control_suffix_of(other));
    }
    if (request.replace || !file_exists(own_control)) {
        remove_if_present(partial);
        remove_if_present(own_control);
    }
}

// Within a host the indices keep the order they were given in. Items with an empty link gather
// under an empty host.
std::map<std::string, std::vector<size_t>> DownloadManager::indices_by_host(const std::vector<size_t>& indices) const {
    std::map<std::string, std::vector<size_t>> by_host;
    std::lock_guard lock(mutex_);
    for (const size_t index : indices) by_host[host_of(items_[index].request.link)].push_back(index);
    return by_host;
}

// Blocks until both passes are over, so it belongs on a thread that may wait.
void DownloadManager::start() {
    std::vector<size_t> all, unverifiable;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < items_.size(); ++i) {
            auto& item = items_[i];
            // A package whose record names no digest could be any file: it is not fetched at all.
            if (!stop_flag_ && i < packages_.size() && item.expected.sha256.empty() && item.expected.md5.empty()) {
                item.ended = true;
                item.failure = "The package record has no SHA256 or MD5 digest to check the file against";
                item.status.error_message = item.failure;
                unverifiable.push_back(i);
            } else {
                all.push_back(i);
            }
        }
    }
    // Raised only now because emit_item() takes mutex_ itself, which the loop above held.
    for (const size_t index : unverifiable) emit_item(index, DownloadStatusType::FAILED);
    if (all.empty()) return;
    const std::string kind = configured_downloader();
    run_pass(all, kind, 1);

    std::vector<size_t> again;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < items_.size(); ++i) {
            // run_pass() has joined its checkers, so the failures are complete. An item with a
            // failure that has also ended is left out: it had no digest or was stopped. One that a
            // stop kept from beginning has no failure and is not picked either.
            if (items_[i].failure && !items_[i].ended) again.push_back(i);
        }
    }
    if (again.empty()) return;
    const std::string retry_kind = retry_downloader(kind);
    for (const size_t index : again) {
        std::string name;
        std::string reason;
        {
            std::lock_guard lock(mutex_);
            name = items_[index].request.filename;
            reason = items_[index].failure.value_or("");
            items_[index].status.error_message = reason;
        }
        log_message(LogLevel::WARNING, "[DownloadManager] %s failed with %s (%s); fetching it again with %s\n",
                    name.c_str(), kind.c_str(), reason.c_str(), retry_kind.c_str());
        emit_item(index, DownloadStatusType::RETRYING);
    }
    if (!stop_flag_) run_pass(again, retry_kind, 2);
    // Whatever a stop kept from its retry has failed all the same.
    for (const size_t index : again) {
        // Items still open here come in two sorts. If the second pass never ran, the failure of
        // the first is still there and becomes the message. If it ran but a stop came before the
        // item began, prepare_item() has cleared that failure and the message is "Stopped".
        bool open = false;
        {
            std::lock_guard lock(mutex_);
            auto& item = items_[index];
            open = !item.ended;
            if (open) {
                item.ended = true;
                item.status.running = false;
                item.status.error_message = item.failure.value_or("Stopped");
            }
        }
        if (open) emit_item(index, DownloadStatusType::FAILED);
    }
}

// The pass lives on this stack frame and the threads hold references to it, so every one of them
// must be joined before the return.
void DownloadManager::run_pass(const std::vector<size_t>& indices, const std::string& kind, int attempt) {
    for (const size_t index : indices) prepare_item(index, kind, attempt);
    Pass pass;
    // Checking a file hashes all of it; several checkers keep up with a fast link,
    // where one would leave the last large files waiting after their transfer.
    const unsigned checker_count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    // Six hardware threads give 3 checkers and sixteen give 4. An unknown count is reported as 0
    // and still gives one, without which no result would ever be taken up.
    std::vector<std::thread> checkers;
    for (unsigned i = 0; i < checker_count; ++i) {
        checkers.emplace_back([this, &pass, attempt] {
            size_t index = 0;
            DownloadResult result;
            while (pass.pop(index, result)) end_attempt(index, result, attempt);
        });
    }
    const int stall = stall_seconds();
    std::thread sampler([this, &pass, stall] {
        while (!pass.wait_done(std::chrono::milliseconds(500))) sample(stall);
    });
    if (kind == "aria2c") {
        run_aria2c(pass, indices);
    } else if (kind == builtin_kind) {
        run_builtin(pass, indices);
    } else {
        run_axel(pass, indices);
    }
    // The order matters: the sampler is ended first, while the checkers still work through queued
    // results. The queue is closed after that, which lets their loops finish once they have
    // nothing left to take.
    pass.transfers_ended();
    sampler.join();
    pass.close();
    for (auto& checker : checkers) checker.join();
}

// Measures the files that are arriving, raises their progress and ends the
// transfers that have received nothing for the stall time.
void DownloadManager::sample(int stall) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<size_t> changed;
    std::vector<size_t> started;
    std::vector<std::shared_ptr<Downloader>> to_stop;
    std::vector<std::pair<size_t, std::string>> partials;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < items_.size(); ++i) {
            const auto& item = items_[i];
            if (item.ended || !item.downloader || item.failure) continue;
            partials.emplace_back(i, build_path(item.request.directory, partial_name(item.request.filename)));
        }
    }
    std::vector<std::pair<size_t, long long>> measured;
    // The files are measured without the lock, so a slow disk does not hold up readers of the
    // status. An item may end in the meantime, which is why the same conditions are tested again
    // below.
    for (const auto& [index, path] : partials) measured.emplace_back(index, arrived_bytes(path));
    {
        std::lock_guard lock(mutex_);
        for (const auto& [index, bytes] : measured) {
            auto& item = items_[index];
            if (item.ended || !item.downloader || item.failure) continue;
            if (bytes < 0 && !item.status.running) continue;  // aria2c has not begun it yet
            if (!item.status.running) {
                item.status.running = true;
                // Starting the clock now gives the first sample zero elapsed seconds and thus a
                // rate of 0. Otherwise the part already there from a resumed file would show up as
                // a burst of speed.
                item.last_change = now;
                started.push_back(index);
            }
            const long long arrived = std::max(0LL, bytes);
            if (arrived != item.sampled_bytes) {
                // The time runs from the last change, not the last sample: 3000000 bytes that show
                // up 1.5 seconds after it make 2000000 per second. A file that shrank would give a
                // negative rate, which is raised to 0.
                const double seconds = std::chrono::duration<double>(now - item.last_change).count();
                const auto rate = seconds > 0 ? static_cast<long long>((arrived - item.sampled_bytes) / seconds) : 0;
                item.status.bytes_per_second = std::max(0LL, rate);
                item.status.transfer_rate = rate_text(item.status.bytes_per_second);
                item.status.bytes_done = arrived;
                item.status.progress = std::min(99, percent_of(arrived, item.status.bytes_total));  // 100 once checked
                item.sampled_bytes = arrived;
                item.last_change = now;
                changed.push_back(index);
            } else if (now - item.last_change > std::chrono::seconds(stall) && !item.stalled) {
                item.stalled = true;
                item.status.bytes_per_second = 0;
                // aria2c gives a stalled transfer up by itself (its timeout);
                // a whole process only when it fails to.
                if (item.status.downloader == "axel" ||
                    now - item.last_change > std::chrono::seconds(stall) + std::chrono::seconds(15)) {
                    to_stop.push_back(item.downloader);
                }
            }
        }
    }
    // Stopping and emitting wait until mutex_ is free. The shared pointers in the list keep the
    // downloaders alive, and STARTED goes out before the first progress of the same item.
    for (const auto& downloader : to_stop) downloader->stop();
    for (const size_t index : started) emit_item(index, DownloadStatusType::STARTED);
    for (const size_t index : changed) emit_item(index, DownloadStatusType::PROGRESS_CHANGED);
}

// Runs on a checker thread, for several items at once. The lock is held to copy what is needed and
// again to record the outcome, but not during the check between them, which may read a whole large
// file.
void DownloadManager::end_attempt(size_t index, const DownloadResult& result, int attempt) {
    DownloadRequest request;
    ExpectedFile expected;
    bool stalled = false;
    bool was_running = false;
    {
        std::lock_guard lock(mutex_);
        auto& item = items_[index];
        request = item.request;
        expected = item.expected;
        stalled = item.stalled;
        was_running = item.status.running;
        item.status.running = false;
        item.status.bytes_per_second = 0;
    }
    // A stop ends what a program had queued but not begun; such an item
    // stays as if the queue had never reached it.
    if (stop_flag_ && !result.downloaded && !was_running) return;
    const std::string final_path = request.filepath();
    std::optional<std::string> failure;
    if (!result.downloaded) {
        failure = stalled && !stop_flag_ ? format("No data for %d seconds", stall_seconds())
                                         : result.error_message.value_or("Download failed");
    } else {
        // A downloader may leave the file under another name and say so in its result; an empty
        // path means the final name.
        const std::string arrived = result.filepath.empty() ? final_path : result.filepath;
        // The digest a downloader computed while writing, if it has one, is handed to the check
        // along with the file.
        failure = check_downloaded_file(arrived, expected, result.sha256);
        if (failure) {
            // A file that is not what the record says never stays, under any name.
            g_unlink(arrived.c_str());
            for (const char* other : all_kinds) remove_if_present(arrived + control_suffix_of(other));
        } else if (arrived != final_path && g_rename(arrived.c_str(), final_path.c_str()) != 0) {
            failure = format("Cannot rename %s to %s: %s", arrived.c_str(), final_path.c_str(), g_strerror(errno));
        }
    }

    // A stop does not undo a success: a file that arrived and passed its check is finished even if
    // the flag was set meanwhile.
    const bool stopped = stop_flag_ && failure.has_value();
    // What arrived of a file that did not: a stopped transfer keeps its part
    // for the next attempt, and its figures say how much that is.
    const long long kept_bytes =
        result.downloaded ? -1
                          : std::max(0LL, arrived_bytes(build_path(request.directory, partial_name(request.filename))));
    DownloadStatusType status_type = DownloadStatusType::FINISHED;
    {
        std::lock_guard lock(mutex_);
        auto& item = items_[index];
        if (!failure) {
            item.ended = true;
            item.succeeded = true;
            // The real size replaces the announced one, which also gives a total to items whose
            // size was not known before.
            const long long size = file_size_of(final_path);
            item.status.bytes_total = size;
            item.status.bytes_done = size;
            item.status.size = std::to_string(size);
            item.status.progress = 100;
            item.status.filepath = final_path;
            item.status.error_message.reset();
        } else {
            item.failure = failure;
            item.status.error_message = failure;
            // A value of -1 means the transfer itself was complete and the check or the renaming
            // failed; the figures then stay as last sampled.
            if (kept_bytes >= 0) {
                item.status.bytes_done = kept_bytes;
                item.status.progress = std::min(99, percent_of(kept_bytes, item.status.bytes_total));
            }
            // A first failure leaves the item open with its failure set, the very pair start()
            // looks for when it gathers the retries. A second failure, or one during a stop, is
            // final.
            if (attempt >= 2 || stopped) {
                item.ended = true;
                status_type = DownloadStatusType::FAILED;
            } else {
                status_type = DownloadStatusType::PROGRESS_CHANGED;  // no longer running; retried after the pass
            }
        }
    }
    // The end is recorded before this event, so progress the sampler still has to report for an
    // ended item is dropped by emit_item().
    emit_item(index, status_type);
}

// Axel hands over to aria2c if that is installed. Every other case goes to the built-in
// downloader, which therefore also retries its own failures.
std::string DownloadManager::retry_downloader(const std::string& kind) const {
    if (kind == "axel" && Which::which("aria2c", bin_directory_of(base_mgr_))) return "aria2c";
    return builtin_kind;
}

// Makes one attempt and returns when it is over, since start() blocks and the result is read right
// after it. The downloader is registered for just that time so that stop() can reach it.
DownloadResult DownloadManager::fetch_once(const DownloadRequest& request, const std::string& kind) {
    if (stop_flag_) return {false, "", "Stopped", std::nullopt};
    DownloaderSettings settings = settings_for(kind);
    std::shared_ptr<Downloader> downloader;
    if (kind == "aria2c") {
        downloader = std::make_shared<Aria2cDownloader>(request, std::move(settings));
    } else if (kind == builtin_kind) {
        downloader = std::make_shared<BuiltinDownloader>(request, std::move(settings));
    } else {
        downloader = std::make_shared<AxelDownloader>(request, std::move(settings));
    }
    add_running(downloader);
    downloader->start();
    remove_running(downloader);
    return downloader->get_result();
}

// Unlike start(), this raises no item events and compares no digest; the caller gets the bare
// result. first_downloader and retry_reason are filled in only when a second attempt is made.
FileFetch DownloadManager::fetch_file(const DownloadRequest& request) {
    FileFetch fetch;
    fetch.downloader = configured_downloader();
    fetch.result = fetch_once(request, fetch.downloader);
    // A stop during the first attempt returns that attempt's result instead of beginning another.
    if (fetch.result.downloaded || stop_flag_) return fetch;
    const std::string retry_kind = retry_downloader(fetch.downloader);
    const std::string reason = fetch.result.error_message.value_or("Download failed");
    log_message(LogLevel::WARNING, "[DownloadManager] %s failed with %s (%s); fetching it again with %s\n",
                request.filename.c_str(), fetch.downloader.c_str(), reason.c_str(), retry_kind.c_str());
    // Each program writes its own control file; the retry starts afresh.
    DownloadRequest again = request;
    again.replace = true;
    fetch.first_downloader = fetch.downloader;
    fetch.retry_reason = reason;
    fetch.downloader = retry_kind;
    fetch.attempt = 2;
    fetch.result = fetch_once(again, retry_kind);
    return fetch;
}

void DownloadManager::stop() {
    std::vector<std::shared_ptr<Downloader>> running;
    {
        std::lock_guard lock(mutex_);
        stop_flag_ = true;
        // The downloaders are stopped from a copy, outside the lock, because their ending leads to
        // code that needs mutex_, such as remove_running(). The flag stays set, so later attempts
        // in fetch_once() end at once with "Stopped".
        running = running_;
    }
    for (const auto& downloader : running) downloader->stop();
}

}  // namespace vexo
