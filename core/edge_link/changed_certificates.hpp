// Edges met with a certificate other than the one confirmed for them (reinstalled, replaced, or
// someone in between), kept for the run of the program, and the words every command answers then.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"

namespace halvora::core::edge_link {

// A pinned connection to `origin` was refused because the Edge presented another certificate than
// `pinned`. Noted only while `pinned` is still the origin's pin: a connection that started before
// the pin was replaced says nothing of the new one.
void note_certificate_changed(std::string_view origin, std::string_view pinned);

// A pinned connection to `origin` met its pin `pinned` again (the Edge answers with the confirmed
// certificate after all): a change noted for that pin is over.
void note_certificate_matched(std::string_view origin, std::string_view pinned);

// Whether `origin` was met with a changed certificate in this run and its pin was neither set again
// nor forgotten since.
bool certificate_changed(std::string_view origin);

// The origin's pin was set again or forgotten: the change is settled either way.
void clear_certificate_changed(std::string_view origin);

// What a command says when the Edge at `origin` presents a certificate that no longer matches its pin.
std::string changed_certificate_text(std::string_view origin);

// Those words for a request to the Edge at `origin` that failed because its certificate no longer
// matches the pin; nothing when it failed otherwise.
std::optional<std::string> changed_certificate_failure(const net::HttpError& error, std::string_view origin);

}  // namespace halvora::core::edge_link
