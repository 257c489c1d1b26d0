// The error convention of the service: how a reply that is not a success becomes an error.
#pragma once

#include <string>
#include <string_view>

namespace velmorin::api {

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);

// The error text of a failed reply whose body reads as `body_text`: its "error" member when the
// body is a JSON object that has one, else its "message" member, when that member is a string
// (even an empty one); otherwise "Request failed (401 Unauthorized)" for the status.
std::string failure_text(long status, std::string_view body_text);

}  // namespace velmorin::api
