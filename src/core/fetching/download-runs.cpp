// The runs of the download queue per program: axel's processes per file,
// aria2c's one process per host, and the built-in downloader's one session.
#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "core/fetching/aria2c-downloader.hpp"
#include "core/fetching/axel-downloader.hpp"
#include "core/fetching/builtin-downloader.hpp"
#include "core/fetching/download-manager.hpp"
#include "core/fetching/download-pass.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Below this size (by its record) an axel file is fetched over one connection
// and counts as half a file of the parallel count.
constexpr long long small_file_bytes = 1024 * 1024;

// axel speaks HTTP/1.0; a server or proxy that refuses it answers 426 to every request.
bool refuses_http10(const DownloadResult& result) {
    return !result.downloaded && result.error_message && starts_with(*result.error_message, "ERROR 426");
}

}  // namespace

// axel fetches one file per process, each worker taking the next file of its
// host. Every axel process waits a tenth of a second after it has opened its
// connection before it reads, and a small file has long arrived by then; so a
// host runs up to twice the parallel count of files below small_file_bytes,
// each over one connection, or the parallel count of larger ones (a larger
// file takes two places). Lock order: a queue's mutex, then mutex_.
void DownloadManager::run_axel(Pass& pass, const std::vector<size_t>& indices) {
    const auto by_host = indices_by_host(indices);
    const DownloaderSettings settings = settings_for("axel");
    DownloaderSettings small_settings = settings;
    small_settings.connections = 1;
    struct HostQueue {
        std::vector<size_t> indices;
        size_t next = 0;
        int free_places = 0;  // in halves
        bool head_waiting = false;
        // Set once the host has refused axel's HTTP/1.0 requests: the reason.
        std::optional<std::string> refused;
        Mutex mutex;
        std::condition_variable_any place_freed;
    };
    std::vector<std::unique_ptr<HostQueue>> queues;
    std::vector<std::thread> workers;
    for (auto& [host, host_indices] : by_host) {
        queues.push_back(std::make_unique<HostQueue>());
        HostQueue* queue = queues.back().get();
        queue->indices = host_indices;
        queue->free_places = 2 * settings.parallel;
        const size_t count = std::min(host_indices.size(), static_cast<size_t>(queue->free_places));
        for (size_t w = 0; w < count; ++w) {
            workers.emplace_back([this, &pass, queue, &settings, &small_settings] {
                while (true) {
                    size_t index = 0;
                    int places = 2;
                    DownloadRequest request;
                    std::optional<std::string> refused;
                    {
                        // Files start in queue order: while the next one waits for its
                        // place, no later one is taken.
                        std::unique_lock queue_lock(queue->mutex);
                        queue->place_freed.wait(queue_lock, [&] { return !queue->head_waiting; });
                        if (stop_flag_ || queue->next >= queue->indices.size()) return;
                        index = queue->indices[queue->next++];
                        refused = queue->refused;
                        if (!refused) {
                            {
                                std::lock_guard lock(mutex_);
                                request = items_[index].request;
                                const auto& size = items_[index].expected.size;
                                if (size && *size < small_file_bytes) places = 1;
                            }
                            queue->head_waiting = true;
                            queue->place_freed.wait(queue_lock, [&] { return queue->free_places >= places; });
                            queue->head_waiting = false;
                            queue->free_places -= places;
                        }
                    }
                    if (refused) {
                        // Every file of a host that refuses axel's requests fails alike: it goes
                        // straight to its retry.
                        pass.push(index, DownloadResult{false, "", refused, std::nullopt});
                        continue;
                    }
                    queue->place_freed.notify_all();
                    DownloadResult result;
                    if (!stop_flag_) {
                        result =
                            fetch_with_axel(pass, index, std::move(request), places == 1 ? small_settings : settings);
                    }
                    {
                        std::lock_guard queue_lock(queue->mutex);
                        queue->free_places += places;
                        if (!queue->refused && refuses_http10(result)) queue->refused = result.error_message;
                    }
                    queue->place_freed.notify_all();
                }
            });
        }
    }
    for (auto& worker : workers) worker.join();
}

