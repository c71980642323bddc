// Wiring of the admin API and the report route.
#include "admin/admin.h"
#include "admin/admin_json.h"
#include "auth/auth.h"

namespace admin {
namespace {

// Everything the routes reach, built once; members refer to each other in declaration order.
struct Service {
    // Assembles the objects behind the admin API and binds them to their routes. Construction
    // follows the member declarations, not the initializer list: storage comes first, the index,
    // sessions and file access follow, then the cleaner and the authorizer that use them, and the
    // handlers last. Reordering the members could hand a constructor a reference to something not
    // yet built. RegisterRoutes creates one Service on the heap, so the references between its
    // members stay valid.
    Service(Deps& deps)
        : storage(deps.storage), index(*storage), sessions(nostr_sessions(*deps.nostrAuth)),
          files(backend_files(*storage)), cleaner(index, *files),
          auth(key_set(deps.adminPubkeys), *sessions, index, deps.refused), handlers(auth, index, *files, cleaner) {}

    // Copying into a set drops duplicate keys from the configured list.
    static std::set<std::string> key_set(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

    std::shared_ptr<storage::Backend> storage;
    storage::AdminIndex index;
    std::unique_ptr<Sessions> sessions;
    std::unique_ptr<FileIndex> files;
    Cleaner cleaner;
    AdminAuth auth;
    AdminHandlers handlers;
};

}  // namespace

std::shared_ptr<void> RegisterRoutes(http::Router& api, Deps deps) {
    auto s = std::make_shared<Service>(deps);
    AdminHandlers& h = s->handlers;
    // Handlers are synchronous, so each is wrapped for blocking execution, with the same body
    // limit that decode_object_body applies.
    auto blocking = [](http::SyncHandler f) { return http::blocking(std::move(f), kMaxAdminBody); };
    api.handle("/admin/stats", blocking(h.AdminStatsHandler())).methods({"GET"});
    api.handle("/admin/users", blocking(h.AdminUsersHandler())).methods({"GET"});
    api.handle("/admin/files", blocking(h.AdminFilesHandler())).methods({"GET"});
    api.handle("/admin/files/{hash}", blocking(h.AdminDeleteFileHandler())).methods({"DELETE"});
    api.handle("/admin/users/{pubkey}/ban", blocking(h.AdminBanUserHandler())).methods({"POST"});
    api.handle("/admin/users/{pubkey}/unban", blocking(h.AdminUnbanUserHandler())).methods({"POST"});
    api.handle("/admin/reports", blocking(h.AdminReportsHandler())).methods({"GET"});
    api.handle("/admin/reports/{id}/resolve", blocking(h.admin_resolve_report_handler())).methods({"POST"});
    api.handle("/admin/cleanup", blocking(h.AdminCleanupHandler())).methods({"POST"});
    api.handle("/admin/logs", blocking(h.AdminLogsHandler())).methods({"GET"});
    // Sign-in is enforced around the handler, inside the upload limit. The admin routes above need
    // no such wrapper because admin_only authorizes them.
    api.handle("/files/{hash}/report", deps.upload_limit(deps.require_auth(blocking(h.report_file_handler()))))
        .methods({"POST"});
    // The registered handlers point into the Service without owning it, so the caller must hold
    // this pointer for as long as the router can serve requests. Converted to shared_ptr<void>, it
    // still destroys the Service properly.
    return s;
}

}  // namespace admin
