// The claim of a background job and what its starter answers.
#pragma once

#include <atomic>
#include <string>

namespace vexo {

/// The background jobs; at most one of each kind runs at a time.
enum class JobKind { SCAN, PACKAGE_DOWNLOAD, REPOSITORY_DOWNLOAD, INSTALL, UPDATE_PROJECT, UPDATE_SYSTEM };

/// What a starter did: started its job, or refused it. A refusal carries the
/// command's own answer ("Ongoing Download") and the reason in words.
struct JobStart {
    bool started = false;
    std::string message;
    std::string reason;
    explicit operator bool() const { return started; }
};

class VexoServerSystem;

/// The claim of a running job, taken together with the job's flag. Releasing it
/// (or destroying it) clears the flag and gives the claim back in one step;
/// a second release does nothing, so a job may end its claim early and still
/// be covered on every other way out. Safe to release from another thread.
class JobClaim {
public:
    JobClaim() = default;
    JobClaim(JobClaim&& other) noexcept;
    JobClaim& operator=(JobClaim&& other) noexcept;
    JobClaim(const JobClaim&) = delete;
    JobClaim& operator=(const JobClaim&) = delete;
    ~JobClaim() { release(); }

    explicit operator bool() const { return owner_.load() != nullptr; }
    JobKind kind() const { return kind_; }
    /// Ends the claim; `scanned` also sets "repository_scanned" in the same step.
    void release(bool scanned = false);

private:
    friend class VexoServerSystem;
    JobClaim(VexoServerSystem* owner, JobKind kind) : owner_(owner), kind_(kind) {}

    std::atomic<VexoServerSystem*> owner_ = nullptr;
    JobKind kind_ = JobKind::SCAN;
};

}  // namespace vexo