DownloadResult DownloadManager::fetch_with_axel(Pass& pass, size_t index, DownloadRequest request,
                                                const DownloaderSettings& settings) {
    request.filename = partial_name(request.filename);
    auto downloader = std::make_shared<AxelDownloader>(request, settings);
    {
        std::lock_guard lock(mutex_);
        items_[index].downloader = downloader;
        items_[index].status.running = true;
        items_[index].last_change = std::chrono::steady_clock::now();
    }
    add_running(downloader);
    emit_item(index, DownloadStatusType::STARTED);
    downloader->start();
    remove_running(downloader);
    {
        std::lock_guard lock(mutex_);
        items_[index].downloader.reset();
    }
    DownloadResult result = downloader->get_result();
    pass.push(index, result);
    return result;
}

// aria2c takes all files of one host in one process, which fetches the
// parallel count of them at once over kept-alive connections.
void DownloadManager::run_aria2c(Pass& pass, const std::vector<size_t>& indices) {
    const auto by_host = indices_by_host(indices);
    DownloaderSettings settings = settings_for("aria2c");
    std::vector<std::thread> runs;
    // The entry, not a structured binding, is captured: clang 14 lets no lambda capture a binding.
    for (const auto& entry : by_host) {
        runs.emplace_back([this, &pass, settings, host_indices = entry.second]() mutable {
            if (stop_flag_) return;
            std::vector<DownloadRequest> requests;
            {
                std::lock_guard lock(mutex_);
                for (const size_t index : host_indices) {
                    requests.push_back(items_[index].request);
                    requests.back().filename = partial_name(requests.back().filename);
                    items_[index].last_change = std::chrono::steady_clock::now();
                }
            }
            settings.parallel = std::min(settings.parallel, static_cast<int>(requests.size()));
            auto downloader = std::make_shared<Aria2cDownloader>(std::move(requests), settings);
            {
                std::lock_guard lock(mutex_);
                for (const size_t index : host_indices) items_[index].downloader = downloader;
            }
            std::weak_ptr<Downloader> weak = downloader;
            {
                ScopedConnection ended(downloader->item_ended,
                                       [&pass, host_indices, weak](size_t item, DownloadStatusType) {
                                           auto current = weak.lock();
                                           if (current && item < host_indices.size())
                                               pass.push(host_indices[item], current->get_result(item));
                                       });
                add_running(downloader);
                downloader->start();
                remove_running(downloader);
            }
            std::lock_guard lock(mutex_);
            for (const size_t index : host_indices) items_[index].downloader.reset();
        });
    }
    for (auto& run : runs) run.join();
}

// The built-in downloader takes every file of the pass in one session, which
// keeps the parallel count of connections alive per host.
void DownloadManager::run_builtin(Pass& pass, const std::vector<size_t>& indices) {
    if (stop_flag_) return;
    std::vector<DownloadRequest> requests;
    {
        std::lock_guard lock(mutex_);
        for (const size_t index : indices) {
            requests.push_back(items_[index].request);
            requests.back().filename = partial_name(requests.back().filename);
            items_[index].last_change = std::chrono::steady_clock::now();
        }
    }
    auto downloader = std::make_shared<BuiltinDownloader>(std::move(requests), settings_for(BuiltinDownloader::name));
    {
        std::lock_guard lock(mutex_);
        for (const size_t index : indices) items_[index].downloader = downloader;
    }
    std::weak_ptr<Downloader> weak = downloader;
    {
        ScopedConnection ended(downloader->item_ended, [&pass, &indices, weak](size_t item, DownloadStatusType) {
            auto current = weak.lock();
            if (current && item < indices.size()) pass.push(indices[item], current->get_result(item));
        });
        add_running(downloader);
        downloader->start();
        remove_running(downloader);
    }
    std::lock_guard lock(mutex_);
    for (const size_t index : indices) items_[index].downloader.reset();
}

}  // namespace vexo
