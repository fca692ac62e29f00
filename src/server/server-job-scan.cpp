#include "core/packages/repository-manager.hpp"
#include "core/util/strings.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

bool VexoServerSystem::run_scan(JobClaim& claim, bool status_file_only) {
    change_system_status("repository_scanned", false);
    emit_event("repository-scan-started");
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!get_system_status("project_opened") || !repository) {
        const std::string error = "No opened project";
        set_error_message(error);
        claim.release();
        emit_event("repository-scan-failed", message_data(error));
        return false;
    }
    std::vector<std::string> saved_names;
    int saved_index = 0;
    get_previous_query(saved_names, saved_index);
    if (!status_file_only) let_go_of_queries();
    {
        ScopedConnection progress(repository->process_progress_changed,
                                  [this](const std::string& message, int current, int maximum) {
                                      // The counts have always had a blank after their colon, the message none.
                                      static constexpr AnswerLayout progress_layout{"{", ": ", ", ", "}"};
                                      emit_event("repository-scan-progress", AnswerWriter(progress_layout)
                                                                                 .colon(":")
                                                                                 .text("message", message)
                                                                                 .number("current", current)
                                                                                 .number("max", maximum)
                                                                                 .str());
                                  });
        if (status_file_only) {
            vexo->scan_status_repository();
        } else {
            vexo->scan_repositories();
        }
    }
    set_previous_query(saved_names, saved_index);
    refresh_marked_packages();
    // What could be read is in the lists either way; a list that is there and
    // could not be read fails the scan with its name rather than leaving its
    // packages out without a word.
    if (const auto unread = repository->get_unread_lists(); !unread.empty()) {
        const std::string error = "Some package lists could not be read: " + join(unread, "; ");
        set_error_message(error);
        emit_event("repository-scan-failed", message_data(error));
        claim.release(true);
        return false;
    }
    emit_event("repository-scan-done");
    // Flag and claim go together: a request that sees the scan ended can start the next one.
    claim.release(true);
    return true;
}

}  // namespace vexo
