// The profile endpoint over the profile fetcher.
#include "api/errors.h"
#include "api/system_handlers.h"
#include "http/json_response.h"
#include "profile/profile.h"

namespace api {

// The handler keeps a reference to the fetcher, not a share in its ownership, so the fetcher must
// outlive the route.
http::SyncHandler ProfileHandler(profile::ProfileFetcher& fetcher) {
    return [&fetcher](http::ResponseWriter& w, http::Request& req) {
        std::string pubkey = req.var("pubkey");
        if (pubkey.empty()) {
            writeError(w, 400, "Missing pubkey", "Pubkey parameter is required", "validation_error");
            return;
        }
        if (pubkey.size() != 64) {
            writeError(w, 400, "Invalid pubkey format", "Pubkey must be 64 character hex string",
                            "validation_error");
            return;
        }
        // Whatever the reason the fetch failed, the client gets a 404, with the underlying cause
        // in the message text.
        auto prof = fetcher.GetUserProfile(pubkey);
        if (!prof) {
            writeError(w, 404, "Profile not found",
                            "Could not fetch profile for user: " + prof.error().message(), "not_found_error");
            return;
        }
        // Keys of the outer object are alphabetical; the profile keeps its field order.
        json::Ordered out;
        // The ordered object writes its keys as they are first assigned, so the sequence of these
        // three assignments is the sequence in the response.
        out["profile"] = profile::ToJSON(*prof);
        out["pubkey"] = pubkey;
        out["success"] = true;
        http::write_json(w, 200, out);
    };
}

}  // namespace api
